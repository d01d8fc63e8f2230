// Every command of the tree parses and shows its translated help in each of
// the six languages, as the built program does when started with LANG set.
#include <CLI/CLI.hpp>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "cli/command_tree.h"
#include "cli/i18n/i18n.h"
#include "cli/test_support.h"

namespace morvane::cli {
namespace {

struct CommandPath {
  std::vector<std::string> words;
  std::string about_key;
};

// Walks the (English) tree and names the catalogue key of each description.
std::vector<CommandPath> command_paths() {
  std::map<std::string, std::string> key_of;
  for (const auto& [key, text] : i18n::build_catalogue("en")) key_of.emplace(text, key);
  std::vector<CommandPath> out;
  auto tree = build_cli();
  std::vector<std::pair<CLI::App*, std::vector<std::string>>> todo;
  for (CLI::App* sub : tree->root().get_subcommands({})) todo.push_back({sub, {sub->get_name()}});
  while (!todo.empty()) {
    auto [app, words] = todo.back();
    todo.pop_back();
    if (words.front() == "help") continue;  // has no --help of its own
    auto key = key_of.find(app->get_description());
    if (key != key_of.end()) out.push_back({words, key->second});
    else ADD_FAILURE() << "no catalogue key for the description of " << words.back();
    for (CLI::App* sub : app->get_subcommands({})) {
      auto deeper = words;
      deeper.push_back(sub->get_name());
      todo.push_back({sub, deeper});
    }
  }
  return out;
}

TEST(Languages, EveryCommandShowsItsTranslatedHelp) {
  const auto paths = command_paths();
  ASSERT_GE(paths.size(), 19u);
  for (std::string_view lang : i18n::kLanguages) {
    SCOPED_TRACE(std::string(lang));
    const auto catalogue = i18n::build_catalogue(lang);
    const std::string locale = std::string(lang) + "_XX.UTF-8";
    auto root = testing::run_client({"--help"}, {{"LANG", locale}});
    EXPECT_EQ(root.status, 0);
    EXPECT_NE(root.out.find(catalogue.at("help_about")), std::string::npos);
    for (const auto& path : paths) {
      auto args = path.words;
      args.push_back("--help");
      auto r = testing::run_client(args, {{"LANG", locale}});
      EXPECT_EQ(r.status, 0) << path.words.back() << ": " << r.err;
      EXPECT_NE(r.out.find(catalogue.at(path.about_key)), std::string::npos)
          << path.words.back() << " help lacks " << path.about_key;
    }
  }
}

}  // namespace
}  // namespace morvane::cli
