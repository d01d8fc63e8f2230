// start: runs the daemon in the foreground, waits until its API answers,
// unlocks and mounts the node once, then lives as long as the daemon.
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <ostream>
#include <thread>

#include "cli/commands/commands.h"
#include "cli/commands/recovery_steps.h"
#include "cli/commands/unlock.h"
#include "cli/helpers.h"
#include "cli/node_daemon.h"
#include "cli/process.h"

namespace morvane::cli {
namespace {

using std::chrono::milliseconds;

std::string tr(std::string_view key, std::vector<std::string> args = {}) {
  return i18n::translate(key, std::move(args));
}

// The reason ends the sentence the warning goes on with.
std::string trim_sentence(std::string reason) {
  while (!reason.empty() && reason.back() == '.') reason.pop_back();
  return reason;
}

// The answer comes from this node's daemon: its peer id, once the node has
// one (the daemon settles it before its API answers).
bool answers_as_node(const HttpResponse& r, const std::string& own_peer_id) {
  if (!r.ok()) return false;
  if (own_peer_id.empty()) return true;
  const auto json = nlohmann::json::parse(r.body, nullptr, /*allow_exceptions=*/false);
  return json.is_object() && json.contains("peer_id") && json["peer_id"].is_string() &&
         json["peer_id"].get<std::string>() == own_peer_id;
}

// GET /status with the node's token; false for no token, no answer or
// another node's answer. With `known_node_only`, a node that has no peer id
// yet (whose daemon has never run) is asked nothing.
bool node_api_answers(const core::env::NodeLayout& layout, HttpClient& client,
                      const std::string& base, bool known_node_only) {
  const std::string own_peer_id = node_peer_id(layout).value_or("");
  if (known_node_only && own_peer_id.empty()) return false;
  std::string token = read_api_token(layout);
  if (token.empty()) return false;
  bool ours = false;
  try {
    ours = answers_as_node(client.get(base + "/status", {{"Authorization", "Bearer " + token}}),
                           own_peer_id);
  } catch (const std::exception&) {
    // not answering
  }
  core::secure_zero(token);
  return ours;
}

// The daemon child ended before it was ready: its status and the last lines
// it wrote to daemon.log in this run.
[[noreturn]] void report_early_exit(const core::env::NodeLayout& layout, uint64_t log_start,
                                    const ChildExit& exit, std::ostream& out, std::ostream& err) {
  const auto log_file = layout.logs_dir() / "daemon.log";
  const auto lines = tail_lines(log_file, log_start, 10);
  out.flush();
  if (!lines.empty()) {
    err << tr("log_tail", {log_file.string()}) << '\n';
    for (const auto& line : lines) err << "    " << line << '\n';
    err << std::flush;
  }
  throw core::Error(tr("start_exited", {exit_status_text(exit)}));
}

// Polls GET /status until this node's daemon answers, and notices at once
// when the child ends meanwhile. The token is read anew each time: the
// daemon writes it while it starts.
bool wait_until_ready(const core::env::NodeLayout& layout, HttpClient& client,
                      const std::string& base, pid_t pid, uint64_t log_start,
                      const StartTiming& timing, std::ostream& out, std::ostream& err) {
  const core::NodeDaemon child(pid, core::open_process_fd(pid));
  for (int n = 1; n <= timing.attempts; ++n) {
    child.wait_exit(timing.interval);
    if (const auto ended = poll_child(pid)) report_early_exit(layout, log_start, *ended, out, err);
    if (node_api_answers(layout, client, base, /*known_node_only=*/false)) return true;
    if (n % 10 == 0) out << tr("start_waiting", {std::to_string(n)}) << '\n' << std::flush;
  }
  return false;
}

// Unlocks the node with the passphrase, hands the daemon its data key and
// starts the mount program. Throws on any failure; the caller only warns.
void mount_step(core::env::Env& env, const core::env::NodeLayout& layout, const std::string& base,
                const StartTiming& timing, std::ostream& out) {
  std::string token = read_api_token(layout);
  struct Wipe {
    std::string& s;
    ~Wipe() { core::secure_zero(s); }
  } wipe_token{token};
  const std::string helper = find_sibling_program("mount_morvane");
  HttpClient::Options options;
  options.timeout = timing.mount_timeout;
  HttpClient client = core::with_context("Building HTTP client", [&] { return HttpClient(options); });
  const std::vector<Header> auth = {{"Authorization", "Bearer " + token}};

  const HttpResponse status =
      core::with_context("GET /status", [&] { return client.get(base + "/status", auth); });
  const nlohmann::json json = core::with_context("Parsing /status", [&] {
    return nlohmann::json::parse(status.body);
  });
  std::string mountpoint = "/mnt/morvane";
  if (json.is_object() && json.contains("mountpoint") && json["mountpoint"].is_string())
    mountpoint = json["mountpoint"].get<std::string>();
  // One mount per node, and no prompt for a key the daemon already has;
  // never one stacked on another node's mount or another filesystem.
  const MountAt at = mount_at(mountpoint, node_id(layout), kMountTable, /*node_mountpoint=*/true);
  switch (at.owner) {
    case MountOwner::Own:
      out << tr("start_already_mounted", {mountpoint}) << '\n' << std::flush;
      return;
    case MountOwner::OtherNode:
      throw core::Error(tr("mount_other_node", {mountpoint, layout.config_path().string()}));
    case MountOwner::Foreign:
      throw core::Error(tr("mount_busy", {mountpoint, at.type}));
    case MountOwner::None:
      break;
  }
  // The daemon's own mount moves files put there while the node was stopped
  // into the node's folder and says where; the mount made here refuses them.
  struct stat st {};
  if (::stat(layout.session_key_path().c_str(), &st) == 0) {
    out << tr("start_unlocks_itself", {mountpoint}) << '\n' << std::flush;
    return;
  }
  // Files put there while the node was stopped would vanish under the mount.
  refuse_hiding_files(mountpoint);
  if (::stat(mountpoint.c_str(), &st) != 0) throw core::Error(tr("start_no_mountpoint", {mountpoint}));

  const IdentityKeys id = identity_keys_from_json(json);
  // The daemon gets the data key, as from mount and session.key: data stored
  // under one key must stay readable whichever road unlocked the node.
  const Unlocked keys = unlock_data_key(
      id, {"identity.conf has no argon2_salt_hex \u2014 re-run 'morvane init' to migrate.",
           "mount_passphrase_prompt", "Reading passphrase"});
  std::string body = session_key_body(keys.data, verifier_to_send(id, keys.derived));
  HttpResponse posted;
  try {
    const std::string_view view = body;
    posted = core::with_context("POST /session/key", [&] {
      return client.send("POST", base + "/session/key",
                         {auth[0], {"Content-Type", "application/json"}}, &view);
    });
  } catch (...) {
    core::secure_zero(body);
    throw;
  }
  core::secure_zero(body);
  if (!posted.ok())
    throw core::Error(fmt::format("Failed to set session key: {}", status_text(posted.status)));

  ChildOptions child{.argv = {helper, "--mountpoint", mountpoint, "--api", base},
                     .env_add = {{"MORVANE_TOKEN", token}, {"MORVANE_SESSION_READY", "1"}}};
  const pid_t pid = core::with_context(context_spawning(helper), [&] { return spawn_child(env, child); });
  for (auto& [name, value] : child.env_add) core::secure_zero(value);
  std::this_thread::sleep_for(timing.mount_settle);
  std::optional<ChildExit> ended;
  try {
    ended = poll_child(pid);
  } catch (const std::system_error& e) {
    throw core::Error(tr("start_mount_err", {e.code().message()}));
  }
  if (ended && !ended->success()) throw core::Error(tr("start_mount_exit", {exit_code_text(*ended)}));
  out << tr("start_mounted", {mountpoint, std::to_string(pid)}) << '\n' << std::flush;
}

}  // namespace

void run_start_with(core::env::Env& env, const core::env::NodeLayout& layout, const std::string& p2p,
                    const std::string& api_addr, const StartTiming& timing,
                    std::ostream& out, std::ostream& err) {
  const std::string base = "http://" + api_addr;
  HttpClient::Options options;
  options.timeout = timing.request_timeout;
  HttpClient client = core::with_context("Building HTTP client", [&] { return HttpClient(options); });
  // A second daemon of the node would only fail to bind, and its API answer
  // would read as this start's readiness.
  if (const auto running = find_own_daemon(layout))
    throw core::Error(tr("start_already_running", {std::to_string(running->pid())}));
  if (node_api_answers(layout, client, base, /*known_node_only=*/true))
    throw core::Error(tr("start_already_answering", {api_addr}));

  // A mount left by a daemon that was killed would keep the new daemon from
  // mounting the node, and answers nothing but errors.
  if (const auto dead = clear_dead_mount(env, layout)) {
    try {
      report_dead_mount(*dead, out);
    } catch (const std::exception& e) {
      out.flush();
      err << tr("start_mount_warning", {trim_sentence(e.what())}) << '\n' << std::flush;
    }
  }

  const std::string daemon = find_sibling_program("morvane-daemon");
  out << tr("start_starting") << '\n'
      << tr("start_p2p", {p2p}) << '\n'
      << tr("start_api", {api_addr}) << '\n'
      << std::flush;
  const uint64_t log_start = file_size_or_zero(layout.logs_dir() / "daemon.log");
  const pid_t pid = core::with_context(context_spawning(daemon), [&] {
    return spawn_child(env, ChildOptions{.argv = {daemon, "--listen", p2p, "--api", api_addr}});
  });
  out << tr("start_pid", {std::to_string(pid)}) << '\n' << std::flush;

  bool ready = false;
  try {
    ready = wait_until_ready(layout, client, base, pid, log_start, timing, out, err);
  } catch (const core::Error&) {
    throw;  // the child has ended and been reaped
  } catch (...) {
    ::kill(pid, SIGKILL);
    throw;
  }
  if (!ready) {
    ::kill(pid, SIGKILL);
    throw core::Error(tr("start_timeout"));
  }
  out << tr("start_ready") << '\n' << std::flush;

  try {
    mount_step(env, layout, base, timing, out);
  } catch (const std::exception& e) {
    out.flush();
    err << tr("start_mount_warning", {trim_sentence(e.what())}) << '\n' << std::flush;
  }

  const ChildExit exit = core::with_context("Waiting for daemon", [&] { return wait_child(pid); });
  if (!exit.success()) throw core::Error(tr("start_exited", {exit_status_text(exit)}));
}

void run_start(CommandContext& ctx) {
  // Unless told otherwise, the daemon listens where the node's config (or the
  // environment) says, which is where every other command looks for it.
  const std::optional<std::string> root_api =
      ctx.args.api_given ? std::optional<std::string>(ctx.args.api) : std::nullopt;
  run_start_with(ctx.env, ctx.layout, resolve_p2p_listen(ctx.args.given("p2p"), ctx.layout),
                 resolve_api_listen(ctx.args.given("api_addr"), root_api, ctx.layout),
                 StartTiming{}, ctx.out, ctx.err);
}

}  // namespace morvane::cli
