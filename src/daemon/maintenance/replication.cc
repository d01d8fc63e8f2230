#include "daemon/maintenance/replication.h"

#include <sqlcipher/sqlite3.h>

#include <cerrno>
#include <cstdint>
#include <map>
#include <system_error>
#include <vector>

#include "core/crypto/crypto.h"
#include "core/db/bookkeeping.h"
#include "core/db/manifest.h"
#include "core/db/manifest_compaction.h"
#include "core/db/manifest_snapshot.h"
#include "core/db/release_rule.h"
#include "core/db/shard_location.h"
#include "core/db/snapshot_blocks.h"
#include "core/db/snapshot_handover.h"
#include "core/db/sqlite.h"
#include "core/db/write_watch.h"
#include "core/keys/base64url.h"
#include "core/protocol/checks.h"
#include "core/protocol/codec.h"
#include "daemon/logging/logging.h"
#include "daemon/maintenance/deps.h"
#include "daemon/maintenance/reclaim.h"
#include "daemon/maintenance/shard_location.h"
#include "daemon/maintenance/store_sweep.h"
#include "daemon/pipeline/local_usage.h"
#include "daemon/maintenance/snapshot_transfer.h"
#include "daemon/p2p/frame.h"
#include "daemon/p2p/requests.h"
#include "daemon/p2p/snapshot_store.h"
#include "daemon/p2p/transport.h"

