// morvane: the owner's command-line client.
#include <iostream>
#include <string>
#include <vector>

#include "cli/app.h"
#include "cli/i18n/i18n.h"
#include "core/env/env.h"
#include "core/env/layout.h"

int main(int argc, char** argv) {
  using namespace morvane::cli;
  // The language is set before the command tree exists, so that every help
  // text is built translated.
  const auto layout = morvane::core::env::NodeLayout::from_environment();
  i18n::init(i18n::read_config_language(layout.config_path()));
  const std::vector<std::string> args(argv, argv + argc);
  return run_main(morvane::core::env::default_env(), layout, args, std::cout, std::cerr);
}
