// forget-key: removes session.key, so the node waits for a passphrase again.
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ostream>

#include "cli/commands/commands.h"
#include "cli/helpers.h"
#include "core/paths.h"

namespace morvane::cli {

// Looks for the key file first and ends normally with a notice if stat cannot find it; a failed
// unlink throws, carrying the errno of that call.
void run_forget_key(CommandContext& ctx) {
  const auto file = ctx.layout.session_key_path();
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) {
    ctx.out << i18n::translate("forget_key_not_found") << '\n' << std::flush;
    return;
  }
  core::with_context(fmt::format("Removing {}", file.string()), [&] {
    // unlink acts on the name itself, so a symbolic link here is removed and its target stays.
    if (::unlink(file.c_str()) != 0) throw std::system_error(errno, std::generic_category());
  });
  ctx.out << i18n::translate("forget_key_done") << '\n' << std::flush;
}

}  // namespace morvane::cli
