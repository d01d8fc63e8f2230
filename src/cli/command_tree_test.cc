/*
 * Checks, within the test process, what the parse makes of a list of words: a chosen command with
 * its values, or an exit status with text on one of the two streams. parse() builds a new tree for
 * each call, runs parse_command_line on it and folds the result and both streams into an Outcome
 * for the tests to read. Expected messages come from the same catalogue that translates the tree,
 * so it must be initialised before a test runs. One test carries the parsed command on into
 * identity_source and peer_argument.
 */
#include "cli/command_tree.h"

#include <gtest/gtest.h>

#include <sstream>

#include "cli/helpers.h"
#include "cli/i18n/i18n.h"

namespace morvane::cli {
namespace {

// Holds one of two results: cl is set when a command was chosen, otherwise status is. An untouched
// status stays -1, which matches no exit status, so a command accepted by mistake fails a check
// for kExitUsage. Reading through cl is valid only when a command was chosen.
struct Outcome {
  std::optional<CommandLine> cl;
  int status = -1;
  std::string out, err;
};

// The program name goes in front because the parser and the word scans skip the first element;
// without it the first real word would be lost.
Outcome parse(std::vector<std::string> args) {
  args.insert(args.begin(), "morvane");
  auto tree = build_cli();
  std::ostringstream out, err;
  auto r = parse_command_line(*tree, args, out, err);
  Outcome o;
  // get_if gives null when the variant holds an exit status. The copied CommandLine owns its
  // strings and keeps no parser pointers, so it may outlive the tree.
  if (auto* cl = std::get_if<CommandLine>(&r)) o.cl = *cl;
  else o.status = std::get<int>(r);
  o.out = out.str();
  o.err = err.str();
  return o;
}

std::string root_help() { return build_cli()->root_help(); }

TEST(CommandTree, UsageErrorsExitWithTwoOnStderr) {
  // Some cases fail for less visible reasons. "-f" and "--force" are two forms of one option, so
  // together they count as 2 and hit the check for repeats. "help help" and "help -h" fail because
  // the lookup after "help" finds no command for either word: it leaves out "help" itself, and
  // "-h" is no command name.
  const std::vector<std::vector<std::string>> cases = {
      {"frobnicate"},
      {"status", "--api", "http://x"},      // root option after the command
      {"status", "-V"},                     // version switch on the root only
      {"status", "--version"},
      {"help", "nope"},                     // help names a command of the tree
      {"help", "push", "extra"},
      {"help", "help"},
      {"help", "-h"},
      {"--api", "http://x"},                // no command
      {"--api"},                            // missing value
      {"init", "backup.conf", "--identity", "morvane:v1:x"},
      {"recover", "dir", "--identity", "morvane:v1:x"},
      {"peers", "remove"},                  // missing address
      {"peers", "remove", "a", "-f", "--force"},
      {"peers", "add", "a", "b"},           // surplus positional
      {"--api", "a", "--api", "b", "status"},
      {"push", "f", "--path", "a", "--path", "b"},
      {"quota", "resize"},
      {"peers", "--bogus"},
      {"status", "status"},
      {"id", "sync"},
  };
  for (const auto& args : cases) {
    const auto o = parse(args);
    EXPECT_EQ(o.status, kExitUsage) << args.front();
    EXPECT_FALSE(o.err.empty());
    EXPECT_TRUE(o.out.empty());
  }
}

// A word that is no command, and words a command does not take, are said
// in the owner's language with what to run instead, in the order typed.
TEST(CommandTree, UnknownCommandsAndStrayWordsAreNamed) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"mv", "a", "b"}, i18n::translate("command_unknown", {"mv"})},
      {{"--api", "http://x", "frobnicate"}, i18n::translate("command_unknown", {"frobnicate"})},
      {{"help", "nope"}, i18n::translate("command_unknown", {"nope"})},
      {{"help", "push", "extra"}, i18n::translate("command_unknown", {"push extra"})},
      {{"peers", "add", "a", "b", "c"}, i18n::translate("command_extra_args", {"peers add", "'b', 'c'", "peers add"})},
      {{"id", "sync"}, i18n::translate("command_extra_args", {"id", "'sync'", "id"})},
  };
  for (const auto& [args, message] : cases) {
    const auto o = parse(args);
    EXPECT_EQ(o.status, kExitUsage) << args.front();
    // Comparing the whole stream also shows that the general hint about --help is not added to
    // these messages.
    EXPECT_EQ(o.err, message + "\n");
  }
}

