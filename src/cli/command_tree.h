// The client's command line: the tree of commands with their arguments and
// translated help, and the parse that turns the process arguments into one
// chosen command or into the parser's own outcome (help, version, usage error).
#pragma once

#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/version.h"

namespace CLI {
class App;
class Option;
}  // namespace CLI

namespace morvane::cli {

inline constexpr std::string_view kProgramName = "morvane";
inline constexpr std::string_view kVersion = core::kVersion;
inline constexpr std::string_view kDefaultApiUrl = "http://127.0.0.1:7475";

// Exit statuses of the client.
inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

// One argument of a command as the tree defines it.
struct ArgSpec {
  std::string id;
  CLI::Option* option = nullptr;
  bool is_switch = false;
  std::optional<std::string> default_value;
};

// The built tree. Owns the parser objects; build it with build_cli().
class CommandTree {
 public:
  CommandTree();
  ~CommandTree();
  CommandTree(const CommandTree&) = delete;
  CommandTree& operator=(const CommandTree&) = delete;

  CLI::App& root() { return *root_; }
  // Registered by build_cli for every command (the root included).
  std::map<const CLI::App*, std::vector<ArgSpec>> args;
  // Commands whose help is shown (on standard error) when nothing follows them.
  std::set<const CLI::App*> help_when_empty;
  // The root's help text.
  std::string root_help() const;

 private:
  std::unique_ptr<CLI::App> root_;
};

// The chosen command with the values of its arguments.
class CommandLine {
 public:
  // The command's words: {"status"}, {"status", "sync"}, {"peers", "add"}...
  std::vector<std::string> path;
  // The root option --api (its default when not given).
  std::string api;
  // Whether --api was given on the command line (else the node's own
  // address is looked up).
  bool api_given = false;

  // "peers add" and the like.
  std::string name() const;
  bool is(std::string_view name) const { return this->name() == name; }

  // The value of an argument of the chosen command, or nothing when it was
  // not given and has no default. Asking for an id the command does not
  // define is a programming error (std::logic_error).
  std::optional<std::string> value(std::string_view id) const;
  // A switch of the chosen command: true when given.
  bool flag(std::string_view id) const;
  // The value of an option only when it was given on the command line (not
  // its default).
  std::optional<std::string> given(std::string_view id) const;

  // Filled by the parse.
  std::map<std::string, std::optional<std::string>, std::less<>> values;
  std::map<std::string, bool, std::less<>> switches;
  std::set<std::string, std::less<>> given_ids;
};

// `input` of recover and `identity_backup` of init.
std::optional<std::string> recover_input(const CommandLine& cl);
std::optional<std::string> init_identity_backup(const CommandLine& cl);

// Builds the whole tree. The catalogue must be initialised first: every help
// text is translated here.
std::unique_ptr<CommandTree> build_cli();

// Turns the parser's built-in help off for `app` and gives it a -h/--help
// switch with the translated help text.
CLI::App* add_help_flag(CLI::App* app);

// Parses the arguments (program name first). Returns the chosen command, or
// the exit status after the parser printed help, the version or a usage error.
std::variant<CommandLine, int> parse_command_line(CommandTree& tree,
                                                  const std::vector<std::string>& args,
                                                  std::ostream& out, std::ostream& err);

}  // namespace morvane::cli
