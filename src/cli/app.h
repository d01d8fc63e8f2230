// The client from arguments to exit status.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "cli/command_tree.h"
#include "core/env/env.h"
#include "core/env/layout.h"

namespace morvane::cli {

// Prepares the API base, token and client for the chosen command and runs it.
// Throws the command's error.
void run_cli(core::env::Env& env, const core::env::NodeLayout& layout, const CommandLine& command_line,
             std::ostream& out, std::ostream& err);

struct CommandContext;
// Runs the context's command through the dispatch table.
void run_command(CommandContext& ctx);

// The whole run after the catalogue is set: parse, run one command, print the
// error report on failure. Returns the exit status (0, 1 or 2).
// `env`: the client's way to the operating system, chosen by main.
int run_main(core::env::Env& env, const core::env::NodeLayout& layout,
             const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
// The same with the layout of MORVANE_ROOT as it is now.
int run_main(core::env::Env& env, const std::vector<std::string>& args, std::ostream& out,
             std::ostream& err);

}  // namespace morvane::cli
