#include <ostream>

#include "cli/commands/commands.h"
#include "cli/helpers.h"
#include "cli/term_style.h"

namespace morvane::cli {

using i18n::translate;

void run_sync(CommandContext& ctx) {
  ctx.out << translate("sync_starting");
  ctx.out.flush();  // a failed flush only delays the text
  try {
    const HttpResponse response = send_request(translate("daemon_not_responding"), [&] {
      return ctx.api.post(ctx.url("/sync"));
    });
    if (response.status == 200) {
      ctx.out << ' ' << paint(translate("sync_done"), kGreen) << '\n';
    } else if (response.status == 202) {
      ctx.out << ' ' << paint(translate("sync_running"), kYellow) << '\n';
    } else {
      throw core::Error(translate("api_error", {std::to_string(response.status)}));
    }
  } catch (...) {
    // The error report follows on its own line, not after "Synchronizing…".
    ctx.out << '\n' << std::flush;
    throw;
  }
  ctx.out << std::flush;
}

}  // namespace morvane::cli
