#include <ostream>

#include "cli/commands/commands.h"
#include "core/error.h"

namespace morvane::cli {

void run_help(CommandContext& ctx) {
  // A fresh tree: the parsed one has state from this run's arguments.
  ctx.out << build_cli()->root_help() << std::flush;
  if (!ctx.out) throw core::Error("Writing help to standard output failed");
}

}  // namespace morvane::cli
