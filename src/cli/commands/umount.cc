// umount: unmounts the node's filesystem, with or without its daemon.
#include <nlohmann/json.hpp>

#include <signal.h>
#include <unistd.h>

#include <csignal>
#include <ostream>

#include "cli/commands/commands.h"
#include "cli/commands/queue_wait.h"
#include "cli/helpers.h"
#include "cli/node_daemon.h"
#include "cli/process.h"

namespace morvane::cli {

namespace {

// A string member of a JSON object text; nothing for anything else.
std::optional<std::string> string_member(const std::string& body, const char* key) {
  const auto json = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (json.is_object() && json.contains(key) && json[key].is_string()) return json[key].get<std::string>();
  return std::nullopt;
}

volatile std::sig_atomic_t g_stop_waiting = 0;

extern "C" void stop_waiting(int) { g_stop_waiting = 1; }

// Ctrl+C ends the wait, not the command: the unmount is done.
void wait_after_unmount(CommandContext& ctx, const std::optional<std::string>& own_id) {
  g_stop_waiting = 0;
  struct sigaction on_interrupt {}, before {};
  on_interrupt.sa_handler = stop_waiting;
  sigemptyset(&on_interrupt.sa_mask);
  const bool handled = ::sigaction(SIGINT, &on_interrupt, &before) == 0;
  QueueWaitOptions options;
  options.stop = &g_stop_waiting;
  options.terminal = ::isatty(STDOUT_FILENO) == 1;
  wait_for_queued_uploads(ctx.api, ctx.url("/status"), own_id, ctx.out, options);
  if (handled) ::sigaction(SIGINT, &before, nullptr);
}

}  // namespace

std::optional<std::string> mountpoint_member(const std::string& body) {
  return string_member(body, "mountpoint");
}

std::optional<std::string> peer_id_member(const std::string& body) { return string_member(body, "peer_id"); }

void run_umount(CommandContext& ctx) {
  const auto own_id = node_id(ctx.layout);
  std::string mountpoint;
  bool configured_one = true;  // an unnamed mount of an earlier build there is the node's
  if (auto given = ctx.args.value("mountpoint")) {
    mountpoint = *given;
    configured_one = is_node_mountpoint(mountpoint, ctx.layout);
  } else if (const auto configured = node_mountpoint(ctx.layout)) {
    // The node's own mount point, as its daemon reports it when that daemon
    // answers, else as its config names it: a daemon is not needed.
    mountpoint = *configured;
    try {
      const HttpResponse r = ctx.api.get(ctx.url("/status"));
      if (r.ok() && own_id && peer_id_member(r.body) == own_id)
        mountpoint = mountpoint_member(r.body).value_or(*configured);
    } catch (const std::exception&) {
      // no daemon
    }
  } else {
    const HttpResponse r = core::with_context(i18n::translate("umount_querying_err"), [&] {
      return ctx.api.get(ctx.url("/status"));
    });
    if (!r.ok()) throw core::Error(i18n::translate("umount_not_responding"));
    const auto json = nlohmann::json::parse(r.body);  // a parse error is reported as it is
    mountpoint = json.is_object() && json.contains("mountpoint") && json["mountpoint"].is_string()
                     ? json["mountpoint"].get<std::string>()
                     : "/mnt/morvane";
  }
  // Only this node's mount is unmounted; nothing is run when there is none.
  const MountAt at = mount_at(mountpoint, own_id, kMountTable, configured_one);
  switch (at.owner) {
    case MountOwner::None:
      ctx.out << i18n::translate("umount_not_mounted", {mountpoint}) << '\n' << std::flush;
      return;
    case MountOwner::OtherNode:
      throw core::Error(i18n::translate("mount_other_node", {mountpoint, ctx.layout.config_path().string()}));
    case MountOwner::Foreign:
      throw core::Error(i18n::translate("mount_busy", {mountpoint, at.type}));
    case MountOwner::Own:
      break;
  }
  const UnmountResult r = unmount_mount(ctx.env, mountpoint);
  if (r.kind != UnmountResult::Kind::Done) throw_unmount_failure(r, mountpoint);
  ctx.out << i18n::translate("umount_success", {mountpoint}) << '\n' << std::flush;
  // The mount asks its daemon to keep the key until what it queued is
  // stored; the owner sees that happen, or is told what still waits.
  wait_after_unmount(ctx, own_id);
}

}  // namespace morvane::cli
