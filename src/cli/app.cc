/*
 * Turns a command line into a call of one command function and its outcome into an exit status.
 * Arguments are parsed first, then the API token is read and put into an HTTP client, and the
 * command's full name picks the function that gets both through a context. Failures travel up as
 * exceptions and become a report and a failure status only in run_main.
 */
#include "cli/app.h"

#include <map>
#include <ostream>

#include "cli/commands/commands.h"
#include "cli/error_report.h"
#include "cli/helpers.h"
#include "cli/http_client.h"

namespace morvane::cli {
namespace {

// Every command of the tree, by name.
const std::map<std::string, CommandFn, std::less<>>& dispatch_table() {
  // Keys are full names, so "status sync" is found apart from "status"; names that share a
  // function can be told apart there by ctx.args.name().
  static const std::map<std::string, CommandFn, std::less<>> table = {
      {"help", run_help},
      {"id", run_id},
      {"init", run_init},
      {"start", run_start},
      {"status", run_status},
      {"status sync", run_status_sync},
      {"peers list", run_peers},
      {"peers add", run_peers},
      {"peers remove", run_peers},
      {"peers scan", run_peers},
      {"quota show", run_quota},
      {"quota resize", run_quota},
      {"push", run_push},
      {"pull", run_pull},
      {"ls", run_ls},
      {"rm", run_rm},
      {"mount", run_mount},
      {"umount", run_umount},
      {"stop", run_stop},
      {"sync", run_sync},
      {"passwd", run_passwd},
      {"save-key", run_save_key},
      {"forget-key", run_forget_key},
      {"recover", run_recover},
  };
  return table;
}

}  // namespace

void run_cli(core::env::Env& env, const core::env::NodeLayout& layout, const CommandLine& cl,
             std::ostream& out, std::ostream& err) {
  const std::string api_base =
      resolve_api_base(cl.api_given ? std::optional<std::string>(cl.api) : std::nullopt, layout);
  std::string token = read_api_token(layout);
  // Taken before the token is wiped, since both the header and the later choice of 401 message
  // depend on it.
  const bool have_token = !token.empty();
  HttpClient::Options options;
  if (have_token) {
    std::string value = "Bearer " + token;
    core::secure_zero(token);
    if (!is_valid_header_value(value)) {
      // Wiped before the throw, as the header value holds the token too.
      core::secure_zero(value);
      throw core::Error("Building Authorization header");
    }
    options.default_headers.emplace_back("Authorization", std::move(value));
  }
  HttpClient api = core::with_context("Building HTTP client", [&] {
    return HttpClient(std::move(options));
  });
  CommandContext ctx{cl, api, api_base, api_port_from_url(api_base), out, err, layout, env};
  try {
    run_command(ctx);
  } catch (...) {
    // A refused token most often means the token of another node was read
    // (MORVANE_ROOT unset or different): say which file and what names the node.
    if (api.last_status() != 401) throw;
    // Reached only if the last answer was 401: with a token sent it was refused, without one it is
    // missing.
    const std::string file = api_token_path(layout).string();
    core::throw_context(i18n::translate(have_token ? "api_token_refused" : "api_token_missing", {file}));
  }
}

void run_command(CommandContext& ctx) {
  const auto& table = dispatch_table();
  const auto it = table.find(ctx.args.name());
  if (it == table.end()) throw std::logic_error("no command function for " + ctx.args.name());
  it->second(ctx);
}

int run_main(core::env::Env& env, const core::env::NodeLayout& layout, const std::vector<std::string>& args,
             std::ostream& out, std::ostream& err) {
  auto tree = build_cli();
  auto parsed = parse_command_line(*tree, args, out, err);
  // An int means parsing already settled the outcome, so no token is read.
  if (const int* status = std::get_if<int>(&parsed)) return *status;
  try {
    run_cli(env, layout, std::get<CommandLine>(parsed), out, err);
    return kExitSuccess;
  } catch (const CommandCancelled&) {
    out.flush();  // the command said so itself
    // This handler must stay ahead of the catch-all, which would report a cancellation as an
    // error.
    return kExitFailure;
  } catch (...) {
    // Flushed first so the command's output comes before the report when both streams share a
    // terminal.
    out.flush();
    err << client_error_report(std::current_exception()) << std::flush;
    return kExitFailure;
  }
}

int run_main(core::env::Env& env, const std::vector<std::string>& args, std::ostream& out,
             std::ostream& err) {
  return run_main(env, core::env::NodeLayout::from_environment(), args, out, err);
}

}  // namespace morvane::cli
