#include "cli/command_tree.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <ostream>
#include <stdexcept>

#include "cli/i18n/i18n.h"

namespace morvane::cli {
namespace {

std::string tr(std::string_view key) { return i18n::translate(key); }

constexpr std::string_view kRunWithHelp = "Run with --help for more information.\n";

enum class Kind { Positional, Option, Switch };

struct ArgDef {
  const char* id;
  Kind kind;
  const char* form;        // "--peer", "-f,--force"; positionals use the value name
  const char* value_name;  // shown in help; the id when empty
  const char* default_value;
  bool required;
  const char* help_key;
};

struct CommandDef {
  const char* parent;  // nullptr for top-level commands
  const char* name;
  const char* about_key;
  std::vector<ArgDef> args;
};

// The commands in the order they are added (which is also the help order).
const std::vector<CommandDef>& command_defs() {
  static const std::vector<CommandDef> defs = {
      {nullptr, "init", "help_cmd_init",
       {{"identity_backup", Kind::Positional, "", "IDENTITY", nullptr, false,
         "help_init_identity_backup"},
        {"identity_string", Kind::Option, "--identity", "STRING", nullptr, false,
         "help_init_identity_string"},
        {"peer", Kind::Option, "--peer", "", nullptr, false, "help_init_peer"}}},
      {nullptr, "start", "help_cmd_start",
       {{"p2p", Kind::Option, "--p2p", "", "0.0.0.0:7474", false, "help_start_p2p"},
        {"api_addr", Kind::Option, "--api", "", "127.0.0.1:7475", false, "help_start_api_addr"}}},
      {nullptr, "status", "help_cmd_status", {}},
      {"status", "sync", "help_status_sync", {}},
      {nullptr, "peers", "help_cmd_peers", {}},
      {"peers", "list", "help_peers_list", {}},
      {"peers", "add", "help_peers_add",
       {{"addr", Kind::Positional, "", "", nullptr, true, "help_peers_addr"}}},
      {"peers", "remove", "help_peers_remove",
       {{"addr", Kind::Positional, "", "", nullptr, true, "help_peers_addr"},
        {"force", Kind::Switch, "-f,--force", "", nullptr, false, "help_peers_force"}}},
      {"peers", "scan", "help_peers_scan",
       {{"add_all", Kind::Switch, "--add-all", "", nullptr, false, "help_peers_scan_add_all"}}},
      {nullptr, "quota", "help_cmd_quota", {}},
      {"quota", "show", "help_quota_show", {}},
      {"quota", "resize", "help_quota_resize",
       {{"size", Kind::Positional, "", "", nullptr, true, "help_quota_size"},
        {"force", Kind::Switch, "-f,--force", "", nullptr, false, "help_quota_force"}}},
      {nullptr, "push", "help_cmd_push",
       {{"local_path", Kind::Positional, "", "", nullptr, true, "help_push_local"},
        {"path", Kind::Option, "--path", "", nullptr, false, "help_push_path"}}},
      {nullptr, "pull", "help_cmd_pull",
       {{"virtual_path", Kind::Positional, "", "", nullptr, true, "help_pull_virtual"},
        {"dest", Kind::Option, "--dest", "", nullptr, false, "help_pull_dest"}}},
      {nullptr, "ls", "help_cmd_ls",
       {{"path", Kind::Positional, "", "", nullptr, false, "help_ls_path"}}},
      {nullptr, "rm", "help_cmd_rm",
       {{"virtual_path", Kind::Positional, "", "", nullptr, true, "help_rm_path"}}},
      {nullptr, "mount", "help_cmd_mount",
       {{"mountpoint", Kind::Option, "--mountpoint", "", nullptr, false, "help_mount_mp"}}},
      {nullptr, "umount", "help_cmd_umount",
       {{"mountpoint", Kind::Option, "--mountpoint", "", nullptr, false, "help_umount_mp"}}},
      {nullptr, "stop", "help_cmd_stop",
       {{"force", Kind::Switch, "--force", "", nullptr, false, "help_stop_force"}}},
      {nullptr, "id", "help_cmd_id", {}},
      {nullptr, "sync", "help_cmd_sync", {}},
      {nullptr, "passwd", "help_cmd_passwd", {}},
      {nullptr, "save-key", "help_cmd_save_key", {}},
      {nullptr, "forget-key", "help_cmd_forget_key", {}},
      {nullptr, "recover", "help_cmd_recover",
       {{"input", Kind::Positional, "", "SOURCE", nullptr, false, "help_recover_input"},
        {"identity_string", Kind::Option, "--identity", "STRING", nullptr, false,
         "help_recover_identity_string"},
        {"peer", Kind::Option, "--peer", "", nullptr, false, "help_recover_peer"}}},
  };
  return defs;
}

ArgSpec add_arg(CLI::App* cmd, const ArgDef& def) {
  ArgSpec arg_spec{def.id, nullptr, def.kind == Kind::Switch, std::nullopt};
  const std::string value_name = *def.value_name ? def.value_name : def.id;
  const std::string help = tr(def.help_key);
  switch (def.kind) {
    case Kind::Positional:
      // A positional is shown and addressed under its value name.
      arg_spec.option = cmd->add_option(value_name, help)->type_name("");
      if (def.required) arg_spec.option->required();
      break;
    case Kind::Option:
      arg_spec.option = cmd->add_option(def.form, help)->type_name(value_name);
      break;
    case Kind::Switch:
      arg_spec.option = cmd->add_flag(def.form, help);
      break;
  }
  if (def.default_value != nullptr) {
    arg_spec.default_value = def.default_value;
    arg_spec.option->default_str(def.default_value);
  }
  return arg_spec;
}

// Whether the last word of the arguments is exactly the command word of
// `app` (the command was given with nothing after it).
bool nothing_after(const CLI::App* app, const std::vector<std::string>& args) {
  return args.size() >= 2 && args.back() == app->get_name();
}

// The selected commands from the root down.
std::vector<CLI::App*> selected_chain(CLI::App& root) {
  std::vector<CLI::App*> chain{&root};
  for (;;) {
    auto subs = chain.back()->get_subcommands();
    if (subs.empty()) return chain;
    chain.push_back(subs.front());
  }
}

// The help of the deepest selected command, its usage line naming the whole
// command ("morvane peers").
std::string help_of(const std::vector<CLI::App*>& chain) {
  std::string prefix;
  for (size_t i = 0; i + 1 < chain.size(); ++i) {
    if (!prefix.empty()) prefix += ' ';
    prefix += chain[i]->get_name();
  }
  return chain.back()->help(prefix);
}

// Arguments no command took, as the parser's own error would list them.
std::vector<std::string> unexpected_args(CLI::App& root) {
  auto rest = root.remaining(true);
  return {rest.begin(), rest.end()};
}

// Where the command word stands: after the root's own options.
size_t command_word_index(const std::vector<std::string>& args) {
  size_t i = 1;
  while (i < args.size() && args[i].rfind("--api", 0) == 0) i += args[i] == "--api" ? 2 : 1;
  return i;
}

// The word standing where a command belongs when the tree has no command of
// that name ("morvane mv a b"): that, not the words after it, is the mistake.
std::optional<std::string> unknown_command(CLI::App& root, const std::vector<std::string>& args) {
  const size_t i = command_word_index(args);
  if (i >= args.size() || args[i].empty() || args[i][0] == '-') return std::nullopt;
  const auto found = root.get_subcommands([&](const CLI::App* sub) { return sub->get_name() == args[i]; });
  if (!found.empty()) return std::nullopt;
  return args[i];
}

// Words a command does not take, said in the owner's language and in the
// order typed (the parser lists them last first).
std::string extra_args_text(const std::vector<CLI::App*>& chain, const std::vector<std::string>& args,
                            std::vector<std::string> extras) {
  std::string command;
  for (size_t i = 1; i < chain.size(); ++i) command += (command.empty() ? "" : " ") + chain[i]->get_name();
  std::string listed;
  for (size_t i = 1; i < args.size(); ++i) {
    const auto it = std::find(extras.begin(), extras.end(), args[i]);
    if (it == extras.end()) continue;
    extras.erase(it);
    listed += (listed.empty() ? "'" : ", '") + args[i] + "'";
  }
  return i18n::translate("command_extra_args", {command, listed, command});
}

// A quota size may start with '-' (a decrease, as in "-5G"), which the parser
// would take for a switch. Such words after "quota resize" are moved behind a
// "--" so that they read as the size.
std::vector<std::string> protect_negative_sizes(const std::vector<std::string>& args) {
  size_t i = 1;
  while (i < args.size() && args[i].rfind("--api", 0) == 0) i += args[i] == "--api" ? 2 : 1;
  if (i + 1 >= args.size() || args[i] != "quota" || args[i + 1] != "resize") return args;
  std::vector<std::string> out(args.begin(), args.begin() + static_cast<long>(i) + 2);
  std::vector<std::string> sizes;
  for (size_t k = i + 2; k < args.size(); ++k) {
    const std::string& a = args[k];
    if (a == "--") return args;
    const bool negative_size = a.size() >= 2 && a[0] == '-' &&
                               (std::isdigit(static_cast<unsigned char>(a[1])) || a[1] == '.' ||
                                a[1] == '+' || (a[1] == '-' && a.size() > 2 &&
                                                std::isdigit(static_cast<unsigned char>(a[2]))));
    (negative_size ? sizes : out).push_back(a);
  }
  if (sizes.empty()) return args;
  out.push_back("--");
  out.insert(out.end(), sizes.begin(), sizes.end());
  return out;
}

// "help" followed by command words prints the help of that command, as
// "COMMAND --help" would; nothing when the arguments are not of that form.
std::optional<int> help_of_named_command(CLI::App& root, const std::vector<std::string>& args,
                                         std::ostream& out, std::ostream& err) {
  const size_t i = command_word_index(args);
  if (i + 1 >= args.size() || args[i] != "help") return std::nullopt;
  std::vector<CLI::App*> chain{&root};
  for (size_t k = i + 1; k < args.size(); ++k) {
    const auto found = chain.back()->get_subcommands(
        [&](const CLI::App* sub) { return sub->get_name() == args[k] && args[k] != "help"; });
    if (found.empty()) {
      std::string named;
      for (size_t w = i + 1; w <= k; ++w) named += (named.empty() ? "" : " ") + args[w];
      err << i18n::translate("command_unknown", {named}) << '\n';
      return kExitUsage;
    }
    chain.push_back(found.front());
  }
  out << help_of(chain);
  return kExitSuccess;
}

// Usage lines show a required positional as <name>, an optional one as [name].
class UsageFormatter : public CLI::Formatter {
 public:
  std::string make_option_usage(const CLI::Option* opt) const override {
    const std::string usage = CLI::Formatter::make_option_usage(opt);
    return opt->get_required() ? "<" + usage + ">" : usage;
  }
};

}  // namespace

CommandTree::CommandTree() : root_(std::make_unique<CLI::App>()) {}
CommandTree::~CommandTree() = default;
std::string CommandTree::root_help() const { return root_->help(); }

CLI::App* add_help_flag(CLI::App* app) {
  // Replaces the parser's built-in switch, which subcommands would otherwise
  // inherit with its untranslated text.
  app->set_help_flag();
  app->set_help_all_flag();
  app->set_help_flag("-h,--help", tr("help_flag"));
  return app;
}

std::unique_ptr<CommandTree> build_cli() {
  auto tree = std::make_unique<CommandTree>();
  CLI::App& root = tree->root();
  root.name(std::string(kProgramName));
  // Set before any command is added: commands take their parent's formatter.
  root.formatter(std::make_shared<UsageFormatter>());
  add_help_flag(&root);
  root.description(tr("help_about"));
  // Exactly one command: a second command word is an unexpected argument.
  root.require_subcommand(1);
  root.set_version_flag("-V,--version", std::string(kVersion), tr("help_version_flag"));

  CLI::App* help = root.add_subcommand("help", tr("help_subcmd"));
  help->set_help_flag();
  tree->args[help] = {};

  const std::string api_help = tr("help_api_url");
  CLI::Option* api = root.add_option("--api", api_help)->type_name("api");
  api->default_str(std::string(kDefaultApiUrl));
  tree->args[&root] = {ArgSpec{"api", api, false, std::string(kDefaultApiUrl)}};

  std::map<std::string, CLI::App*> top;
  for (const auto& def : command_defs()) {
    CLI::App* parent = def.parent ? top.at(def.parent) : &root;
    CLI::App* cmd = add_help_flag(parent->add_subcommand(def.name));
    cmd->description(tr(def.about_key));
    std::vector<ArgSpec> specs;
    for (const auto& arg : def.args) specs.push_back(add_arg(cmd, arg));
    tree->args[cmd] = std::move(specs);
    if (!def.parent) top[def.name] = cmd;
  }
  // --identity cannot be combined with the positional identity source.
  auto& init_args = tree->args[top.at("init")];
  init_args[1].option->excludes(init_args[0].option);
  auto& recover_args = tree->args[top.at("recover")];
  recover_args[1].option->excludes(recover_args[0].option);

  top.at("status")->require_subcommand(0, 1);
  for (const char* name : {"peers", "quota"}) {
    top.at(name)->require_subcommand(1);
    tree->help_when_empty.insert(top.at(name));
  }
  return tree;
}

std::string CommandLine::name() const {
  std::string out;
  for (const auto& word : path) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

std::optional<std::string> CommandLine::value(std::string_view id) const {
  const auto it = values.find(id);
  if (it == values.end())
    throw std::logic_error(fmt::format("command '{}' has no argument '{}'", name(), id));
  return it->second;
}

bool CommandLine::flag(std::string_view id) const {
  const auto it = switches.find(id);
  if (it == switches.end())
    throw std::logic_error(fmt::format("command '{}' has no switch '{}'", name(), id));
  return it->second;
}

std::optional<std::string> CommandLine::given(std::string_view id) const {
  auto v = value(id);
  return given_ids.count(id) ? v : std::nullopt;
}

std::optional<std::string> recover_input(const CommandLine& cl) { return cl.value("input"); }
std::optional<std::string> init_identity_backup(const CommandLine& cl) {
  return cl.value("identity_backup");
}

std::variant<CommandLine, int> parse_command_line(CommandTree& tree,
                                                  const std::vector<std::string>& args,
                                                  std::ostream& out, std::ostream& err) {
  CLI::App& root = tree.root();
  if (args.size() <= 1) {
    err << root.help();
    return kExitUsage;
  }
  if (const auto status = help_of_named_command(root, args, out, err)) return *status;
  const std::vector<std::string> words = protect_negative_sizes(args);
  std::vector<const char*> argv;
  for (const auto& a : words) argv.push_back(a.c_str());
  std::vector<CLI::App*> chain;
  try {
    root.parse(static_cast<int>(argv.size()), argv.data());
    chain = selected_chain(root);
    // The parser keeps the last of repeated switches; none may be repeated.
    for (CLI::App* app : chain) {
      for (const CLI::Option* opt : app->get_options()) {
        if (opt->count() > 1)
          throw CLI::ArgumentMismatch(
              fmt::format("{} was given more than once", opt->get_name(false, true)));
      }
    }
  } catch (const CLI::CallForHelp&) {
    out << help_of(selected_chain(root));
    return kExitSuccess;
  } catch (const CLI::CallForVersion& e) {
    out << kProgramName << ' ' << e.what() << '\n';
    return kExitSuccess;
  } catch (const CLI::ParseError& e) {
    const auto failed_chain = selected_chain(root);
    const CLI::App* leaf = failed_chain.back();
    const auto extras = unexpected_args(root);
    const bool stray_words = dynamic_cast<const CLI::RequiredError*>(&e) != nullptr ||
                             dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr;
    if (tree.help_when_empty.count(leaf) && leaf->get_subcommands().empty() &&
        nothing_after(leaf, args)) {
      err << help_of(failed_chain);
    } else if (const auto word = unknown_command(root, args)) {
      err << i18n::translate("command_unknown", {*word}) << '\n';
    } else if (stray_words && !extras.empty()) {
      // A missing piece is reported before stray words by the parser; the
      // stray words are the real mistake.
      err << extra_args_text(failed_chain, args, extras) << '\n';
    } else {
      err << e.what() << '\n' << kRunWithHelp;
    }
    return kExitUsage;
  }

  CommandLine cl;
  for (size_t i = 1; i < chain.size(); ++i) cl.path.push_back(chain[i]->get_name());
  auto read = [](const ArgSpec& arg_spec) -> std::optional<std::string> {
    if (arg_spec.option->count() > 0) return arg_spec.option->results().front();
    return arg_spec.default_value;
  };
  const ArgSpec& api = tree.args.at(&root).front();
  cl.api = *read(api);
  cl.api_given = api.option->count() > 0;
  for (const auto& arg_spec : tree.args.at(chain.back())) {
    if (arg_spec.is_switch) cl.switches[arg_spec.id] = arg_spec.option->count() > 0;
    else cl.values[arg_spec.id] = read(arg_spec);
    if (arg_spec.option->count() > 0) cl.given_ids.insert(arg_spec.id);
  }
  return cl;
}

}  // namespace morvane::cli
