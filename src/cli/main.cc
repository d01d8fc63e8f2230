// morvane: the owner's command-line client.
#include <iostream>
#include <string>
#include <vector>

#include "cli/app.h"
#include "cli/i18n/i18n.h"

int main(int argc, char** argv) {
  using namespace morvane::cli;
  // The language is set before the command tree exists, so that every help
  // text is built translated.
  i18n::init(i18n::read_config_language());
  const std::vector<std::string> args(argv, argv + argc);
  return run_main(args, std::cout, std::cerr);
}
