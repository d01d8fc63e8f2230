// stop: unmounts, then asks the daemon to shut down, with a terminate signal
// when the daemon cannot be reached.
#include <ostream>

#include "cli/commands/commands.h"
#include "cli/helpers.h"
#include "cli/process.h"

namespace morvane::cli {

void run_stop(CommandContext& ctx) {
  std::string mountpoint = "/mnt/morvane";
  try {
    if (auto mp = mountpoint_member(ctx.api.get(ctx.url("/status")).body)) mountpoint = *mp;
  } catch (const std::exception&) {
    // No daemon: the default mount point is tried all the same.
  }
  const auto unmounted = unmount(mountpoint, nullptr);
  if (unmounted && unmounted->success())
    ctx.out << i18n::translate("stop_unmounted", {mountpoint}) << '\n' << std::flush;

  HttpResponse r;
  try {
    r = ctx.api.post(ctx.url("/shutdown"));
  } catch (const HttpError&) {
    const auto killed = run_program({"pkill", "-TERM", "morvane-daemon"});
    if (!killed || !killed->success()) throw core::Error(i18n::translate("stop_not_running"));
    ctx.out << i18n::translate("stop_ok") << '\n' << std::flush;
    return;
  }
  if (!r.ok()) throw core::Error(i18n::translate("stop_api_err", {status_text(r.status)}));
  ctx.out << i18n::translate("stop_ok") << '\n' << std::flush;
}

}  // namespace morvane::cli
