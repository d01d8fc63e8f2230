#include "daemon/config/args.h"

#include <CLI/CLI.hpp>

namespace morvane::daemon {
namespace {

// Program name, description and the two long options with their defaults.
void build_daemon_command(CLI::App& app, Args& args) {
  app.name("morvane-daemon");
  app.description("morvane daemon");
  app.add_option("--listen", args.listen, "P2P listen address")
      ->type_name("LISTEN")
      ->capture_default_str()
      ->group("Args");
  app.add_option("--api", args.api, "HTTP API listen address")
      ->type_name("API")
      ->capture_default_str()
      ->group("Args");
}

}  // namespace

std::variant<Args, int> parse_args(int argc, const char* const* argv) {
  Args args;
  CLI::App app;
  build_daemon_command(app, args);
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    app.exit(e);  // help goes to standard output
    return 0;
  } catch (const CLI::ParseError& e) {
    app.exit(e);  // the error and usage go to standard error
    return 2;
  }
  return args;
}

}  // namespace morvane::daemon