namespace morvane::daemon::maintenance {
namespace {

namespace fs = std::filesystem;
namespace msg = core::p2p;
using core::Done;
using core::Result;

// A snapshot up to this size may go as one StoreManifest to a peer of an
// earlier build (its array of numbers stays within a peer's frame).
constexpr uint64_t kSingleMessageSnapshot = 8u << 20;

int64_t unix_now(core::env::Env& env) {
  return std::chrono::duration_cast<std::chrono::seconds>(env.now().time_since_epoch()).count();
}

fs::path with_suffix(const fs::path& p, std::string_view suffix) { return fs::path(p.string() + std::string(suffix)); }

uint64_t change_mark(core::Manifest& m) { return manifest_change_mark(m); }

// The file id sequence, which a rename moves on too (core/db/manifest.cc).
int64_t files_upto(core::Manifest& m) {
  auto upto = m.connection().prepare(
      "SELECT MAX(COALESCE((SELECT seq FROM sqlite_sequence WHERE name = 'files'), 0), "
      "COALESCE((SELECT MAX(id) FROM files), 0))");
  return upto.step() ? upto.column_int64(0) : 0;
}

struct Probe {
  uint64_t mark = 0;
  std::optional<core::SnapshotInfo> info;
  // Nothing was written through this connection since it was opened.
  bool untouched = false;
  // Back from a copy, its shards not located yet: the daemon's first start
  // after a recovery wrote the manifest in its place.
  bool unlocated = false;
  int64_t files_upto = 0;
  // Back from a copy of this mark (the manifest's record of the restore),
  // and what each peer heard since said it keeps.
  std::optional<core::CopyMark> watch;
  std::map<std::string, core::HeldCopy, std::less<>> copies;
  // The restore was settled in this run, after the probe.
  bool settled = false;
  std::string failure;
  // The count of stored file bytes (see ManifestReplicationTracker::
  // note_data): the highest file id now, and the bytes of the files stored
  // above the one counted before.
  bool data_counted = false;
  int64_t data_upto = 0;
  uint64_t data_added = 0;
};

// The bytes of the stored files (not queued, not folders) whose rows came
// after file id `after` (nothing: the first count, a baseline only), and the
// highest file id. A stored or replaced file takes a new id. Ids below
// `after` only when the manifest was replaced: a new baseline then.
void count_data(core::Manifest& m, std::optional<int64_t> after, Probe& p) {
  auto top = m.connection().prepare("SELECT coalesce(max(id), 0) FROM files");
  p.data_upto = top.step() ? top.column_int64(0) : 0;
  top = core::sqlite::Statement();
  p.data_counted = !after || *after >= p.data_upto;
  if (p.data_counted) return;
  auto sum = m.connection().prepare(
      "SELECT coalesce(sum(real_size), 0) FROM files WHERE id > ?1 AND id <= ?2 AND inbox_path IS NULL AND is_dir = 0");
  sum.bind(1, *after);
  sum.bind(2, p.data_upto);
  const int64_t added = sum.step() ? sum.column_int64(0) : 0;
  p.data_added = added > 0 ? static_cast<uint64_t>(added) : 0;
  p.data_counted = true;
}

// What the build job hands back: the sealed file, or a plain copy of the
// manifest still to be cut (queued rows) and sealed outside the manifest's
// executor, or the failure's text.
struct Built {
  uint64_t mark = 0;
  bool copied = false;  // the copy beside the sealed file holds the state to seal
  CopyStep copy;
  std::optional<core::SealedFile> sealed;
  uint64_t queued = 0;
  // Files whose successor cannot be rebuilt elsewhere yet: the copy names
  // the version before (core/db/release_rule.h).
  uint64_t held = 0;
  int64_t files_upto = 0;
  std::string failure;
  // The manifest's space before and after a compaction in this build.
  std::optional<std::pair<core::ManifestSpace, core::ManifestSpace>> compacted;
  std::string compact_failure;
};

awaitable<Probe> probe(const Deps& deps) {
  auto job = [after = deps.replication.data_upto()](core::Manifest& m) {
    Probe p;
    try {
      p.mark = change_mark(m);
      p.untouched = core::content_changes(m.connection()) == 0;
      p.info = core::read_snapshot_info(m.connection());
      const core::LocationPhase phase = core::location_phase(m.connection());
      if (p.untouched) {
        p.files_upto = files_upto(m);
        p.unlocated = phase == core::LocationPhase::Unlocated || phase == core::LocationPhase::Locating;
      }
      if (phase != core::LocationPhase::None) {
        p.watch = core::restored_copy_mark(m.connection());
        if (p.watch) p.copies = core::held_copies(m.connection());
      }
      try {
        count_data(m, after, p);
      } catch (const std::exception&) {
        p.data_counted = false;  // only the pace of changes goes without it
      }
    } catch (const std::exception& e) {
      p.failure = e.what();
    }
    return p;
  };
  try {
    auto probing = deps.databases.with_manifest(std::move(job));
    co_return co_await std::move(probing);
  } catch (const std::exception& e) {
    Probe failed;  // the manifest is not open
    failed.failure = e.what();
    co_return failed;
  }
}

// The snapshot's record goes into the manifest first, then one checkpoint
// puts every committed change into the file, which is copied in the same
// job: no commit lands between. The copy is sealed after the job (sealing a
// large manifest in it held every request to the manifest for seconds).
// The record in the snapshot says "restored, unsettled": whoever puts it in
// place of a manifest, by the restore route or by writing the file while the
// daemon is down, gets a node that prunes nothing until its peers are heard.
// The live manifest then gets its own record back.
awaitable<Built> build_in_manifest(const Deps& deps, core::SnapshotInfo info, const core::Key& key) {
  const fs::path db = deps.layout.manifest_db_path();
  const fs::path sealed_path = sealed_snapshot_path(deps.layout);
  // Taken: kept again only by a build that seals.
  auto job = [&env = deps.env, db, sealed_path, info, key,
              known = deps.replication.take_files_known()](core::Manifest& m) mutable {
    Built out;
    auto failed = [&out](const std::exception& e) {
      if (!out.failure.empty()) return;
      auto* sys = dynamic_cast<const std::system_error*>(&e);
      out.failure = sys ? sys->code().message() : e.what();
    };
    // A node put back from this copy asks its peers where the shards are.
    std::optional<core::LocationPhase> live_phase;
    try {
      const auto space = core::manifest_space(m.connection());
      if (core::needs_compaction(space)) out.compacted.emplace(space, core::compact_manifest(m.connection()));
    } catch (const std::exception& e) {
      out.compact_failure = e.what();  // the snapshot is built all the same
    }
    try {
      out.held = core::release_rule::settle_holds(m.connection(), false);
    } catch (const std::exception& e) {
      failed(e);
      return out;
    }
    try {
      core::SnapshotInfo shipped = info;
      shipped.restore_unsettled = true;
      core::write_snapshot_info(m.connection(), shipped);
      live_phase = core::location_phase(m.connection());
      core::set_location_phase(m.connection(), core::LocationPhase::Unlocated);
    } catch (const std::exception& e) {
      failed(e);
      try {
        if (live_phase) core::set_location_phase(m.connection(), *live_phase);
      } catch (const std::exception&) {
        // dropped: the failure above is the one reported
      }
      return out;
    }
    try {
      auto checkpoint = m.connection().prepare("PRAGMA wal_checkpoint(TRUNCATE);");
      // (busy, WAL frames, frames checkpointed): busy means the main file
      // alone is not a whole state of the database.
      const bool busy = checkpoint.step() && checkpoint.column_int64(0) != 0;
      checkpoint = core::sqlite::Statement();
      if (busy) throw core::Error("the manifest's journal could not be checkpointed (database busy)");
      auto queued = m.connection().prepare("SELECT COUNT(*) FROM files WHERE inbox_path IS NOT NULL AND is_dir = 0");
      out.queued = queued.step() ? static_cast<uint64_t>(queued.column_int64(0)) : 0;
      queued = core::sqlite::Statement();
      out.files_upto = files_upto(m);
      // The copy stays between snapshots: only the pages that changed since
      // (or that the last cut changed) are written again. A journal left by
      // an interrupted cut must not be replayed into it.
      const fs::path copy = with_suffix(sealed_path, ".db");
      for (const char* suffix : {"-wal", "-shm", "-journal"}) env.remove(with_suffix(copy, suffix));
      out.copy = refresh_manifest_copy(env, db, copy, std::move(known));
      out.copied = true;
    } catch (const std::exception& e) {
      failed(e);
    }
    // The live manifest's own record, whatever happened above; should even
    // this fail, the node only holds its prunes, which is the safe side.
    try {
      if (live_phase) core::set_location_phase(m.connection(), *live_phase);
      core::write_snapshot_info(m.connection(), info);
      out.mark = change_mark(m);
    } catch (const std::exception& e) {
      failed(e);
    }
    return out;
  };
  try {
    auto building = deps.databases.with_manifest(std::move(job));
    co_return co_await std::move(building);
  } catch (const std::exception& e) {
    Built failed;
    failed.failure = e.what();
    co_return failed;
  }
}

}  // namespace

CopyStep refresh_manifest_copy(core::env::Env& env, const fs::path& db, const fs::path& copy,
                               std::optional<SnapshotFilesKnown> known) {
  namespace sq = core::sqlite;
  CopyStep step;
  const auto db_id = sq::file_id(env, db);
  if (!db_id) throw core::Error("the manifest file is missing");
  if (known && known->db == *db_id && sq::file_id(env, copy) == std::optional(known->copy)) {
    const auto db_writes = sq::take_writes(known->db);
    const auto copy_writes = sq::take_writes(known->copy);
    if (db_writes && copy_writes) {
      // Where either was cut short, everything from there on.
      uint64_t from = known->db_size;
      std::vector<uint64_t> listed = known->cut_blocks;
      for (const auto* w : {&*db_writes, &*copy_writes}) {
        if (w->cut_to) from = std::min(from, *w->cut_to);
        listed.insert(listed.end(), w->blocks.begin(), w->blocks.end());
      }
      step.changed = core::copy_listed_blocks(env, db, copy, listed, from / core::kSnapshotBlockSize);
      step.files = std::move(known);
      step.files->cut_blocks.clear();
      step.files->db_size = env.stat(db, true)->size;
      return step;
    }
  }
  // Compared whole, once; the manifest's writes are watched from before it
  // is read (nothing else writes it during this job), the copy's from once
  // it is written.
  sq::watch_writes(*db_id);
  core::copy_changed_blocks(env, db, copy, &step.hashes);
  const auto copy_id = sq::file_id(env, copy);
  if (!copy_id) throw core::Error("the copy of the manifest vanished as it was written");
  sq::watch_writes(*copy_id);
  step.files = SnapshotFilesKnown{*db_id, *copy_id, {}, env.stat(db, true)->size, {}, {}, {}};
  return step;
}

// The cut commits with a rollback journal: once the commit returns, the file
// is the cut. A journal still beside it after the close is a commit the
// engine could neither complete nor undo (a full disk): the file is then no
// whole state, and nothing is sealed. The copy is read only where it
// changed: what the copy step took, and what the cut wrote.
core::SealedFile cut_and_seal(core::env::Env& env, const fs::path& sealed_path, std::string_view manifest_key,
                              const core::Key& key, bool cut, const std::vector<std::string>& keep, CopyStep* step) {
  const fs::path copy = with_suffix(sealed_path, ".db");
  if (cut) {
    auto c = core::open_manifest_copy(env, copy, manifest_key);
    core::release_rule::cut_to_rebuildable(c);
    c.close();
    for (const char* suffix : {"-journal", "-wal"}) {
      if (env.stat(with_suffix(copy, suffix)))
        throw core::Error("the cut copy of the manifest is incomplete: its journal was left behind");
    }
  }
  env.remove(with_suffix(copy, "-shm"));
  if (step == nullptr) return seal_snapshot(env, copy, sealed_path, key, keep);
  SnapshotFilesKnown* files = step->files ? &*step->files : nullptr;
  // What the cut wrote differs from the manifest from now on (the next copy
  // step takes it back), and maybe from what the last snapshot sealed.
  std::optional<core::sqlite::WrittenBlocks> cut_writes;
  if (files) cut_writes = core::sqlite::take_writes(files->copy);
  if (files && !cut_writes) files = nullptr;  // no longer watched: nothing is known of the copy
  std::optional<std::vector<uint64_t>> touched;
  if (files) {
    files->cut_blocks = cut_writes->blocks;
    if (cut_writes->cut_to) {
      const uint64_t end = (env.stat(copy, true)->size + core::kSnapshotBlockSize - 1) / core::kSnapshotBlockSize;
      for (uint64_t b = *cut_writes->cut_to / core::kSnapshotBlockSize; b < end; ++b) files->cut_blocks.push_back(b);
    }
    if (step->changed) {
      touched = *step->changed;
      touched->insert(touched->end(), files->cut_blocks.begin(), files->cut_blocks.end());
    }
  }
  const bool whole_hashes = !cut && !step->changed;
  auto sealed = seal_snapshot(env, copy, sealed_path, key, keep, whole_hashes ? &step->hashes : nullptr, files,
                              touched ? &*touched : nullptr);
  if (files == nullptr) step->files.reset();
  return sealed;
}

namespace {

// Builds the next snapshot into its sealed file; logs and returns nothing
// when it cannot.
awaitable<std::optional<BuiltSnapshot>> build_snapshot(const Deps& deps, const Probe& probe,
                                                       const std::vector<std::string>& peers) {
  auto log = logger(kTargetDaemon);
  auto key = deps.session_keys.copy();
  if (!key) {
    log->info("[manifest] session key not set — skipping replication until mount");
    co_return std::nullopt;
  }
  core::SnapshotInfo info;
  info.generation = deps.replication.generation() + 1;
  if (auto restored = deps.replication.restored_mark()) info.generation = std::max(info.generation, restored->generation + 1);
  info.created_at = unix_now(deps.env);
  // A restored manifest not written since says what the restored snapshot
  // said: its contents are that old, however late they are sent again.
  if (probe.info && probe.info->restore_unsettled && probe.untouched && probe.info->created_at > 0)
    info.created_at = std::min(info.created_at, probe.info->created_at);
  // The live manifest stays marked only while the restore is unsettled (a
  // settle earlier in this run has cleared it).
  info.restore_unsettled = probe.info && probe.info->restore_unsettled && !probe.settled;
  // Built again over what the peers' copies already hold (the restored
  // manifest, say): they are not sent it again.
  const bool same_contents = !deps.replication.changed_since_snapshot(probe.mark);
  auto building = build_in_manifest(deps, info, key->get());
  Built built = co_await std::move(building);
  if (built.compacted) {
    const auto& [before, after] = *built.compacted;
    log->info("[manifest] compacted: {} free page(s) given back, {} bytes -> {} bytes", before.free_pages,
              before.bytes(), after.bytes());
  }
  if (!built.compact_failure.empty()) log->warn("[manifest] compaction failed: {}", built.compact_failure);
  if (!built.failure.empty()) {
    log->warn("[manifest] read failed: {}", built.failure);
    co_return std::nullopt;
  }
  if (built.copied) {
    struct Sealed {
      core::SealedFile file;
      std::optional<SnapshotFilesKnown> known;
    };
    auto cut = [&env = deps.env, path = sealed_snapshot_path(deps.layout),
                manifest_key = std::string(deps.manifest_key), k = key->get(), cut = built.queued + built.held > 0,
                keep = deps.replication.acked_digests(peers),
                step = std::move(built.copy)]() mutable -> Result<Sealed> {
      try {
        auto file = cut_and_seal(env, path, manifest_key, k, cut, keep, &step);
        return core::success(Sealed{std::move(file), std::move(step.files)});
      } catch (const std::exception& e) {
        return core::failure<Sealed>(e.what());
      }
    };
    auto cutting = run_on(deps.runtime.blocking, std::move(cut));
    auto sealed = co_await std::move(cutting);
    if (sealed.ok() && sealed.value->known) deps.replication.keep_files_known(std::move(*sealed.value->known));
    if (!sealed.ok()) {
      // Tried again at each run; the reason is told once.
      if (deps.replication.cut_failed(sealed.failure))
        log->warn("[manifest] snapshot not built, nothing sent (tried again at each run): {}", sealed.failure);
      else
        log->debug("[manifest] snapshot not sent: {}", sealed.failure);
      co_return std::nullopt;
    }
    deps.replication.cut_failed(std::nullopt);
    built.sealed = std::move(sealed.value->file);
    if (built.queued > 0) {
      log->info("[manifest] snapshot leaves out {} queued file(s) whose bytes are not on the network yet",
                built.queued);
    }
    if (built.held > 0) {
      log->info("[manifest] snapshot names the version before of {} file(s) whose latest version cannot be rebuilt "
                "without this machine yet", built.held);
    }
  }
  const SnapshotMark mark = deps.replication.begin_snapshot(built.mark, info.created_at, same_contents);
  co_return BuiltSnapshot{mark.generation,  mark.created_at,  built.sealed->size,
                          built.sealed->digest, built.files_upto, deps.replication.data_total(),
                          built.queued,      built.held};
}

// Reads `len` bytes of the sealed file at `offset` on the blocking pool.
awaitable<Result<core::Bytes>> read_piece(const Deps& deps, uint64_t offset, uint64_t len) {
  auto read = [&env = deps.env, path = sealed_snapshot_path(deps.layout), offset, len]() -> Result<core::Bytes> {
    try {
      auto f = env.open(path, core::env::OpenOptions::read());
      core::Bytes out(len);
      size_t got = 0;
      while (got < len) {
        const size_t n = f->read_at(offset + got, std::span<uint8_t>(out.data() + got, len - got));
        if (n == 0) return core::failure<core::Bytes>("the sealed snapshot is shorter than recorded");
        got += n;
      }
      return core::success(std::move(out));
    } catch (const std::system_error& e) {
      return core::failure<core::Bytes>(e.code().message());
    }
  };
  auto reading = run_on(deps.runtime.blocking, std::move(read));
  co_return co_await std::move(reading);
}

// The snapshot in parts over one connection. `refused_first`: the peer
// closed on the first part without an answer (a build without the parts).
awaitable<Result<Done>> push_parts(const Deps& deps, const std::string& addr, const BuiltSnapshot& s,
                                   bool& refused_first, uint64_t& sent) {
  const auto& net = deps.network.get();
  auto connecting = p2p::connect_direct(net, addr, net.timings().connect);
  auto conn = co_await std::move(connecting);
  if (!conn.ok()) co_return core::failure<Done>(std::move(conn.failure));
  p2p::StreamPtr stream = std::move(*conn.value);
  Result<Done> outcome = core::success(Done{});
  for (uint64_t offset = 0; offset < s.size;) {
    const uint64_t len = std::min<uint64_t>(p2p::kManifestPartBytes, s.size - offset);
    auto reading = read_piece(deps, offset, len);
    auto piece = co_await std::move(reading);
    if (!piece.ok()) {
      outcome = core::failure<Done>(std::move(piece.failure));
      break;
    }
    const core::P2pMessage part{msg::StoreManifestPart{deps.peer_id, s.generation, s.created_at, s.size, s.digest,
                                                       offset, core::base64url_encode(*piece.value)}};
    piece.value.reset();
    sent += wire_bytes(part);
    auto exchanging = p2p::exchange_on(net, *stream, part);
    auto reply = co_await std::move(exchanging);
    if (!reply.ok()) {
      refused_first = offset == 0 && reply.failure == p2p::IoError::unexpected_eof().what();
      outcome = core::failure<Done>(std::move(reply.failure));
      break;
    }
    outcome = core::read_store_manifest_reply(*reply.value);
    if (!outcome.ok()) break;
    offset += len;
  }
  stream->close();
  co_return outcome;
}

// The whole snapshot as one StoreManifest, for a peer of an earlier build.
awaitable<Result<Done>> push_single(const Deps& deps, const std::string& addr, const BuiltSnapshot& s,
                                    uint64_t& sent) {
  auto reading = read_piece(deps, 0, s.size);
  auto bytes = co_await std::move(reading);
  if (!bytes.ok()) co_return core::failure<Done>(std::move(bytes.failure));
  const core::P2pMessage request{msg::StoreManifest{deps.peer_id, std::move(*bytes.value)}};
  sent += wire_bytes(request);
  const auto& net = deps.network.get();
  auto exchanging = p2p::exchange_direct(net, addr, request, net.timings().connect);
  auto reply = co_await std::move(exchanging);
  if (!reply.ok()) co_return core::failure<Done>(std::move(reply.failure));
  co_return core::read_store_manifest_reply(*reply.value);
}

// How a snapshot reached a peer: as changes or whole, and the bytes written.
struct Pushed {
  Result<Done> result = core::success(Done{});
  bool as_changes = false;
  bool deferred = false;
  uint64_t bytes = 0;
};

// What changed when the peer holds a snapshot this node has a map of, else
// the whole.
awaitable<Pushed> push_to(const Deps& deps, const std::string& addr, const BuiltSnapshot& s) {
  Pushed out;
  auto changing = push_changes(deps, addr, s, sealed_snapshot_path(deps.layout));
  const ChangesPush changes = co_await std::move(changing);
  out.bytes = changes.bytes;
  switch (changes.kind) {
    case ChangesPush::Kind::sent:
    case ChangesPush::Kind::held: out.as_changes = true; co_return out;
    case ChangesPush::Kind::failed: out.result = core::failure<Done>(changes.failure); co_return out;
    case ChangesPush::Kind::deferred: out.deferred = true; co_return out;
    case ChangesPush::Kind::whole: break;
  }
  bool refused_first = false;
  auto pushing = push_parts(deps, addr, s, refused_first, out.bytes);
  out.result = co_await std::move(pushing);
  if (out.result.ok() || !refused_first || s.size > kSingleMessageSnapshot) co_return out;
  auto single = push_single(deps, addr, s, out.bytes);
  out.result = co_await std::move(single);
  co_return out;
}

// What snapshot a peer holds for this node: its record, nothing when it holds
// none, or the failure's text.
awaitable<Result<std::optional<SnapshotMark>>> ask_held(const Deps& deps, const std::string& addr) {
  using Answer = std::optional<SnapshotMark>;
  const auto& net = deps.network.get();
  const core::P2pMessage ask{msg::FetchManifestPart{deps.peer_id, UINT64_MAX}};
  auto exchanging = p2p::exchange_direct(net, addr, ask, net.timings().connect);
  auto reply = co_await std::move(exchanging);
  if (!reply.ok()) co_return core::failure<Answer>(std::move(reply.failure));
  if (auto* part = std::get_if<msg::ManifestPart>(&*reply.value))
    co_return core::success(Answer(SnapshotMark{part->generation, part->created_at}));
  if (std::holds_alternative<msg::ManifestNotFound>(*reply.value)) co_return core::success(Answer());
  if (auto* e = std::get_if<msg::Error>(&*reply.value)) co_return core::failure<Answer>(e->message);
  co_return core::failure<Answer>("Unexpected response to FetchManifestPart");
}

SnapshotMark mark_of(const core::CopyMark& c) { return SnapshotMark{c.generation, c.created_at}; }

// After a restore: asks the listed peers not heard from yet what they hold
// (one the manifest records as heard is not asked again: what it holds since
// is this node's own), and settles the restore once none holds anything
// newer. The tracker keeps the restored mark for as long as the manifest
// descends from that restore, settled or not: a peer listed later is asked
// all the same before anything is sent to it (it may keep a copy made before
// the loss), and one keeping a newer copy is never sent one.
// Returns the manifest's change mark as it now stands for `seen`'s (the
// settle's own write to the snapshot record changes no contents), and notes
// in `seen` that it settled.
awaitable<uint64_t> settle_restore(const Deps& deps, const std::vector<std::string>& peers, Probe& seen) {
  auto log = logger(kTargetDaemon);
  if (!deps.replication.restored_mark()) co_return seen.mark;
  for (const auto& addr : peers) {
    if (deps.replication.reported(addr)) continue;
    if (auto known = seen.copies.find(addr); known != seen.copies.end()) {
      // A copy the user gave up (the peer was removed) counts as none.
      std::optional<SnapshotMark> held;
      if (known->second.copy && !known->second.given_up) held = mark_of(*known->second.copy);
      deps.replication.peer_holds(addr, held);
      continue;
    }
    auto hearing = hear_held_copy(deps, addr);
    co_await std::move(hearing);
  }
  // The peers holding the restored snapshot hold a copy of it.
  deps.replication.adopt_restored(seen.mark);
  if (!seen.info || !seen.info->restore_unsettled || seen.settled) co_return seen.mark;
  if (!deps.replication.restore_settled(peers)) co_return seen.mark;
  struct Settled {
    std::string failure;
    uint64_t before = 0, after = 0;
  };
  auto settle = [](core::Manifest& m) {
    Settled out;
    try {
      out.before = change_mark(m);
      core::settle_snapshot_info(m.connection());
      out.after = change_mark(m);
    } catch (const std::exception& e) {
      out.failure = e.what();
    }
    return out;
  };
  auto settling = deps.databases.with_manifest(std::move(settle));
  const Settled settled = co_await std::move(settling);
  if (!settled.failure.empty()) {
    log->warn("[manifest] read failed: {}", settled.failure);
    co_return seen.mark;
  }
  seen.settled = true;
  log->info("[manifest] no peer holds a newer snapshot than the restored one: pruning resumes");
  if (settled.before != seen.mark) co_return seen.mark;  // written meanwhile: seen anew next run
  deps.replication.record_written(settled.before, settled.after);
  co_return settled.after;
}

awaitable<void> push_round(const Deps& deps, const std::vector<std::string>& peers, const Probe& seen);

// The copies that waited for this round: the node's own, then the holders'
// (grouped per holder, the holders side by side: an unreachable one costs
// one connect bound, and its deletes wait for their retry time).
awaitable<void> give_back_acknowledged(const Deps& deps) {
  try {
    auto giving = reclaim_released(reclaim_deps(deps));
    const ReclaimCounts counts = co_await std::move(giving);
    if (counts.removed_here > 0) {
      auto recording = pipeline::update_local_usage(deps.databases, deps.store, deps.runtime.blocking);
      co_await std::move(recording);
    }
  } catch (const std::exception& e) {
    logger(kTargetSync)->warn("Released copies not given back: {}", e.what());
  }
}

}  // namespace

awaitable<bool> hear_held_copy(const Deps& deps, const std::string& addr) {
  auto log = logger(kTargetDaemon);
  std::optional<SnapshotMark> held;
  if (deps.replication.reported(addr) && !deps.replication.holds_newer(addr)) {
    // Heard in this run already and nothing newer (it may have been sent a
    // snapshot since, which is this node's own): recorded as such.
  } else {
    // Not heard, or keeping a newer copy, which is never sent over: asked.
    auto asking = ask_held(deps, addr);
    auto answer = co_await std::move(asking);
    if (!answer.ok()) {
      log->info("[manifest] restored manifest: {} did not say which snapshot it holds ({}); pruning stays off",
                addr, answer.failure);
      co_return false;
    }
    held = *answer.value;
  }
  std::optional<core::CopyMark> copy;
  if (held) copy = core::CopyMark{held->generation, held->created_at};
  auto record = [addr, copy](core::Manifest& m) { return core::record_held_copy(m.connection(), addr, copy); };
  auto recording = deps.databases.with_manifest(std::move(record));
  const std::optional<bool> outstanding = co_await std::move(recording);
  const bool was_newer = deps.replication.holds_newer(addr);
  // A newer copy the manifest records as given up counts as none.
  const auto restored = deps.replication.restored_mark();
  const bool given_up = outstanding == std::optional<bool>(false) && held && restored && held->generation > 0 &&
                        (held->generation > restored->generation ||
                         (held->generation == restored->generation && held->created_at > restored->created_at));
  deps.replication.peer_holds(addr, given_up ? std::nullopt : held);
  if (deps.replication.holds_newer(addr) && !was_newer) {
    const auto mark = deps.replication.restored_mark().value_or(SnapshotMark{});
    log->warn(
        "[manifest] {} holds a snapshot newer than the restored one (generation {}, taken at {} against {}, "
        "taken at {}): it is kept, nothing is pruned and no copy is sent meanwhile; recover from it (morvane "
        "recover --peer {}), or remove the peer to go on without it",
        addr, held->generation, held->created_at, mark.generation, mark.created_at, addr);
  }
  co_return true;
}

awaitable<void> hear_restored_copy(Deps deps) {
  auto probing = probe(deps);
  Probe seen = co_await std::move(probing);
  if (!seen.failure.empty()) co_return;
  const bool unsettled = seen.info && seen.info->restore_unsettled;
  // Settled earlier: the peers heard are taken from the manifest, so the
  // status names a newer copy from the first moment too.
  if (!unsettled && !seen.watch) co_return;
  if (!deps.replication.restored_mark()) {
    std::optional<RestoredCopy> copy;
    if (seen.untouched && seen.unlocated) copy = RestoredCopy{seen.mark, seen.files_upto};
    if (unsettled) deps.replication.restored({seen.info->generation, seen.info->created_at}, copy);
    else deps.replication.restored(mark_of(*seen.watch));
  }
  const auto peers = deps.peers.list();
  auto settling = settle_restore(deps, peers, seen);
  co_await std::move(settling);
}

RestoredCopy installed_copy(core::Manifest& m) { return RestoredCopy{manifest_change_mark(m), files_upto(m)}; }

uint64_t manifest_change_mark(core::Manifest& m) {
  // Bookkeeping (core/db/bookkeeping.h) is no change of the contents.
  const uint64_t changes = core::content_changes(m.connection());
  return changes ^ (static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&m)) * 0x9E3779B97F4A7C15ull);
}

