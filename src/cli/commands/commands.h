// What every command receives, and the commands themselves. Each command is
// one function here; dispatch (app.cc) maps the command's name to it.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

#include "cli/command_tree.h"
#include "cli/http_client.h"

namespace morvane::cli {

struct CommandContext {
  const CommandLine& args;
  // The API client (bearer token as default header, 300 s per request).
  HttpClient& api;
  // The --api value without trailing '/'; routes are appended to it.
  std::string api_base;
  // The port of the API base (7475 when it has none).
  uint16_t api_port;
  std::ostream& out;
  std::ostream& err;

  std::string url(std::string_view route) const { return api_base + std::string(route); }
};

using CommandFn = void (*)(CommandContext&);

// Prints the identity string of identity.conf.
void run_id(CommandContext& ctx);
// Prints the root help on standard output.
void run_help(CommandContext& ctx);

}  // namespace morvane::cli
