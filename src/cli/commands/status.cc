// status and status sync: the node's state and the health of its files.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <ostream>

#include "cli/commands/commands.h"
#include "cli/helpers.h"
#include "cli/node_daemon.h"
#include "cli/quota_size.h"
#include "cli/term_style.h"
#include "core/api/records.h"
#include "core/env/clock.h"

namespace morvane::cli {
namespace {

constexpr Style kBold{Colour::Default, true};
constexpr Style kBoldCyan{Colour::Cyan, true};
// Files named in the report of status sync; the rest are counted.
constexpr size_t kListedFiles = 10;

std::string tr(std::string_view key, std::vector<std::string> args = {}) {
  return i18n::translate(key, std::move(args));
}

std::string rule() { return repeat_text("\u2550", 60); }

template <class T>
T fetch(CommandContext& ctx, std::string_view route, std::string_view parse_context) {
  const HttpResponse r = call_daemon(tr("daemon_not_responding"), [&] { return ctx.api.get(ctx.url(route)); });
  return core::with_context(parse_context, [&] { return core::api::parse_json_value<T>(r.body); });
}

// Whether the node can seal and open files, and how to make it: a node
// without its key looks well until an upload fails. Older daemons do not
// say, and get no line.
std::string key_line(const core::api::NodeStatus& s) {
  if (!s.session_key_loaded) return "";
  const std::string state = !*s.session_key_loaded         ? paint(tr("status_key_missing"), kYellow)
                            : s.session_key_until_stored.value_or(false) ? paint(tr("status_key_until_stored"), kGreen)
                                                                          : paint(tr("status_key_loaded"), kGreen);
  return tr("status_key", {state}) + "\n";
}

// What losing this machine would cost, and what helps; nothing when nothing
// would be lost or the daemon does not say.
void print_machine_loss(const core::api::CheckReport& r, std::ostream& out) {
  const uint64_t lost = r.machine_loss_files;
  if (lost == 0) return;
  const uint64_t machines = r.peer_machines;
  const uint64_t needed = r.machines_needed;
  // Files whose shards the daemon is placing again need nothing from the
  // owner; only the others ask for a push.
  const uint64_t placing = std::min(lost, r.placing_again_files);
  std::string hint = machines == 0     ? tr("check_hint_no_peer_machines")
                     : machines < needed ? tr("check_hint_few_peer_machines",
                                              {std::to_string(machines), std::to_string(needed)})
                     : placing > 0       ? tr("check_hint_placing_again", {std::to_string(placing)})
                                         : tr("check_hint_push_again");
  if (machines >= needed && machines > 0 && placing > 0 && placing < lost)
    hint += "\n  " + tr("check_hint_push_again");
  out << "  " << paint(tr("check_machine_loss", {std::to_string(lost)}), kYellow) << '\n'
      << "  " << hint << '\n';
}

// The one piece of the report that says how a file stands.
std::string file_state(const core::api::FileCheckResult& f) {
  namespace why = core::unrecoverable;
  if (f.reason == why::kQueued) return paint(tr("check_status_queued"), kDimmed);
  if (f.reason == why::kThisMachine) return paint(tr("check_status_this_machine"), kYellow);
  if (f.reason == why::kManifest) return paint(tr("check_status_manifest"), kYellow);
  if (!f.reason.empty() && f.reason != why::kShardsMissing) return f.reason;  // a later daemon's reason
  return f.total_chunks > 0
             ? paint(tr("check_status_partial", {std::to_string(f.healthy_chunks), std::to_string(f.total_chunks)}),
                     kRed)
             : paint(tr("check_status_distributing"), kDimmed);
}

std::string reason_text(std::string_view reason) {
  namespace why = core::unrecoverable;
  if (reason == why::kQueued) return tr("check_reason_queued");
  if (reason == why::kShardsMissing) return tr("check_reason_shards_missing");
  if (reason == why::kThisMachine) return tr("check_reason_this_machine");
  if (reason == why::kManifest) return tr("check_reason_manifest");
  return std::string(reason);
}

// The files not recoverable: how many for each reason, then the first few
// by name, never one line per file of a large store.
void print_at_risk(const core::api::CheckReport& r, std::ostream& out) {
  out << "  " << paint(tr("check_at_risk"), kYellow) << '\n';
  for (const auto& c : r.unrecoverable)
    out << tr("check_reason_count", {std::to_string(c.files), reason_text(c.reason)}) << '\n';
  std::vector<const core::api::FileCheckResult*> shown;
  for (const auto& f : r.files) {
    if (f.recoverable) continue;
    if (shown.size() == kListedFiles) break;
    shown.push_back(&f);
  }
  size_t width = 20;
  for (const auto* f : shown) width = std::max(width, f->virtual_path.size());
  out << "  " << pad_right(tr("check_col_file"), width) << "  " << pad_left(tr("check_col_size"), 7) << "  "
      << pad_left(tr("check_col_chunks"), 10) << "  " << tr("check_col_status") << '\n'
      << "  " << repeat_text("\u2500", width + 32) << '\n';
  for (const auto* f : shown) {
    out << "  " << pad_right(f->virtual_path, width) << "  " << pad_left(format_size(f->size_bytes), 7) << "  "
        << pad_left(std::to_string(f->healthy_chunks), 5) << '/' << pad_right(std::to_string(f->total_chunks), 4)
        << "  " << file_state(*f) << '\n';
  }
  const uint64_t unrecoverable = r.total_files >= r.recoverable_files ? r.total_files - r.recoverable_files : 0;
  if (unrecoverable > shown.size()) out << tr("check_more", {std::to_string(unrecoverable - shown.size())}) << '\n';
}

// Files that can no longer be rebuilt: where their missing shards were, what
// they keep waiting, and what helps. Nothing from older daemons.
void print_lost_files(const core::api::CheckReport& r, std::ostream& out) {
  if (r.lost_files.empty()) return;
  uint64_t lost = r.lost_files.size();
  for (const auto& c : r.unrecoverable)
    if (c.reason == core::unrecoverable::kShardsMissing) lost = std::max(lost, c.files);
  out << "  " << paint(tr("check_lost", {std::to_string(lost)}), kRed) << '\n';
  for (const auto& f : r.lost_files) {
    std::string where;
    for (const auto& h : f.holders) {
      if (!where.empty()) where += "; ";
      where += h.holder.empty() ? tr("check_lost_unrecorded", {std::to_string(h.shards)})
                                : tr("check_lost_at", {std::to_string(h.shards), h.holder});
    }
    out << tr("check_lost_file", {f.virtual_path, where}) << '\n';
  }
  if (lost > r.lost_files.size()) out << tr("check_more", {std::to_string(lost - r.lost_files.size())}) << '\n';
  if (r.lost_files_hold_removals) out << "  " << paint(tr("check_lost_holds"), kYellow) << '\n';
  out << "  " << tr("check_lost_hint") << '\n';
}

// What waits in staging for its upload, and what keeps it from being
// stored when the daemon names a cause; nothing when nothing waits.
std::string staging_line(const core::api::NodeStatus& s) {
  if (s.staging_files == 0) return "";
  std::string lines = tr("status_staging", {std::to_string(s.staging_files), format_size(s.staging_bytes)}) + "\n";
  if (s.staging_blocked) lines += paint(tr("status_staging_blocked", {*s.staging_blocked}), kRed) + "\n";
  return lines;
}

// Copies whose removal waits for the peers' copies of the manifest; none
// (or an older daemon), no line.
std::string pending_removals_line(uint64_t copies, uint64_t bytes) {
  if (copies == 0) return "";
  return tr("status_pending_removals", {std::to_string(copies), format_size(bytes)}) + "\n";
}

// What the node's folder takes on disk and the chunk cache against its
// bound; older daemons do not say, and get no line.
std::string space_line(const core::api::NodeStatus& s) {
  if (s.disk_bytes == 0 && s.cache_limit_bytes == 0) return "";
  return tr("status_space", {format_quota_size(s.disk_bytes), format_quota_size(s.cache_bytes),
                             format_quota_size(s.cache_limit_bytes)}) +
         "\n";
}

// The disk holding the node's files, when it is full or nearly so: files
// written to the mount are then refused. Nothing from older daemons.
std::string disk_full_line(const core::api::NodeStatus& s) {
  if (!s.disk_free_bytes || !s.disk_size_bytes) return "";
  constexpr uint64_t kGiB = uint64_t{1} << 30;
  if (*s.disk_free_bytes >= std::min(*s.disk_size_bytes / 20, kGiB)) return "";
  return paint(tr("status_disk_full", {format_quota_size(*s.disk_free_bytes), format_quota_size(*s.disk_size_bytes)}),
               kRed) +
         "\n";
}

// Files found in the mount point that a mount would have hidden, kept in
// the node's folder; no line when there are none (or an older daemon).
std::string set_aside_line(const core::api::NodeStatus& s) {
  if (s.set_aside_dir.empty()) return "";
  return paint(tr("status_set_aside", {s.set_aside_dir}), kYellow) + "\n";
}

// Why the manifest's latest copy did not reach a peer, one line each; in
// red where the peer has no room for it, since no change reaches that peer
// until it has.
std::string manifest_miss_lines(const core::api::NodeStatus& s) {
  std::string lines;
  for (const auto& m : s.manifest_misses) {
    lines += m.no_room ? paint(tr("status_manifest_no_room", {m.peer, m.reason}), kRed)
                       : paint(tr("status_manifest_miss", {m.peer, m.reason}), kYellow);
    lines += "\n";
  }
  return lines;
}

// What keeps the peers' copies of the manifest from being what this machine
// holds, besides the peers the newest copy has not reached.
std::string manifest_waits(const core::api::ManifestReach& m) {
  std::vector<std::string> waits;
  if (m.unsent) waits.push_back(tr("manifest_wait_change"));
  if (m.held > 0) waits.push_back(tr("manifest_wait_held", {std::to_string(m.held)}));
  if (m.queued > 0) waits.push_back(tr("manifest_wait_queued", {std::to_string(m.queued)}));
  if (waits.empty()) return "";
  std::string joined = waits.front();
  for (size_t i = 1; i < waits.size(); ++i) joined += ", " + waits[i];
  return "; " + tr("manifest_waits", {joined});
}

// After a restore: each peer keeping a newer copy of the manifest, with the
// command that recovers from it.
std::string newer_copy_lines(const core::api::NodeStatus& s, int64_t now_unix) {
  std::string lines;
  for (const auto& c : s.newer_copies)
    lines += paint(tr("status_newer_copy", {c.peer, format_age(now_unix - c.created_at), c.peer}), kYellow) + "\n";
  return lines;
}

}  // namespace

std::string manifest_reach_text(const core::api::ManifestReach& m, int64_t now_unix) {
  const std::string reached = std::to_string(m.peers_reached), total = std::to_string(m.peers_total);
  if (m.last_reached_at == 0) {
    if (m.files == 0) return paint(tr("manifest_reach_empty"), kDimmed);
    return paint(tr("manifest_reach_none"), kRed);
  }
  const std::string age = format_age(now_unix - m.last_reached_at);
  // Green only when losing this machine would lose no change and no
  // version: every peer holds a copy with all of them.
  if (!m.pending && m.peers_total > 0 && m.peers_reached == m.peers_total)
    return paint(tr("manifest_reach_all", {reached, total, age}), kGreen);
  return paint(tr("manifest_reach_some", {reached, total, age}) + manifest_waits(m), kYellow);
}

// Where the node listens: two nodes of one machine differ here. Older
// daemons do not say, and get no lines.
std::string address_lines(const core::api::NodeStatus& s) {
  std::string lines;
  if (!s.p2p_addr.empty()) lines += tr("status_p2p", {s.p2p_addr}) + "\n";
  if (!s.api_addr.empty()) lines += tr("status_api", {s.api_addr}) + "\n";
  return lines;
}

void print_status(const core::api::NodeStatus& s, std::ostream& out, int64_t now_unix) {
  const std::string mounted = s.mounted ? paint(tr("status_mounted"), kGreen)
                                        : paint(tr("status_not_mounted"), kDimmed);
  // The figures of `quota show`: hosted for peers against the contributed
  // space, and the owner's own shards beside it.
  const uint64_t available = s.quota_used > s.quota_total ? 0 : s.quota_total - s.quota_used;
  out << rule() << '\n'
      << "  " << paint("morvane", kBoldCyan) << " v" << s.version << '\n'
      << rule() << '\n'
      << tr("status_peer_id", {paint(head_bytes(s.peer_id, 32), kYellow)}) << '\n'
      << address_lines(s)
      << tr("status_peers", {std::to_string(s.peers_count)}) << '\n'
      << tr("status_quota", {format_quota_size(s.quota_used), format_quota_size(s.quota_total),
                             format_quota_size(available)})
      << '\n'
      << tr("status_own", {format_quota_size(s.quota_own)}) << '\n'
      << space_line(s)
      << disk_full_line(s)
      << staging_line(s)
      << pending_removals_line(s.pending_removals, s.pending_removal_bytes)
      << key_line(s)
      << tr("status_uptime", {std::to_string(s.uptime_secs)}) << '\n'
      << tr("status_mount", {s.mountpoint, mounted}) << '\n'
      << set_aside_line(s)
      << (s.manifest ? tr("status_manifest", {manifest_reach_text(*s.manifest, now_unix)}) + "\n" : "")
      << manifest_miss_lines(s)
      << newer_copy_lines(s, now_unix)
      << rule() << '\n'
      << std::flush;
}

std::string sync_bar(double pct) {
  constexpr size_t kCells = 40;
  const double cells = std::round(pct / 100.0 * kCells);  // halves away from zero
  const size_t filled = std::isnan(cells) || cells < 0 ? 0 : static_cast<size_t>(std::min(cells, 1e6));
  const size_t empty = filled > kCells ? 0 : kCells - filled;
  const Style style = pct >= 100 ? kGreen : pct >= 80 ? kYellow : kRed;  // NaN: red
  return paint(repeat_text("\u2588", filled) + repeat_text("\u2591", empty), style);
}

void print_check_report(const core::api::CheckReport& r, std::ostream& out, int64_t now_unix) {
  const std::string pct = fmt::format("{:.1f}", r.sync_pct);
  out << rule() << '\n'
      << "  " << paint(tr("check_header"), kBold) << '\n'
      << rule() << '\n'
      << "  [" << sync_bar(r.sync_pct) << "] " << pct << "%\n"
      << '\n'
      << tr("check_total_files", {std::to_string(r.recoverable_files), std::to_string(r.total_files)}) << '\n'
      << tr("check_data", {format_size(r.recoverable_bytes), format_size(r.total_bytes), pct}) << '\n';
  if (r.manifest) out << tr("check_manifest", {manifest_reach_text(*r.manifest, now_unix)}) << '\n';
  out << '\n';
  // All clear only when every file also outlives this machine; otherwise
  // the counts below say what is not.
  if (r.total_files == 0) {
    out << "  " << paint(tr("check_no_files"), kDimmed) << '\n';
  } else if (r.recoverable_files == r.total_files) {
    if (r.machine_loss_files == 0) out << "  " << paint(tr("check_all_ok"), kGreen) << '\n';
  } else {
    print_at_risk(r, out);
  }
  print_lost_files(r, out);
  print_machine_loss(r, out);
  out << rule() << '\n' << std::flush;
}

void run_status(CommandContext& ctx) {
  auto s = fetch<core::api::NodeStatus>(ctx, "/status", tr("ctx_parsing_status"));
  // The daemon sees any mount there; only the node's own counts.
  s.mounted = s.mounted && own_mount_present(s.mountpoint, s.peer_id, kMountTable, /*node_mountpoint=*/true);
  print_status(s, ctx.out, core::env::unix_seconds(ctx.env));
}

void run_status_sync(CommandContext& ctx) {
  // The daemon lists the first files needing attention; the counts cover all.
  const std::string route = "/files/check?limit=" + std::to_string(kListedFiles);
  print_check_report(fetch<core::api::CheckReport>(ctx, route, "Parsing check response"), ctx.out,
                     core::env::unix_seconds(ctx.env));
}

}  // namespace morvane::cli