fs::path sealed_snapshot_path(const core::env::NodeLayout& layout) {
  return core::sealed_snapshot_beside(layout.manifest_db_path());
}

awaitable<void> replicate_manifest(Deps deps) {
  auto log = logger(kTargetDaemon);
  deps.replication.set_next_run(std::nullopt);
  const auto peers = deps.peers.list();
  auto probing = probe(deps);
  const Probe seen = co_await std::move(probing);
  if (!seen.failure.empty()) {
    log->warn("[manifest] read failed: {}", seen.failure);
    co_return;
  }
  // The manifest records the generation of the latest snapshot built from
  // it: after a restart the numbering goes on above it, never from 1 again
  // (a peer judges which copy is newest by it, and removals wait for it).
  if (seen.info) deps.replication.seed_generation(seen.info->generation);
  // A restore marked in the manifest survives a restart of the daemon, and
  // so does the mark of one settled since (the peers heard are in the
  // manifest; one not heard is asked before it is sent anything).
  if (seen.info && seen.info->restore_unsettled && !deps.replication.restored_mark())
    deps.replication.restored({seen.info->generation, seen.info->created_at});
  else if (seen.watch && !deps.replication.restored_mark())
    deps.replication.restored(mark_of(*seen.watch));
  if (seen.data_counted) deps.replication.note_data(seen.data_upto, seen.data_added, deps.runtime.clock.now());
  if (!deps.session_keys.copy()) {
    log->info("[manifest] session key not set — skipping replication until mount");
    co_return;
  }
  if (peers.empty()) {
    deps.replication.due(peers, deps.runtime.clock.now());
  } else {
    auto pushing = push_round(deps, peers, seen);
    co_await std::move(pushing);
    // What the interval or a back-off holds back goes when they end, not at
    // the next timed pass (which may be far off).
    const bool changed = deps.replication.changed_since_snapshot(seen.mark);
    if (auto next = deps.replication.next_attempt(peers, changed)) {
      // Due already yet not sent (a snapshot that could not be built): not
      // again at once.
      const auto now = deps.runtime.clock.now();
      deps.replication.set_next_run(*next > now ? *next : now + deps.replication.timings().retry_first);
    }
  }
  // Every peer now holds a later snapshot: what was released before it goes.
  if (deps.replication.acked_rose(deps.replication.acked_by_all(peers))) {
    auto giving = give_back_acknowledged(deps);
    co_await std::move(giving);
  }
}

