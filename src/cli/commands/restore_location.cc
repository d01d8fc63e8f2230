#include "cli/commands/restore_location.h"

#include <algorithm>
#include <ostream>
#include <set>

#include "cli/helpers.h"
#include "cli/i18n/i18n.h"
#include "core/db/manifest.h"
#include "core/db/manifest_snapshot.h"
#include "core/db/shard_location.h"
#include "core/db/sqlite.h"
#include "core/protocol/messages.h"

namespace morvane::cli {
namespace {

std::string tr(std::string_view key, std::vector<std::string> args = {}) { return i18n::translate(key, args); }

// Whether the file opens without a key (a manifest of an older build) or
// under `key`, as a manifest with chunk and shard rows; nothing when neither.
std::optional<std::optional<std::string>> opening_key(core::env::Env& env, const std::filesystem::path& file,
                                                      const std::optional<std::string>& key) {
  for (const bool keyed : {false, true}) {
    if (keyed && !key) break;
    try {
      const std::optional<std::string_view> k = keyed ? std::optional<std::string_view>(*key) : std::nullopt;
      auto probe = core::open_manifest_read_only(env, file, k);
      probe.prepare("SELECT COUNT(*) FROM files WHERE is_dir = 0").step();
      probe.prepare("SELECT c.chunk_id, c.data_shards, s.fragment_id, s.peer_id FROM chunks c "
                    "JOIN shards s ON s.chunk_id = c.chunk_id LIMIT 1")
          .step();
      return keyed ? key : std::optional<std::string>();
    } catch (const std::exception&) {
      // not under this key: the next, else nothing
    }
  }
  return std::nullopt;
}

std::vector<std::string> holders_named(core::sqlite::Connection& c) {
  std::vector<std::string> out;
  auto q = c.prepare("SELECT DISTINCT peer_id FROM shards WHERE peer_id NOT IN ('local', 'lost') ORDER BY peer_id");
  while (q.step()) out.push_back(q.column_text(0));
  return out;
}

// The peers the node's own list holds (a recovery in place keeps it): a
// peer added after the copy was taken may keep a newer one, or shards the
// copy places elsewhere. Nothing on a new machine.
std::vector<std::string> peers_listed(core::env::Env& env, const core::env::NodeLayout& node) {
  std::vector<std::string> out;
  std::error_code ec;
  if (!std::filesystem::exists(node.quota_db_path(), ec)) return out;
  try {
    auto db = core::sqlite::Connection::open(env, node.quota_db_path(), core::sqlite::kOpenReadOnly);
    auto q = db.prepare("SELECT DISTINCT addr FROM peers ORDER BY addr");
    while (q.step()) out.push_back(q.column_text(0));
  } catch (const std::exception&) {
    out.clear();  // dropped: the peers the copy names are asked all the same
  }
  return out;
}

// The rows naming this node's store for shards its disk does not hold.
void mark_missing_local(core::env::Env& env, const core::env::NodeLayout& node, core::sqlite::Connection& c) {
  int64_t after = 0;
  for (;;) {
    const auto page = core::local_shards_after(c, after, 4096);
    if (page.fragment_ids.empty()) return;
    after = page.last_row;
    const auto& ids = page.fragment_ids;
    std::vector<std::string> missing;
    for (const auto& id : ids) {
      try {
        if (!env.stat(node.shard_path(id))) missing.push_back(id);
      } catch (const std::exception&) {
        missing.push_back(id);  // a shard that cannot even be looked at cannot be read either
      }
    }
    core::mark_local_lost(c, missing);
  }
}

}  // namespace

namespace {

// Counts what can be rebuilt from the shards whose holders answered (and
// this disk's): a file whose shards rest with a peer that did not answer is
// not counted as rebuildable, nor as lost, which is not known either.
void count_rebuildable(core::Manifest& m, RebuildCount& count) {
  const core::CheckReport recorded = m.build_check_report();
  auto& c = m.connection();
  c.exec("SAVEPOINT heard_only");
  core::CheckReport heard;
  try {
    for (const auto& [addr, why] : count.unheard) {
      auto q = c.prepare("UPDATE shards SET peer_id = 'lost' WHERE peer_id = ?1");
      q.bind(1, addr);
      q.step();
    }
    heard = m.build_check_report();
  } catch (...) {
    c.exec("ROLLBACK TO heard_only; RELEASE heard_only");
    throw;
  }
  c.exec("ROLLBACK TO heard_only; RELEASE heard_only");
  std::set<std::string, std::less<>> rebuildable;
  for (const auto& f : heard.files)
    if (f.recoverable) rebuildable.insert(f.virtual_path);
  count.files = recorded.total_files;
  count.rebuildable = heard.recoverable_files;
  for (const auto& f : recorded.files) {
    if (rebuildable.contains(f.virtual_path)) continue;
    if (f.recoverable) {
      ++count.unconfirmed_files;
      continue;
    }
    ++count.lost_files;
    if (count.lost_paths.size() < kListedLostFiles) count.lost_paths.push_back(f.virtual_path);
  }
}

// Whether a peer's snapshot is newer than the restored one (`restored`:
// the restored copy's own record). A snapshot without a generation came
// from a single message, older than any numbered one.
bool newer_than(const HeldSnapshot& held, const std::optional<core::SnapshotInfo>& restored) {
  if (held.generation == 0) return false;
  if (!restored) return true;
  return held.generation > restored->generation ||
         (held.generation == restored->generation && held.created_at > restored->created_at);
}

RebuildCount locate_in(core::env::Env& env, const core::env::NodeLayout& node, core::Manifest& m,
                       std::string_view owner_peer_id, std::string_view via_peer, const HeldShardsLister& list,
                       const HeldSnapshotAsker& ask) {
  auto& c = m.connection();
  core::set_location_phase(c, core::LocationPhase::Unlocated);
  mark_missing_local(env, node, c);
  core::begin_locating(c);

  std::vector<std::string> peers = holders_named(c);
  if (!via_peer.empty() && std::find(peers.begin(), peers.end(), via_peer) == peers.end())
    peers.emplace_back(via_peer);
  for (auto& addr : peers_listed(env, node))
    if (std::find(peers.begin(), peers.end(), addr) == peers.end()) peers.push_back(std::move(addr));
  uint64_t rows = 0;
  {
    auto q = c.prepare("SELECT COUNT(*) FROM shards");
    if (q.step()) rows = q.column_count(0);
  }
  const uint64_t max_pages = 2 * (rows / core::kHeldShardsPage) + 8;

  RebuildCount count;
  const auto restored = core::read_snapshot_info(c);
  for (const auto& addr : peers) {
    try {
      if (auto held = ask(addr, owner_peer_id); held && newer_than(*held, restored))
        count.newer.emplace_back(addr, *held);
    } catch (const FetchError& e) {
      if (e.kind() == FetchError::Kind::Unreachable) {
        count.unheard.emplace_back(addr, e.what());  // not asked again for its shards
        continue;
      }
      // otherwise dropped: the shard list below still says what it holds
    }
    core::begin_heard(c, addr);
    uint64_t kept = 0;
    try {
      const bool known =
          list(addr, owner_peer_id, [&](std::vector<std::string>&& ids) { kept += core::add_heard(c, ids); }, max_pages);
      if (!known) {
        count.unheard.emplace_back(addr, tr("recover_peer_too_old"));
        continue;
      }
    } catch (const std::exception& e) {
      count.unheard.emplace_back(addr, e.what());
      continue;
    }
    const auto applied = core::apply_heard(c, addr, "", kept);
    count.heard.emplace_back(addr, applied.listed);
  }
  // The daemon asks its own peers again before it prunes anything.
  core::set_location_phase(c, core::LocationPhase::Unlocated);

  count_rebuildable(m, count);
  return count;
}

}  // namespace

std::optional<RebuildCount> locate_restored_manifest(core::env::Env& env, const core::env::NodeLayout& node,
                                                     const std::filesystem::path& manifest,
                                                     const std::optional<std::string>& key,
                                                     std::string_view owner_peer_id, std::string_view via_peer,
                                                     std::ostream& out, const HeldShardsLister& lister,
                                                     const HeldSnapshotAsker& asker) {
  const auto opened_with = opening_key(env, manifest, key);
  if (!opened_with) return std::nullopt;
  const HeldShardsLister list =
      lister ? lister : [](std::string_view addr, std::string_view owner, const HeldShardsSink& sink, uint64_t pages) {
        return list_held_shards(addr, owner, sink, pages);
      };
  const HeldSnapshotAsker ask =
      asker ? asker : [](std::string_view addr, std::string_view owner) { return ask_held_snapshot(addr, owner); };
  out << tr("recover_locating") << '\n' << std::flush;
  // Worked on a copy that replaces the file only once whole: a failure on
  // the way leaves the manifest as it was fetched.
  const std::filesystem::path copy = manifest.string() + ".locating";
  try {
    std::filesystem::copy_file(manifest, copy, std::filesystem::copy_options::overwrite_existing);
    auto m = core::open_manifest(env, copy, opened_with->has_value()
                                                ? std::optional<std::string_view>(**opened_with)
                                                : std::nullopt);
    RebuildCount count = locate_in(env, node, m, owner_peer_id, via_peer, list, ask);
    m.close();
    for (const char* suffix : {"-wal", "-shm"}) std::filesystem::remove(copy.string() + suffix);
    std::filesystem::rename(copy, manifest);
    return count;
  } catch (const std::exception& e) {
    std::error_code ignored;  // dropped: a leftover copy in the scratch directory harms nothing
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(copy.string() + suffix, ignored);
    out << tr("recover_locate_failed", {e.what()}) << '\n';
    return std::nullopt;
  }
}

void mark_manifest_unlocated(core::env::Env& env, const std::filesystem::path& manifest,
                             const std::optional<std::string>& key) {
  const auto opened_with = opening_key(env, manifest, key);
  if (!opened_with) return;
  try {
    auto m = core::open_manifest(env, manifest,
                                 opened_with->has_value() ? std::optional<std::string_view>(**opened_with)
                                                          : std::nullopt);
    core::set_location_phase(m.connection(), core::LocationPhase::Unlocated);
    m.close();
  } catch (const std::exception&) {
    // dropped: the daemon then takes the manifest as its own, as before
  }
}

void print_rebuild_count(const RebuildCount& count, std::ostream& out) {
  for (const auto& [addr, held] : count.heard)
    out << tr("recover_peer_holds", {addr, std::to_string(held)}) << '\n';
  for (const auto& [addr, why] : count.unheard) out << tr("recover_peer_not_heard", {addr, why}) << '\n';
  out << tr("recover_rebuildable", {std::to_string(count.rebuildable), std::to_string(count.files)}) << '\n';
  if (count.unconfirmed_files > 0) out << tr("recover_unconfirmed", {std::to_string(count.unconfirmed_files)}) << '\n';
  if (count.lost_files == 0) return;
  out << tr("recover_not_rebuildable", {std::to_string(count.lost_files)}) << '\n';
  for (const auto& p : count.lost_paths) out << "    " << p << '\n';
  if (count.lost_files > count.lost_paths.size())
    out << tr("recover_more_files", {std::to_string(count.lost_files - count.lost_paths.size())}) << '\n';
}

void print_newer_copies(const RebuildCount& count, int64_t now_unix, std::ostream& out) {
  for (const auto& [addr, held] : count.newer) {
    const std::string when = format_utc_minute(held.created_at).value_or("?");
    out << tr("recover_newer_copy", {addr, format_age(now_unix - held.created_at), when, addr}) << '\n';
  }
}

}  // namespace morvane::cli
