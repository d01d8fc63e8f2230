// The daemon's command line.
#pragma once

#include <string>
#include <variant>

namespace morvane::daemon {

struct Args {
  std::string listen = "0.0.0.0:7474";
  std::string api = "127.0.0.1:7475";
};

// Parses the command line. Help prints to standard output and gives exit
// status 0; a bad command line prints to standard error and gives status 2.
std::variant<Args, int> parse_args(int argc, const char* const* argv);

}  // namespace morvane::daemon
