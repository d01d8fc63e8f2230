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
  const bool force = ctx.args.flag("force");
  const auto own_id = node_id(ctx.layout);
  // Who answers on the API address: this node's daemon, another node's, or
  // one that cannot be told (a refused token, an error).
  bool reached = false, as_own = false, other_node = false;
  std::optional<std::string> reported_mountpoint;
  try {
    const HttpResponse r = ctx.api.get(ctx.url("/status"));
    reached = true;
    if (r.ok() && own_id) {
      const auto id = peer_id_member(r.body);
      as_own = id == own_id;
      other_node = id && !as_own;
      if (as_own) reported_mountpoint = mountpoint_member(r.body);
    }
  } catch (const std::exception&) {
    // No daemon answers: the node's own daemon, if any, is found by its pid file.
  }
  const std::string mountpoint = reported_mountpoint.value_or(node_mountpoint_or_default(ctx.layout));

  // The mount goes first, so that a busy one stops everything while the
  // daemon still serves it. Not when a daemon answers that cannot be told for
  // the node's own: only once that one has accepted the shutdown.
  bool unmounted = false;
  const auto unmount_own = [&](bool report_failure) {
    if (!own_mount_present(mountpoint, own_id, kMountTable, /*node_mountpoint=*/true)) return;
    const UnmountResult r = unmount_mount(ctx.env, mountpoint, force);
    if (r.kind == UnmountResult::Kind::Done) {
      unmounted = true;
      ctx.out << i18n::translate("stop_unmounted", {mountpoint}) << '\n' << std::flush;
    } else if (report_failure) {
      if (r.kind == UnmountResult::Kind::Busy) throw core::Error(i18n::translate("stop_busy", {mountpoint}));
      throw_unmount_failure(r, mountpoint);
    }
  };
  if (as_own || other_node || !reached) unmount_own(/*report_failure=*/true);

  const StopResult r = stop_node_daemon(ctx.layout, [&]() -> std::optional<int> {
    if (other_node) return std::nullopt;  // never shut another node's daemon down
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
  // Its daemon gone, a mount left now would only answer errors; one that
  // cannot go now is cleared by the node's next command.
  if (!unmounted) unmount_own(/*report_failure=*/false);
  ctx.out << i18n::translate("stop_ok") << '\n' << std::flush;
}

void run_stop(CommandContext& ctx) { run_stop_with(ctx, kDaemonExitWait); }

}  // namespace morvane::cli
