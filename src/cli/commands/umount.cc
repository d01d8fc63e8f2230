// umount: unmounts the node's filesystem, with or without its daemon.
#include <nlohmann/json.hpp>

#include <ostream>

#include "cli/commands/commands.h"
#include "cli/helpers.h"
#include "cli/node_daemon.h"
#include "cli/process.h"

namespace morvane::cli {

namespace {

// A string member of a JSON object text; nothing for anything else.
std::optional<std::string> string_member(const std::string& body, const char* key) {
  const auto json = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (json.is_object() && json.contains(key) && json[key].is_string()) return json[key].get<std::string>();
  return std::nullopt;
}

}  // namespace

std::optional<std::string> mountpoint_member(const std::string& body) {
  return string_member(body, "mountpoint");
}

std::optional<std::string> peer_id_member(const std::string& body) { return string_member(body, "peer_id"); }

void run_umount(CommandContext& ctx) {
  const auto own_id = node_id(ctx.layout);
  std::string mountpoint;
  bool configured_one = true;  // an unnamed mount of an earlier build there is the node's
  if (auto given = ctx.args.value("mountpoint")) {
    mountpoint = *given;
    configured_one = is_node_mountpoint(mountpoint, ctx.layout);
  } else if (const auto configured = node_mountpoint(ctx.layout)) {
    // The node's own mount point, as its daemon reports it when that daemon
    // answers, else as its config names it: a daemon is not needed.
    mountpoint = *configured;
    try {
      const HttpResponse r = ctx.api.get(ctx.url("/status"));
      if (r.ok() && own_id && peer_id_member(r.body) == own_id)
        mountpoint = mountpoint_member(r.body).value_or(*configured);
    } catch (const std::exception&) {
      // no daemon
    }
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
  // Only this node's mount is unmounted; nothing is run when there is none.
  const MountAt at = mount_at(mountpoint, own_id, kMountTable, configured_one);
  switch (at.owner) {
    case MountOwner::None:
      ctx.out << i18n::translate("umount_not_mounted", {mountpoint}) << '\n' << std::flush;
      return;
    case MountOwner::OtherNode:
      throw core::Error(i18n::translate("mount_other_node", {mountpoint, ctx.layout.config_path().string()}));
    case MountOwner::Foreign:
      throw core::Error(i18n::translate("mount_busy", {mountpoint, at.type}));
    case MountOwner::Own:
      break;
  }
  const UnmountResult r = unmount_mount(ctx.env, mountpoint);
  if (r.kind != UnmountResult::Kind::Done) throw_unmount_failure(r, mountpoint);
  ctx.out << i18n::translate("umount_success", {mountpoint}) << '\n' << std::flush;
}

}  // namespace morvane::cli
