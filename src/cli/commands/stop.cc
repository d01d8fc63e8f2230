// stop: unmounts the node's own mount, then asks its daemon to shut down
// and waits until it has exited. A daemon that cannot be reached is sent a
// terminate signal, but only the one the node's pid file names.
#include <ostream>

#include "cli/commands/commands.h"
#include "cli/helpers.h"
#include "cli/node_daemon.h"
#include "cli/process.h"

namespace morvane::cli {

void run_stop_with(CommandContext& ctx, std::chrono::milliseconds wait) {
  std::optional<std::string> mountpoint;
  try {
    mountpoint = mountpoint_member(ctx.api.get(ctx.url("/status")).body);
  } catch (const std::exception&) {
    // No daemon: the node's configured mount point is looked at all the same.
  }
  if (!mountpoint) mountpoint = node_mountpoint(ctx.layout);
  if (mountpoint && own_mount_present(*mountpoint)) {
    const auto unmounted = unmount(*mountpoint);
    if (unmounted && unmounted->success())
      ctx.out << i18n::translate("stop_unmounted", {*mountpoint}) << '\n' << std::flush;
  }

  const StopResult r = stop_node_daemon(ctx.layout, [&]() -> std::optional<int> {
    try {
      return ctx.api.post(ctx.url("/shutdown")).status;
    } catch (const HttpError&) {
      return std::nullopt;
    }
  }, wait);
  switch (r.kind) {
    case StopResult::Kind::Refused:
      throw core::Error(i18n::translate("stop_api_err", {status_text(r.status)}));
    case StopResult::Kind::NotRunning:
      throw core::Error(i18n::translate("stop_not_running"));
    case StopResult::Kind::StillRunning:
      throw core::Error(i18n::translate(
          "stop_still_running",
          {std::to_string(r.pid), std::to_string(std::chrono::ceil<std::chrono::seconds>(wait).count())}));
    case StopResult::Kind::Stopped:
      break;
  }
  ctx.out << i18n::translate("stop_ok") << '\n' << std::flush;
}

void run_stop(CommandContext& ctx) { run_stop_with(ctx, kDaemonExitWait); }

}  // namespace morvane::cli