TEST(CommandTree, NoArgumentsShowsRootHelpOnStderr) {
  const auto o = parse({});
  EXPECT_EQ(o.status, kExitUsage);
  EXPECT_EQ(o.err, root_help());
  EXPECT_TRUE(o.out.empty());
}

TEST(CommandTree, PeersAndQuotaAloneShowTheirHelpOnStderr) {
  for (const char* name : {"peers", "quota"}) {
    // The parser reports a missing subcommand here; the help replaces that error because the last
    // word is the command itself and the tree lists it in help_when_empty.
    const auto o = parse({name});
    EXPECT_EQ(o.status, kExitUsage);
    // The full command in the usage line comes from the names of the parent commands, which
    // help_of passes as a prefix.
    EXPECT_NE(o.err.find(std::string("morvane ") + name), std::string::npos) << o.err;
    EXPECT_NE(o.err.find(i18n::translate(std::string(name) == "peers" ? "help_peers_list"
                                                                       : "help_quota_show")),
              std::string::npos);
    EXPECT_TRUE(o.out.empty());
  }
  // With a root option before it the same holds.
  EXPECT_EQ(parse({"--api", "http://x", "quota"}).status, kExitUsage);
}

TEST(CommandTree, HelpAndVersionGoToStdoutWithZero) {
  auto o = parse({"--help"});
  EXPECT_EQ(o.status, kExitSuccess);
  EXPECT_EQ(o.out, root_help());
  EXPECT_TRUE(o.err.empty());
  o = parse({"-V"});
  EXPECT_EQ(o.status, kExitSuccess);
  // The literal pins the printed form, program name first, and has to change together with
  // core::kVersion.
  EXPECT_EQ(o.out, "morvane 0.1.0 (build 257)\n");
  o = parse({"--version"});
  EXPECT_EQ(o.out, "morvane 0.1.0 (build 257)\n");
  // The required address is missing, yet the help switch wins over that error.
  o = parse({"peers", "remove", "-h"});
  EXPECT_EQ(o.status, kExitSuccess);
  EXPECT_NE(o.out.find(i18n::translate("help_peers_force")), std::string::npos);
  EXPECT_NE(o.out.find("morvane peers remove"), std::string::npos);
}

TEST(CommandTree, UsageShowsRequiredPositionalsInAngleBrackets) {
  // Cuts out the single line from "Usage:" up to its newline. Should the marker be absent, substr
  // throws and the test fails.
  const auto usage = [](std::vector<std::string> args) {
    const std::string out = parse(std::move(args)).out;
    return out.substr(out.find("Usage:"), out.find('\n', out.find("Usage:")) - out.find("Usage:"));
  };
  // The formatter adds the angle brackets to required positionals only. The name inside is the
  // value name, or the id where the value name is empty: "addr" here, "SOURCE" for recover.
  EXPECT_EQ(usage({"peers", "add", "-h"}), "Usage: morvane peers add [OPTIONS] <addr>");
  EXPECT_EQ(usage({"quota", "resize", "--help"}), "Usage: morvane quota resize [OPTIONS] <size>");
  EXPECT_EQ(usage({"recover", "-h"}), "Usage: morvane recover [OPTIONS] [SOURCE]");
  EXPECT_EQ(usage({"ls", "-h"}), "Usage: morvane ls [OPTIONS] [path]");
}

TEST(CommandTree, RootHelpListsEveryCommandInOrderWithTranslatedTexts) {
  const std::string help = root_help();
  // Each search starts where the previous text was found, so a command listed too early is not
  // found and the order is checked along with the presence.
  size_t pos = 0;
  for (const char* key : {"help_subcmd", "help_cmd_init", "help_cmd_start", "help_cmd_status",
                          "help_cmd_peers", "help_cmd_quota", "help_cmd_push", "help_cmd_pull",
                          "help_cmd_ls", "help_cmd_rm", "help_cmd_mount", "help_cmd_umount",
                          "help_cmd_stop", "help_cmd_id", "help_cmd_sync", "help_cmd_passwd",
                          "help_cmd_save_key", "help_cmd_forget_key", "help_cmd_recover"}) {
    const auto at = help.find(i18n::translate(key), pos);
    // Stops at the first miss, since the next search would otherwise start from npos.
    ASSERT_NE(at, std::string::npos) << key;
    pos = at;
  }
  for (const char* key : {"help_about", "help_api_url", "help_flag", "help_version_flag"})
    EXPECT_NE(help.find(i18n::translate(key)), std::string::npos) << key;
}

