// umount: unmounts the node's filesystem.
#include <nlohmann/json.hpp>

#include <ostream>

#include "cli/commands/commands.h"
#include "cli/helpers.h"
#include "cli/process.h"
#include "core/env/child.h"

namespace morvane::cli {

core::Result<ChildExit, std::error_code> unmount(const std::string& mountpoint) {
  // fusermount only when fusermount3 cannot be started at all: one that ran
  // and failed has said what there is to say. One that hangs is killed at
  // the deadline and reads as failed.
  auto status = core::env::run_unmount_helper(mountpoint);
  if (!status) return core::failure<ChildExit, std::error_code>(status.failure);
  return core::success<ChildExit, std::error_code>(from_status(*status));
}

std::optional<std::string> mountpoint_member(const std::string& body) {
  const auto json = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (json.is_object() && json.contains("mountpoint") && json["mountpoint"].is_string())
    return json["mountpoint"].get<std::string>();
  return std::nullopt;
}

void run_umount(CommandContext& ctx) {
  std::string mountpoint;
  if (auto given = ctx.args.value("mountpoint")) {
    mountpoint = *given;
  } else {
    const HttpResponse r = core::with_context(i18n::translate("umount_querying_err"), [&] {
      return ctx.api.get(ctx.url("/status"));
    });
    if (!r.ok()) throw core::Error(i18n::translate("umount_not_responding"));
    const auto json = nlohmann::json::parse(r.body);  // a parse error is reported as it is
    mountpoint = json.is_object() && json.contains("mountpoint") && json["mountpoint"].is_string()
                     ? json["mountpoint"].get<std::string>()
                     : "/mnt/morvane";
  }
  const auto exit = unmount(mountpoint);
  if (!exit) {
    try {
      throw std::system_error(exit.failure);
    } catch (...) {
      core::throw_context(i18n::translate("umount_fuse_missing"));
    }
  }
  if (!exit->success())
    throw core::Error(i18n::translate("umount_failed", {mountpoint, exit_code_text(*exit)}));
  ctx.out << i18n::translate("umount_success", {mountpoint}) << '\n' << std::flush;
}

}  // namespace morvane::cli
