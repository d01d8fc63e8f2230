// start: runs the daemon in the foreground, waits until its API answers,
// unlocks and mounts the node once, then lives as long as the daemon.
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <ostream>
#include <thread>

#include "cli/commands/commands.h"
#include "cli/commands/unlock.h"
#include "cli/helpers.h"
#include "cli/process.h"

namespace morvane::cli {
namespace {

using std::chrono::milliseconds;

std::string tr(std::string_view key, std::vector<std::string> args = {}) {
  return i18n::translate(key, std::move(args));
}

// Polls GET /status until a 2xx answer. The token is read anew each time: the
// daemon writes it while it starts.
bool wait_until_ready(const core::env::NodeLayout& layout, HttpClient& client,
                      const std::string& base, const StartTiming& timing, std::ostream& out) {
  for (int n = 1; n <= timing.attempts; ++n) {
    std::this_thread::sleep_for(timing.interval);
    std::string token = read_api_token(layout);
    if (!token.empty()) {
      try {
        const bool ready = client.get(base + "/status", {{"Authorization", "Bearer " + token}}).ok();
        core::secure_zero(token);
        if (ready) return true;
      } catch (const std::exception&) {
        core::secure_zero(token);  // not up yet
      }
    }
    if (n % 10 == 0) out << tr("start_waiting", {std::to_string(n)}) << '\n' << std::flush;
  }
  return false;
}

// Unlocks the node with the passphrase, hands the daemon its data key and
// starts the mount program. Throws on any failure; the caller only warns.
void mount_step(const core::env::NodeLayout& layout, const std::string& base,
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
  struct stat st {};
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

  ChildOptions child{.argv = {helper, "--mountpoint", mountpoint},
                     .env_add = {{"MORVANE_TOKEN", token}, {"MORVANE_SESSION_READY", "1"}}};
  const pid_t pid = core::with_context(context_spawning(helper), [&] { return spawn_child(child); });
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

void run_start_with(const core::env::NodeLayout& layout, const std::string& p2p,
                    const std::string& api_addr, const StartTiming& timing,
                    std::ostream& out, std::ostream& err) {
  const std::string daemon = find_sibling_program("morvane-daemon");
  out << tr("start_starting") << '\n'
      << tr("start_p2p", {p2p}) << '\n'
      << tr("start_api", {api_addr}) << '\n'
      << std::flush;
  const pid_t pid = core::with_context(context_spawning(daemon), [&] {
    return spawn_child(ChildOptions{.argv = {daemon, "--listen", p2p, "--api", api_addr}});
  });
  out << tr("start_pid", {std::to_string(pid)}) << '\n' << std::flush;
  const std::string base = "http://" + api_addr;

  bool ready = false;
  try {
    HttpClient::Options options;
    options.timeout = timing.request_timeout;
    HttpClient client = core::with_context("Building HTTP client", [&] { return HttpClient(options); });
    ready = wait_until_ready(layout, client, base, timing, out);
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
    mount_step(layout, base, timing, out);
  } catch (const std::exception& e) {
    out.flush();
    err << tr("start_mount_warning", {e.what()}) << '\n' << std::flush;
  }

  const ChildExit exit = core::with_context("Waiting for daemon", [&] { return wait_child(pid); });
  if (!exit.success()) throw core::Error(tr("start_exited", {exit_status_text(exit)}));
}

void run_start(CommandContext& ctx) {
  run_start_with(ctx.layout, ctx.args.value("p2p").value_or("0.0.0.0:7474"),
                 ctx.args.value("api_addr").value_or("127.0.0.1:7475"), StartTiming{}, ctx.out,
                 ctx.err);
}

}  // namespace morvane::cli