TEST(CommandTree, ChosenCommandsAndValues) {
  auto o = parse({"status"});
  ASSERT_TRUE(o.cl);
  EXPECT_EQ(o.cl->name(), "status");
  EXPECT_EQ(o.cl->api, "http://127.0.0.1:7475");

  o = parse({"--api", "http://h:1/", "status", "sync"});
  ASSERT_TRUE(o.cl);
  EXPECT_EQ(o.cl->name(), "status sync");
  // The address is kept as typed, with its trailing slash.
  EXPECT_EQ(o.cl->api, "http://h:1/");
  EXPECT_EQ(parse({"sync"}).cl->name(), "sync");

  o = parse({"start"});
  EXPECT_EQ(o.cl->value("p2p"), "0.0.0.0:7474");
  EXPECT_EQ(o.cl->value("api_addr"), "127.0.0.1:7475");
  // After the command word, --api is start's own option and lands in api_addr, not in the root's
  // api.
  o = parse({"start", "--p2p", "0.0.0.0:1", "--api", "127.0.0.1:2"});
  EXPECT_EQ(o.cl->value("p2p"), "0.0.0.0:1");
  EXPECT_EQ(o.cl->value("api_addr"), "127.0.0.1:2");

  // An argument the command defines but was not given reads as nothing; an id it does not define
  // throws.
  EXPECT_EQ(parse({"mount"}).cl->value("mountpoint"), std::nullopt);
  EXPECT_EQ(parse({"umount", "--mountpoint", "/m"}).cl->value("mountpoint"), "/m");

  o = parse({"peers", "remove", "192.0.2.1", "-f"});
  EXPECT_EQ(o.cl->name(), "peers remove");
  EXPECT_EQ(o.cl->value("addr"), "192.0.2.1");
  EXPECT_TRUE(o.cl->flag("force"));
  EXPECT_FALSE(parse({"peers", "remove", "a"}).cl->flag("force"));
  EXPECT_TRUE(parse({"peers", "scan", "--add-all"}).cl->flag("add_all"));
  EXPECT_EQ(parse({"quota", "resize", "+5G", "--force"}).cl->value("size"), "+5G");
  // A decrease reads as the size, not as a switch.
  EXPECT_EQ(parse({"quota", "resize", "--", "-5G"}).cl->value("size"), "-5G");
  o = parse({"--api", "http://h", "quota", "resize", "-5G", "-f"});
  ASSERT_TRUE(o.cl) << o.err;
  EXPECT_EQ(o.cl->value("size"), "-5G");
  EXPECT_TRUE(o.cl->flag("force"));
  EXPECT_EQ(parse({"quota", "resize", "-.5T"}).cl->value("size"), "-.5T");
  // Both words count as sizes and move behind the "--", where the second is one positional too
  // many.
  EXPECT_EQ(parse({"quota", "resize", "-5G", "-1G"}).status, kExitUsage);
  // No digit, dot or sign follows the dash, so the word stays in place and fails as an unknown
  // switch.
  EXPECT_EQ(parse({"quota", "resize", "-x"}).status, kExitUsage);

  o = parse({"recover", "--identity", "morvane:v1:x", "--peer", "192.0.2.9"});
  EXPECT_EQ(o.cl->value("identity_string"), "morvane:v1:x");
  EXPECT_EQ(o.cl->value("peer"), "192.0.2.9");
  // Only the positional source is read here, so a value given through --identity leaves it empty.
  EXPECT_EQ(recover_input(*o.cl), std::nullopt);
  EXPECT_EQ(recover_input(*parse({"recover", "/tmp/b"}).cl), "/tmp/b");
  // The parser knows this positional as IDENTITY, but its value is stored under the id
  // identity_backup.
  EXPECT_EQ(init_identity_backup(*parse({"init", "id.conf"}).cl), "id.conf");
  EXPECT_EQ(init_identity_backup(*parse({"init"}).cl), std::nullopt);

  o = parse({"push", "file.txt", "--path", "docs/file.txt"});
  EXPECT_EQ(o.cl->value("local_path"), "file.txt");
  EXPECT_EQ(o.cl->value("path"), "docs/file.txt");
  EXPECT_EQ(parse({"pull", "a", "--dest", "/tmp/x"}).cl->value("dest"), "/tmp/x");
  EXPECT_EQ(parse({"ls"}).cl->value("path"), std::nullopt);
  EXPECT_EQ(parse({"rm", "a/b"}).cl->value("virtual_path"), "a/b");
  EXPECT_EQ(parse({"help"}).cl->name(), "help");
  for (const char* name : {"stop", "id", "passwd", "save-key", "forget-key"})
    EXPECT_EQ(parse({name}).cl->name(), name);
}

