// What every command receives, and the commands themselves. Each command is
// one function here; dispatch (app.cc) maps the command's name to it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "cli/command_tree.h"
#include "cli/http_client.h"
#include "cli/process.h"
#include "core/api/records.h"
#include "core/env/env.h"
#include "core/env/layout.h"
#include "core/result.h"

namespace morvane::cli {

struct CommandContext {
  const CommandLine& args;
  // The API client (bearer token as default header, 300 s per request).
  HttpClient& api;
  // The --api value without trailing '/'; routes are appended to it.
  std::string api_base;
  // The port of the API base (7475 when it has none).
  uint16_t api_port;
  std::ostream& out;
  std::ostream& err;
  // Where the node keeps its files (MORVANE_ROOT, read once at start).
  const core::env::NodeLayout& layout;
  // The operating system seam for the files the client writes.
  core::env::Env& env;
  // Answers to confirmation questions.
  std::istream& in = std::cin;

  std::string url(std::string_view route) const { return api_base + std::string(route); }
};

using CommandFn = void (*)(CommandContext&);

// Prints the identity string of identity.conf.
void run_id(CommandContext& ctx);
// Prints the root help on standard output.
void run_help(CommandContext& ctx);
// Restores a node's manifest from a backup directory or from a peer.
void run_recover(CommandContext& ctx);
// Makes this machine a node (a new identity or a restored one).
void run_init(CommandContext& ctx);

// status and status sync, and their reports.
void run_status(CommandContext& ctx);
void run_status_sync(CommandContext& ctx);
// `now_unix` dates the manifest's last copy to a peer.
void print_status(const core::api::NodeStatus& status, std::ostream& out, int64_t now_unix = 0);
void print_check_report(const core::api::CheckReport& report, std::ostream& out, int64_t now_unix = 0);
// Where the manifest's copies stand, coloured by how safe that is.
std::string manifest_reach_text(const core::api::ManifestReach& reach, int64_t now_unix);
// The 40-cell bar of a synchronised share in percent, coloured by the share.
std::string sync_bar(double pct);

// start: the daemon in the foreground, unlocked and mounted once it answers.
// Every wait has its default here; tests shorten them.
struct StartTiming {
  int attempts = 60;
  std::chrono::milliseconds interval{1000};
  std::chrono::milliseconds request_timeout{2000};
  std::chrono::milliseconds mount_timeout{5000};
  std::chrono::milliseconds mount_settle{800};
};
void run_start(CommandContext& ctx);
void run_start_with(core::env::Env& env, const core::env::NodeLayout& layout, const std::string& p2p,
                    const std::string& api_addr, const StartTiming& timing,
                    std::ostream& out, std::ostream& err);

// What the mount table says of a mount point.
struct MountState {
  enum class Kind { NotMounted, OwnFuse, Busy };
  Kind kind = Kind::NotMounted;
  std::string type;  // the filesystem type of the matching line
};
// The first line of the table whose second field is the mount point decides;
// an unreadable table means not mounted.
MountState mount_state(std::string_view mountpoint,
                       const std::filesystem::path& table = "/proc/mounts");

struct MountTiming {
  std::chrono::milliseconds settle{600};  // before looking whether the mount program ended
};
void run_mount(CommandContext& ctx);
void run_mount_with(CommandContext& ctx, const MountTiming& timing);
void run_umount(CommandContext& ctx);
void run_stop(CommandContext& ctx);
// stop, waiting at most `wait` for the daemon to exit.
void run_stop_with(CommandContext& ctx, std::chrono::milliseconds wait);
// The "mountpoint" and "peer_id" strings of a JSON status body, if it has them.
std::optional<std::string> mountpoint_member(const std::string& body);
std::optional<std::string> peer_id_member(const std::string& body);

// passwd, save-key and forget-key.
void run_passwd(CommandContext& ctx);
void run_passwd_with(core::env::Env& env, const core::env::NodeLayout& layout,
                     const std::string& api_base, std::ostream& out);
void run_save_key(CommandContext& ctx);
void run_forget_key(CommandContext& ctx);

// peers list, add and remove; peers scan.
void run_peers(CommandContext& ctx);
void run_peers_scan(CommandContext& ctx);
// POST /peers/add for the address; throws HttpError when no answer came.
HttpResponse post_add_peer(CommandContext& ctx, const std::string& addr);
// Whether a TCP connection to the literal IP address "host:port" opens
// within 800 ms; a name is not looked up and counts as offline.
bool probe_peer_addr(const std::string& addr);
// File commands.
void run_push(CommandContext& ctx);
void run_pull(CommandContext& ctx);
void run_ls(CommandContext& ctx);
void run_rm(CommandContext& ctx);
void run_sync(CommandContext& ctx);
// quota show and quota resize.
void run_quota(CommandContext& ctx);

}  // namespace morvane::cli