namespace {

awaitable<void> push_round(const Deps& deps, const std::vector<std::string>& peers, const Probe& probed) {
  auto log = logger(kTargetDaemon);
  Probe seen = probed;
  auto settling = settle_restore(deps, peers, seen);
  seen.mark = co_await std::move(settling);
  // A peer keeps a newer copy than the one this node came back from: every
  // peer's copy stays as it is until the user recovers from that one or goes
  // on without it. Sent meanwhile, this node's copies would be newer still
  // than the one the user recovers from, and held that recovery in turn.
  if (!deps.replication.newer_peers(peers).empty()) co_return;

  const auto now = deps.runtime.clock.now();
  if (deps.replication.changed_since_snapshot(seen.mark) ||
      (!deps.replication.built() && deps.replication.pending(peers))) {
    if (!deps.replication.any_ready(peers, now)) co_return;  // the interval holds it back
    // Every peer that could take it waits for more data anyway: a snapshot
    // built now would not go (and copying a large manifest each interval of
    // a load costs the node).
    if (deps.replication.built() &&
        deps.replication.all_ready_held(peers, now, deps.maintenance_state.changes_pace()))
      co_return;
    auto building = build_snapshot(deps, seen, peers);
    auto built = co_await std::move(building);
    deps.replication.set_built(built);
    if (!built) co_return;
  }
  const auto snapshot = deps.replication.built();
  if (!snapshot) co_return;
  const auto due = deps.replication.due(peers, now);
  // Too large for any peer: each due peer counts it as a failed push, so the
  // back-off spaces out the error as it does any other failure.
  const bool too_large = snapshot->size > p2p::kMaxManifestSnapshot;
  if (too_large && !due.empty()) {
    log->error("[manifest] snapshot cannot be replicated: it holds {} bytes, above the {} bytes a peer keeps",
               snapshot->size, p2p::kMaxManifestSnapshot);
  }
  for (const auto& addr : due) {
    Pushed pushed;
    pushed.result = core::failure<Done>("snapshot too large");
    if (!too_large) {
      auto pushing = push_to(deps, addr, *snapshot);
      pushed = co_await std::move(pushing);
    }
    const auto after = deps.runtime.clock.now();
    if (pushed.deferred) {
      log->debug("[manifest] changes for {} wait for their turn", addr);
      continue;
    }
    if (!pushed.result) {
      deps.replication.push_failed(addr, after, pushed.result.failure);
      log->warn("[manifest] push to {} failed: {}", addr, pushed.result.failure);
    } else {
      deps.replication.pushed(addr, *snapshot, after);
      log->info("[manifest] snapshot pushed to {} ({} bytes sent{}; snapshot {} bytes)", addr, pushed.bytes,
                pushed.as_changes ? " as changes" : "", snapshot->size);
    }
  }
}

}  // namespace

}  // namespace morvane::daemon::maintenance