TEST(CommandTree, DispatchValuesForInitAndRecover) {
  auto o = parse({"init", "backup.conf", "--peer", "192.0.2.7"});
  // The source may come from the positional or from --identity; the tree forbids giving both, so
  // there is no precedence to settle.
  EXPECT_EQ(identity_source(*o.cl), "backup.conf");
  // An address without a port gets 7474, while "h:7000" below keeps its own.
  EXPECT_EQ(peer_argument(*o.cl), "192.0.2.7:7474");
  o = parse({"init", "--identity", "morvane:v1:x"});
  EXPECT_EQ(identity_source(*o.cl), "morvane:v1:x");
  EXPECT_EQ(peer_argument(*o.cl), std::nullopt);
  o = parse({"recover", "/tmp/b", "--peer", "h:7000"});
  EXPECT_EQ(identity_source(*o.cl), "/tmp/b");
  EXPECT_EQ(peer_argument(*o.cl), "h:7000");
  EXPECT_EQ(identity_source(*parse({"recover"}).cl), std::nullopt);
}

// "help COMMAND" shows what "COMMAND --help" shows, as the root help offers.
TEST(CommandTree, HelpOfANamedCommand) {
  const std::vector<std::vector<std::string>> named = {
      {"push"}, {"peers"}, {"peers", "add"}, {"status", "sync"}, {"quota", "resize"}};
  for (const auto& words : named) {
    auto with_flag = words;
    with_flag.push_back("--help");
    const auto expected = parse(with_flag);
    auto help_args = words;
    help_args.insert(help_args.begin(), "help");
    // Runs each command twice, the second time with a root option in front, which must be skipped
    // with its value before "help" is recognised.
    for (auto args : {help_args, [&] {
                        auto a = help_args;
                        a.insert(a.begin(), {"--api", "http://x"});
                        return a;
                      }()}) {
      const auto o = parse(args);
      EXPECT_EQ(o.status, kExitSuccess) << words.back();
      EXPECT_EQ(o.out, expected.out) << words.back();
      EXPECT_TRUE(o.err.empty());
    }
  }
}

// Options given on the command line are told apart from their defaults, so
// that a default can give way to the node's own configuration.
TEST(CommandTree, GivenOptionsAreToldApartFromDefaults) {
  auto o = parse({"start"});
  EXPECT_EQ(o.cl->value("api_addr"), "127.0.0.1:7475");
  EXPECT_EQ(o.cl->given("api_addr"), std::nullopt);
  EXPECT_EQ(o.cl->given("p2p"), std::nullopt);
  EXPECT_FALSE(o.cl->api_given);
  // The value typed for --p2p equals the default and still counts as given: what matters is that
  // the option was present, not how its value compares.
  o = parse({"--api", "http://h:1", "start", "--p2p", "0.0.0.0:7474"});
  EXPECT_TRUE(o.cl->api_given);
  EXPECT_EQ(o.cl->given("p2p"), "0.0.0.0:7474");
  // The root's --api must not mark start's option of the same name as given.
  EXPECT_EQ(o.cl->given("api_addr"), std::nullopt);
}

TEST(CommandTree, UnknownIdIsAProgrammingError) {
  // status takes no arguments, so both its values and its switches are empty and either lookup
  // throws.
  const auto o = parse({"status"});
  EXPECT_THROW(o.cl->value("addr"), std::logic_error);
  EXPECT_THROW(o.cl->flag("force"), std::logic_error);
}

}  // namespace
}  // namespace morvane::cli
