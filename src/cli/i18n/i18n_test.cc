/*
 * Checks the message catalogues from the parsing of single lines, through the choice of a
 * language, to the process-wide lookup. Table rows go through functions that take everything as
 * arguments, and the environment is handed over as a map, so the tester's own LANG has no effect
 * on them. The config tests write a real temporary file and read it back. The last two suites
 * touch shared state: the active catalogue is set once per process, so the death test needs a
 * process where init has not run.
 */
#include "cli/i18n/i18n.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>

#include <unistd.h>

namespace morvane::cli::i18n {
namespace {

using Env = std::map<std::string, std::string>;

// The closure holds its own copy of the map and so outlives the argument. A variable set to ""
// yields an empty string and an absent one nullopt, so rows can tell the two apart.
EnvLookup lookup(const Env& env) {
  return [env](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

TEST(ParseCatalogue, LineRules) {
  auto map = parse_catalogue(
      "# comment = not a key\r\n"
      "   # indented comment\n"
      "\n"
      "no equals sign here\n"
      "  spaced   =   \"  kept inside quotes  \"  \r\n"
      "url = \"a=b=c\"\n"
      "bare = plain text \\n stays\n"
      "half = \"opens only\n"
      "lone = \"\n"
      "empty = \"\"\n"
      "\xE3\x80\x80wide\xC2\xA0=\xE2\x80\x83\"unicode blanks trimmed\"\xE3\x80\x80\n"
      "twice = \"first\"\n"
      "twice = \"second\"\n"
      "last = \"no line end\"");
  // Nine keys: "twice" counts once, and comments, the blank line and the line without "=" add
  // none. The size is checked first because operator[] below would insert a missing key.
  EXPECT_EQ(map.size(), 9u);
  EXPECT_EQ(map["spaced"], "  kept inside quotes  ");
  EXPECT_EQ(map["url"], "a=b=c");
  EXPECT_EQ(map["bare"], "plain text \\n stays");
  EXPECT_EQ(map["half"], "\"opens only");
  // One quote cannot both open and close a value, so it stays as text.
  EXPECT_EQ(map["lone"], "\"");
  EXPECT_EQ(map["empty"], "");
  EXPECT_EQ(map["wide"], "unicode blanks trimmed");
  EXPECT_EQ(map["twice"], "second");
  EXPECT_EQ(map["last"], "no line end");
  EXPECT_FALSE(map.contains("# comment"));
}

// Escapes are decoded only for a quote, n, t and the backslash; others keep their backslash. In
// "ends with \" the final quote still closes the value, and the backslash left before it is kept.
TEST(ParseCatalogue, Escapes) {
  struct Case {
    const char* line;
    const char* value;
  } cases[] = {
      {R"(k = "say \"hi\"")", "say \"hi\""},
      {R"(k = "a\nb")", "a\nb"},
      {R"(k = "a\tb")", "a\tb"},
      {R"(k = "back\\slash")", "back\\slash"},
      {R"(k = "\\n is not a line feed")", "\\n is not a line feed"},
      {R"(k = "keep \x and \q")", "keep \\x and \\q"},
      {R"(k = "ends with \")", "ends with \\"},
      {R"(k = "\é")", "\\é"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_catalogue(c.line)["k"], c.value) << c.line;
  }
}

// A configured value wins over the environment even when unknown, and only lower-case "auto" or ""
// consults it. LC_ALL=C ends the search with English, while an empty, undecodable, "AUTO" or
// ".UTF-8" value passes on to the next variable. A colon does not end the language part: "fr:en"
// gives English, but "zh_CN:en" is cut at the underscore and gives "zh".
TEST(ChooseLanguage, Table) {
  struct Case {
    const char* configured;
    Env env;
    const char* expected;
  } cases[] = {
      {"fr", {{"LANG", "de_DE.UTF-8"}}, "fr"},
      {"FR-ca", {}, "fr"},
      {"ja_JP.UTF-8", {}, "ja"},
      {"zh", {}, "zh"},
      {"ru", {}, "ru"},
      {"AUTO", {{"LANG", "de_DE.UTF-8"}}, "en"},
      {"klingon", {{"LANG", "de_DE.UTF-8"}}, "en"},
      {"fra", {}, "en"},
      {"auto", {{"LANG", "de_DE.UTF-8"}}, "de"},
      {"", {{"LANG", "de_DE.UTF-8"}}, "de"},
      {"auto", {{"LC_ALL", "C"}, {"LANG", "fr_FR.UTF-8"}}, "en"},
      {"auto", {{"LC_ALL", ""}, {"LANG", "fr_FR.UTF-8"}}, "fr"},
      {"auto", {{"LC_ALL", ".UTF-8"}, {"LANG", "ru_RU"}}, "ru"},
      {"auto", {{"LC_ALL", "AUTO"}, {"LANG", "ja_JP"}}, "ja"},
      {"auto", {{"LANGUAGE", "fr:en"}}, "en"},
      {"auto", {{"LANGUAGE", "zh_CN:en"}}, "zh"},
      {"auto", {{"LC_ALL", "\xff\xfe"}, {"LANG", "de"}}, "de"},
      {"auto", {}, "en"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(choose_language(c.configured, lookup(c.env)), c.expected)
        << "configured '" << c.configured << "'";
  }
}

class ConfigFile : public ::testing::Test {
 protected:
  // The process id keeps test runs going on at the same time from sharing a file.
  std::filesystem::path path_ =
      std::filesystem::temp_directory_path() /
      ("i18n_config_" + std::to_string(::getpid()) + ".conf");
  void TearDown() override { std::filesystem::remove(path_); }
  std::string read(const std::string& text) {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is read.
    std::ofstream(path_, std::ios::binary) << text;
    return read_config_language(path_);
  }
};

TEST_F(ConfigFile, FindsTheFirstLanguageLineInAnySection) {
  EXPECT_EQ(read("[node]\nname = \"x\"\n\n[storage]\n  language = \"fr\"\nlanguage = \"de\"\n"),
            "fr");
  EXPECT_EQ(read("[locale]\nlanguage=FR-ca\r\n"), "FR-ca");
  EXPECT_EQ(read("# language = \"ru\"\nlanguage = \"\"\"ja\"\"\"\n"), "ja");
  EXPECT_EQ(read("languages = \"zh\"\n"), "zh");
  EXPECT_EQ(read("language = \"a=b\"\n"), "a=b");
  // An empty value is returned as it is, not as "auto"; choose_language treats both alike.
  EXPECT_EQ(read("language = \"\"\n"), "");
}

TEST_F(ConfigFile, FallsBackToAuto) {
  EXPECT_EQ(read("[locale]\nlanguage\n# language = \"fr\"\nlang = \"de\"\n"), "auto");
  EXPECT_EQ(read("language = \"fr\xff\"\n"), "auto");  // not text
  EXPECT_EQ(read_config_language(path_.string() + ".missing"), "auto");
  EXPECT_EQ(read_config_language(std::filesystem::temp_directory_path()), "auto");
}

// Arguments are not scanned again once inserted: "{}{}" with "{}" and "b" gives "{}b". Surplus
// arguments are dropped, and placeholders without one stay.
TEST(Substitute, PlaceholderRules) {
  struct Case {
    const char* templ;
    std::vector<std::string> args;
    const char* expected;
  } cases[] = {
      {"API error: {}", {}, "API error: {}"},
      {"API error: {}", {"404 Not Found"}, "API error: 404 Not Found"},
      {"{} and {}", {"one"}, "one and {}"},
      {"{} only", {"a", "b", "c"}, "a only"},
      {"{x} {} {", {"v"}, "{x} v {"},
      {"{{}}", {"v"}, "{v}"},
      {"{}{}", {"{}", "b"}, "{}b"},
      {"trailing {", {"v"}, "trailing {"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(substitute(c.templ, c.args), c.expected) << c.templ;
  }
}

TEST(BuildCatalogue, LaysTheLanguageOverEnglish) {
  auto en = build_catalogue("en");
  EXPECT_EQ(en.at("api_error"), "API error: {}");
  EXPECT_EQ(build_catalogue("xx"), en);
  for (std::string_view language : kLanguages) {
    if (catalogue_text(language).empty()) continue;  // checked by the catalogue tests
    auto merged = build_catalogue(language);
    // Equal sizes mean that a language brings no key which English lacks, since an extra one would
    // enlarge the merged map.
    EXPECT_EQ(merged.size(), en.size()) << language;
    EXPECT_EQ(merged.at("confirm_word"),
              parse_catalogue(catalogue_text(language)).at("confirm_word"))
        << language;
  }
  EXPECT_EQ(catalogue_text("xx"), "");
}

TEST(TranslateDeathTest, LookupBeforeInitStops) {
  // In this style the child starts the test binary afresh and runs this test alone, so an init
  // made elsewhere cannot reach it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(translate("api_error"), "i18n::init\\(\\) not called");
}

TEST(Translate, UsesTheActiveCatalogueSetOnce) {
  init("en");
  init("fr");  // a second call changes nothing
  EXPECT_EQ(translate("confirm_word"), "yes");
  EXPECT_EQ(translate("api_error"), "API error: {}");
  EXPECT_EQ(translate("api_error", {"401 Unauthorized"}), "API error: 401 Unauthorized");
  EXPECT_EQ(translate("init_success", {"0123456789abcdef"}),
            "\nNode initialized. Peer ID: 0123456789abcdef  |  Mountpoint: {}");
  EXPECT_EQ(translate("no_such_key"), "no_such_key");
  // The fallback to the key happens before substitution, so a missing key still takes its
  // arguments.
  EXPECT_EQ(translate("no_such_key {}", {"x"}), "no_such_key x");
}

}  // namespace
}  // namespace morvane::cli::i18n
