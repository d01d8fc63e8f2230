#include "daemon/maintenance/repair.h"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <set>
#include <variant>

#include "core/crypto/crypto.h"
#include "core/db/manifest.h"
#include "core/db/quota_db.h"
#include "core/env/clock.h"
#include "core/erasure/erasure.h"
#include "daemon/maintenance/check_batch.h"
#include "daemon/maintenance/shard_moves.h"
#include "daemon/p2p/requests.h"
#include "daemon/p2p/challenge.h"
#include "daemon/pipeline/pipeline_internal.h"
#include "daemon/pipeline/room_wait.h"

namespace morvane::daemon::maintenance {

namespace {

using core::Bytes;
using core::Done;
using pipeline::detail::PeerGates;
using pipeline::detail::StalledPeers;
using pipeline::detail::transfer;

// What check_locally holds ahead at most: the ciphertext of the chunks read
// (their re-encoding and shards take about as much again).
constexpr uint64_t kReadAheadBytes = uint64_t{4} << 20;
// The jobs it spreads them over.
constexpr size_t kReadAheadJobs = 8;

struct Missing {
  std::string fragment_id;
  size_t index;
  std::string holder;
};

// One chunk under check.
struct Chunk : LocalFindings {
  Chunk(const std::string& p, const core::FileRecord& rec, const core::ChunkRecord& c, StalledPeers& s,
        PeerGates* g)
      : path(p), record(c), stalled(s), gates(g), k(c.data_shards), m(c.parity_shards), n(k + m) {
    for (const auto& row : rec.shards) {
      if (row.chunk_id == c.chunk_id) rows.push_back(&row);
    }
    clear_findings();
  }
  // Nothing found here yet: no cache, no shard of a row kept here.
  void clear_findings() {
    static_cast<LocalFindings&>(*this) = LocalFindings{};
    present.assign(rows.size(), 0);
    fetched.assign(rows.size(), std::nullopt);
    unanswered.assign(rows.size(), 0);
  }
  const std::string& path;
  const core::ChunkRecord& record;
  StalledPeers& stalled;
  PeerGates* gates;  // bounds the exchanges with one holder, when given
  std::vector<const core::ShardRecord*> rows;
  const size_t k, m, n;
  std::vector<std::string> peers;  // the live list, also the relay candidates
  std::string rebuild_error;
  // Per row: its holder gave no answer (down, or this machine could not
  // connect). Neither present nor missing: checked again by a later pass.
  std::vector<char> unanswered;
};

// Re-encodes the chunk's ciphertext into `expected`, or notes the coder's error.
awaitable<void> encode(const Deps& deps, Chunk& ch) {
  auto encoding = encode_shards(deps, *ch.ciphertext, ch.k, ch.m);
  auto out = co_await std::move(encoding);
  if (out.ok()) {
    ch.expected = std::move(*out);
  } else {
    ch.encode_error = std::move(out.failure);
  }
}

// What asking a row's holder showed.
enum class Heard {
  Present,  // the shard, or a correct answer to a challenge on it
  Missing,  // the holder answered without it, or wrongly; or it is gone
  Unknown,  // no answer came: the shard may well be there
};

// How long a peer may go unheard of (no challenge passed: its last_seen)
// before its silence counts as the loss of what it holds.
constexpr int64_t kSilenceCountsAsLoss = 86400;

// Whether the peer at `addr` passed a challenge within kSilenceCountsAsLoss.
awaitable<bool> heard_of_lately(const Deps& deps, const std::string& addr) {
  const int64_t now = core::env::unix_seconds(deps.env);
  auto find = [addr, now](core::QuotaDb& q) {
    for (const auto& p : q.list_peers()) {
      if (p.addr == addr) return p.last_seen > 0 && now - p.last_seen < kSilenceCountsAsLoss;
    }
    return false;
  };
  try {
    auto finding = deps.databases.with_quota(std::move(find));
    co_return co_await std::move(finding);
  } catch (const std::exception&) {
    co_return true;  // no word either way: nothing is taken for lost
  }
}

// A failed exchange counts against the shard when the holder answered (no
// such shard, a refusal), is no longer a peer, or has been silent for long.
// A connect that failed on this machine, or a peer down for a while, proves
// no loss: rebuilding its shards elsewhere moved healthy shards back and
// forth between passes.
awaitable<Heard> judge_failure(const Deps& deps, const p2p::ExchangeNote& note,
                               const core::ShardRecord& row, const std::vector<std::string>& peers) {
  if (note.local_failure) co_return Heard::Unknown;
  if (note.answered || !listed(peers, row.peer_id)) co_return Heard::Missing;
  auto asking = heard_of_lately(deps, row.peer_id);
  const bool lately = co_await std::move(asking);
  co_return lately ? Heard::Unknown : Heard::Missing;
}

// Whether the row's peer has its shard: its correct answer to a challenge of
// a range inside it.
awaitable<Heard> probe_row(const Deps& deps, const core::ShardRecord& row, const Bytes& expected,
                           const std::vector<std::string>& peers, StalledPeers& stalled) {
  if (row.peer_id == core::kHolderLost) co_return Heard::Missing;
  const std::string holder_id = co_await peer_id_of(deps, row.peer_id);
  const core::Challenge challenge = p2p::new_challenge_within(row.fragment_id, expected.size());
  p2p::ExchangeNote note;
  auto ask = [&] {
    return p2p::send_challenge(deps.network.get(), row.peer_id, challenge, deps.peer_id,
                               holder_id, peers, &note);
  };
  auto asking = transfer<core::ChallengeResponse>(stalled, row.peer_id, ask);
  const auto answer = co_await std::move(asking);
  if (!answer.ok()) {
    auto judging = judge_failure(deps, note, row, peers);
    co_return co_await std::move(judging);
  }
  co_return p2p::challenge_answer_matches(challenge, *answer.value, expected) ? Heard::Present
                                                                               : Heard::Missing;
}

// The row's whole shard from its peer; nothing when it is not to be had.
awaitable<std::optional<Bytes>> fetch_row(const Deps& deps, const core::ShardRecord& row,
                                          const std::vector<std::string>& peers,
                                          StalledPeers& stalled, Heard& heard) {
  heard = Heard::Missing;
  if (row.peer_id == core::kHolderLost) co_return std::nullopt;
  const std::string holder_id = co_await peer_id_of(deps, row.peer_id);
  p2p::ExchangeNote note;
  auto fetch = [&] {
    return p2p::fetch_shard(deps.network.get(), row.peer_id, row.fragment_id, deps.peer_id,
                            holder_id, peers, &note);
  };
  auto fetching = transfer<Bytes>(stalled, row.peer_id, fetch);
  auto got = co_await std::move(fetching);
  if (!got.ok()) {
    auto judging = judge_failure(deps, note, row, peers);
    heard = co_await std::move(judging);
    co_return std::nullopt;
  }
  heard = Heard::Present;
  co_return std::move(*got.value);
}

// The chunk's shards kept here, compared with the re-encoding when there is
// one, else taken whole. Run inside one job on the store: a chunk of a small
// file keeps all its shards here when the node has no peers, and one job per
// shard made a check cost a thread wake-up per shard.
void load_local_rows(core::ShardStore& s, Chunk& ch) {
  for (size_t i = 0; i < ch.rows.size(); ++i) {
    const core::ShardRecord& row = *ch.rows[i];
    if (row.shard_index >= ch.n || row.peer_id != core::kHolderLocal) continue;
    try {
      Bytes got = s.load_shard(row.fragment_id);
      if (!ch.expected.empty()) {
        ch.present[i] = got == ch.expected[row.shard_index];
      } else {
        ch.fetched[i] = std::move(got);
        ch.present[i] = 1;
      }
    } catch (const std::exception&) {
      ch.present[i] = 0;  // unreadable counts as absent
    }
  }
}

bool has_local_rows(const Chunk& ch) {
  return std::any_of(ch.rows.begin(), ch.rows.end(), [&ch](const core::ShardRecord* r) {
    return r->shard_index < ch.n && r->peer_id == core::kHolderLocal;
  });
}

awaitable<void> read_local_rows(const Deps& deps, Chunk& ch) {
  auto load = [&ch](core::ShardStore& s) { load_local_rows(s, ch); };
  try {
    auto loading = on_store(deps, std::move(load));
    co_await std::move(loading);
  } catch (const std::exception&) {
    // the job never ran: every shard kept here stays missing
  }
}

// The small chunk's local part: the cache read and verified, its
// re-encoding, and the local shards compared with it (or read whole when the
// cache does not serve). Runs inside one job on the store.
void find_locally(core::ShardStore& s, Chunk& ch) {
  std::optional<Bytes> cached;
  try {
    cached = s.load_local_chunk(ch.record.chunk_id);
  } catch (const std::exception&) {
    // no cache entry: the shards are fetched whole instead
  }
  if (cached && cached->size() == ch.record.ciphertext_size &&
      core::blake3_hex(*cached) == ch.record.chunk_id) {
    try {
      ch.expected = core::erasure_encode(*cached, ch.k, ch.m);
      ch.ciphertext = std::move(cached);
      ch.cached = true;
    } catch (const std::exception& e) {
      ch.encode_error = e.what();  // cannot serve the challenges: fetch instead
    }
  }
  load_local_rows(s, ch);
}

// find_locally in a job of its own.
awaitable<void> check_locally_in_one_job(const Deps& deps, Chunk& ch) {
  auto job = [&ch](core::ShardStore& s) { find_locally(s, ch); };
  try {
    auto checking = on_store(deps, std::move(job));
    co_await std::move(checking);
  } catch (const std::exception&) {
    // the job never ran: no cache, every shard kept here stays missing
    ch.clear_findings();
  }
}

// Asks every row's holder at once; each answer is waited for.
awaitable<void> ask_holders(const Deps& deps, Chunk& ch, bool local_rows_read) {
  // One task per row held elsewhere; the rows kept here are read together.
  auto one = [&](size_t i) -> awaitable<void> {
    const core::ShardRecord& row = *ch.rows[i];
    if (row.shard_index >= ch.n) co_return;  // no such shard: not asked
    if (row.peer_id == core::kHolderLocal) co_return;
    try {
      // Files are checked side by side: without a bound their exchanges
      // with one holder could outnumber the connections it admits from
      // one address, and a refused one would count its shard as missing.
      std::optional<PeerGates::Pass> pass;
      if (ch.gates && row.peer_id != core::kHolderLost) {
        auto entering = ch.gates->enter(row.peer_id);
        pass.emplace(co_await std::move(entering));
      }
      Heard heard = Heard::Unknown;
      if (!ch.expected.empty()) {
        heard = co_await probe_row(deps, row, ch.expected[row.shard_index], ch.peers, ch.stalled);
      } else {
        ch.fetched[i] = co_await fetch_row(deps, row, ch.peers, ch.stalled, heard);
      }
      ch.present[i] = heard == Heard::Present;
      ch.unanswered[i] = heard == Heard::Unknown;
    } catch (const std::exception&) {
      // nothing was heard from the holder: no proof of a loss
      ch.present[i] = 0;
      ch.unanswered[i] = 1;
    }
  };
  const bool read_here = !local_rows_read && has_local_rows(ch);
  const bool ask_others = std::any_of(ch.rows.begin(), ch.rows.end(), [&ch](const core::ShardRecord* r) {
    return r->shard_index < ch.n && r->peer_id != core::kHolderLocal;
  });
  // Only what there is to do is started: a task group costs hand-offs too.
  if (read_here && ask_others) {
    co_await pipeline::detail::both(
        read_local_rows(deps, ch),
        pipeline::detail::for_each_concurrent(ch.rows.size(), ch.rows.size(), one));
  } else if (read_here) {
    co_await read_local_rows(deps, ch);
  } else if (ask_others) {
    co_await pipeline::detail::for_each_concurrent(ch.rows.size(), ch.rows.size(), one);
  }
}

// The number of shard indices that have a present shard.
size_t present_count(const Chunk& ch) {
  std::vector<char> have(ch.n, 0);
  for (size_t i = 0; i < ch.rows.size(); ++i) {
    if (ch.present[i] && ch.rows[i]->shard_index < ch.n) have[ch.rows[i]->shard_index] = 1;
  }
  return static_cast<size_t>(std::count(have.begin(), have.end(), 1));
}

// Once re-encoded, the chunk's bytes are not read again (its shards are):
// only whether it is at hand counts. Let go of at once, so that a check of a
// large chunk holds its shards and not the chunk besides.
void let_go_of_ciphertext(Chunk& ch) {
  if (ch.ciphertext && !ch.expected.empty()) Bytes().swap(*ch.ciphertext);
}

// With whole shards fetched: rebuilds the chunk from them (checked against
// its id), re-encodes it, and takes fetched shards that differ from the
// re-encoding for missing. The fetched shards are lent to the rebuild, not
// copied, and let go of once compared: a chunk's shards held twice over,
// and kept to the end of its check, were most of what a pass over large
// chunks cost in memory.
awaitable<void> rebuild_from_fetched(const Deps& deps, Chunk& ch) {
  constexpr size_t kNone = SIZE_MAX;
  std::vector<std::optional<Bytes>> slots(ch.n);
  std::vector<size_t> lent(ch.n, kNone);  // the row whose shard each slot holds
  for (size_t i = 0; i < ch.rows.size(); ++i) {
    const size_t index = ch.rows[i]->shard_index;
    if (!ch.fetched[i] || index >= ch.n || lent[index] != kNone) continue;
    slots[index] = std::move(ch.fetched[i]);
    lent[index] = i;
  }
  auto rebuild = [&ch, &slots]() -> core::Result<Bytes> {
    try {
      return core::success(pipeline::detail::rebuild_verified(slots, ch.k, ch.m, ch.record.ciphertext_size,
                                                              ch.record.chunk_id));
    } catch (const std::exception& e) {
      return core::failure<Bytes>(e.what());
    }
  };
  auto rebuilding = run_on(deps.pipeline.get().executor(), std::move(rebuild));
  auto out = co_await std::move(rebuilding);
  for (size_t index = 0; index < ch.n; ++index) {
    if (lent[index] != kNone) ch.fetched[lent[index]] = std::move(slots[index]);
  }
  slots.clear();
  if (!out.ok()) {
    ch.rebuild_error = std::move(out.failure);
    co_return;
  }
  ch.ciphertext = std::move(*out);
  co_await encode(deps, ch);
  let_go_of_ciphertext(ch);
  if (ch.expected.empty()) co_return;
  for (size_t i = 0; i < ch.rows.size(); ++i) {
    if (ch.present[i] && *ch.fetched[i] != ch.expected[ch.rows[i]->shard_index]) ch.present[i] = 0;
    ch.fetched[i].reset();
  }
}

// Where the chunk's rebuilt shards go, as uploads spread shards: best-scored
// live peers first, on hosts that hold none of the chunk's other shards
// first, never on a holder that lost one of them nor on a peer waiting for
// room (`full`); nothing: kept locally.
std::vector<std::optional<std::string>> repair_targets(const Chunk& ch,
                                                       const std::vector<Missing>& missing,
                                                       const std::vector<std::string>& peers,
                                                       const std::vector<std::string>& scored,
                                                       const std::set<std::string>& full) {
  std::vector<std::string> failed, held;
  for (const auto& miss : missing) failed.push_back(miss.holder);
  for (const auto* row : ch.rows) {
    // A holder that failed one shard of the chunk counts for none of it.
    if (row->shard_index >= ch.n || listed(failed, row->peer_id)) continue;
    if (row->peer_id == core::kHolderLocal || row->peer_id == core::kHolderLost) continue;
    held.push_back(pipeline::address_host(row->peer_id));
  }
  std::vector<std::string> candidates;
  for (const auto& a : scored) {
    if (listed(peers, a) && !listed(failed, a) && !full.contains(a)) candidates.push_back(a);
  }
  const auto plan = pipeline::plan_shard_targets(candidates, missing.size(), ch.m, 0, held);
  std::vector<std::optional<std::string>> targets(missing.size());
  for (size_t i = 0; i < plan.size(); ++i) {
    if (plan[i]) targets[i] = candidates[*plan[i]];
  }
  return targets;
}

// Places one rebuilt shard on its target, and records its new holder; else
// (or when the send fails) hands it to the batch, which keeps it here. Whether
// it was placed on a peer. A target that refuses it for room joins `full`:
// the chunk's other shards are not offered to it.
awaitable<bool> place_rebuilt(const Deps& deps, pipeline::PlacementLedger::Scope& scope,
                              const Chunk& ch, const Missing& miss,
                              const std::optional<std::string>& target,
                              const std::vector<std::string>& peers, CheckBatch& batch,
                              std::set<std::string>& full) {
  auto log = sync_log();
  const Bytes& bytes = ch.expected[miss.index];
  CheckBatch::Shard here{miss.fragment_id, {}, ch.path, miss.holder, false};
  if (target && !full.contains(*target)) {
    const std::string target_id = co_await peer_id_of(deps, *target);
    auto send = [&] {
      return send_shard(deps, scope, bytes, *target, target_id, miss.fragment_id, peers);
    };
    auto sending = transfer<core::Done>(ch.stalled, *target, send);
    const auto sent = co_await std::move(sending);
    if (!sent.ok()) {
      log->warn("Sync: failed to send shard {} to {}: {}. Storing locally.", miss.fragment_id,
                *target, sent.failure);
      auto noting = pipeline::note_room_refusal(deps.databases, deps.env, *target, sent.failure);
      if (co_await std::move(noting)) full.insert(*target);
      here.send_failed = true;
    } else {
      if (auto set = co_await set_holder(deps, miss.fragment_id, *target, target_id); !set.ok()) {
        log->warn("Sync: failed to update manifest for shard {}: {}", miss.fragment_id, set.failure);
      }
      // Counted per pass: a line per shard buried the log of a large store.
      log->debug("Sync: repaired shard {} for '{}' (was: {}) → now: {}", miss.fragment_id, ch.path,
                 miss.holder, *target);
      co_return true;
    }
  }
  here.bytes = bytes;
  if (batch.add(std::move(here))) {
    // Bounds the bytes held: written out now rather than with the batch.
    auto writing = batch.write_out(deps);
    co_await std::move(writing);
  }
  co_return false;
}

// Whether no record uses the chunk any more: a patch, replacement or
// removal after the check read its record released it (and its shards
// may be gone at their holders already). Unsure counts as still used.
awaitable<bool> chunk_released(const Deps& deps, const std::string& chunk_id) {
  auto ask = [chunk_id](core::Manifest& m) { return !m.has_chunk(chunk_id); };
  try {
    auto asking = deps.databases.with_manifest(std::move(ask));
    co_return co_await std::move(asking);
  } catch (const std::exception&) {
    co_return false;
  }
}

// What the chunks of one file's check came to.
struct FileTally {
  size_t unreadable = 0;  // chunks with too few shards
  bool released = false;  // a chunk went from the record meanwhile
};

awaitable<core::Result<Done>> check_chunk(const Deps& deps, const std::string& path,
                                          const core::FileRecord& rec, const core::ChunkRecord& c,
                                          StalledPeers& stalled, PeerGates* gates,
                                          std::unique_ptr<LocalFindings> ahead, CheckCounts* counts,
                                          FileTally& tally, CheckBatch& batch) {
  auto log = sync_log();
  // A small chunk's cache, re-encoding and local shards in one job on the
  // store, not four hand-offs (or found ahead with other files').
  const bool one_job = c.ciphertext_size <= pipeline::detail::kOneJobChunkBytes;
  std::optional<CheckBatch::LargeChunk> place;
  if (!one_job) {
    auto entering = batch.enter_large_chunk();
    place.emplace(co_await std::move(entering));
  }
  Chunk ch(path, rec, c, stalled, gates);
  ch.peers = deps.peers.list();

  if (one_job && ahead) {
    static_cast<LocalFindings&>(ch) = std::move(*ahead);
  } else if (one_job) {
    co_await check_locally_in_one_job(deps, ch);
  } else {
    ch.ciphertext = co_await verified_cache(deps, c);
    if (ch.ciphertext) {
      co_await encode(deps, ch);
      ch.cached = !ch.expected.empty();
      if (!ch.cached) ch.ciphertext.reset();  // cannot serve the challenges: fetch instead
      let_go_of_ciphertext(ch);
    }
  }
  co_await ask_holders(deps, ch, one_job);
  if (!ch.cached && present_count(ch) >= ch.k && ch.k > 0) co_await rebuild_from_fetched(deps, ch);

  std::vector<Missing> missing;
  size_t unanswered = 0;
  for (size_t i = 0; i < ch.rows.size(); ++i) {
    const auto& row = *ch.rows[i];
    if (row.shard_index >= ch.n || ch.present[i]) continue;
    if (ch.unanswered[i]) {
      ++unanswered;
    } else {
      missing.push_back({row.fragment_id, row.shard_index, row.peer_id});
      // Perhaps not the only one gone from this disk: the pass looks over
      // every shard held here, rather than one file's worth per pass.
      if (row.peer_id == core::kHolderLocal) deps.maintenance_state.note_local_loss();
    }
  }
  if (counts) {
    counts->shards += static_cast<size_t>(std::count_if(
        ch.rows.begin(), ch.rows.end(), [&ch](const core::ShardRecord* r) { return r->shard_index < ch.n; }));
    counts->unanswered += unanswered;
  }
  // Too few answered to read the chunk back: while the silent holders stay
  // away the file cannot be read, so with the chunk at hand their shards are
  // placed anew. A chunk still readable keeps them where they are.
  if (unanswered > 0 && ch.ciphertext && present_count(ch) < ch.k) {
    for (size_t i = 0; i < ch.rows.size(); ++i) {
      const auto& row = *ch.rows[i];
      if (row.shard_index >= ch.n || ch.present[i] || !ch.unanswered[i]) continue;
      missing.push_back({row.fragment_id, row.shard_index, row.peer_id});
    }
    log->debug("Sync: '{}' chunk {}: {} holder(s) did not answer and too few did to read it back; "
               "their shards are placed again", path, c.chunk_id, unanswered);
  } else if (unanswered > 0) {
    log->debug("Sync: '{}' chunk {}: {} holder(s) did not answer; asked again by a later pass", path,
               c.chunk_id, unanswered);
  }

  // A chunk rebuilt here to check or repair it is dropped after use, never
  // cached: with more data than the cache holds, each refill evicted
  // another chunk the next pass rebuilt and cached again, so an idle node
  // rewrote its cache without end. Reads fill the cache.
  if (missing.empty()) {
    log->debug("Sync: '{}' chunk {} OK", path, c.chunk_id);
    co_return core::done();
  }
  if (!ch.ciphertext) {
    const size_t present = present_count(ch);
    // Holders that did not answer may still hold enough: not judged now.
    if (present < ch.k && present + unanswered >= ch.k) co_return core::done();
    if (present < ch.k || ch.k == 0) {
      auto releasing = chunk_released(deps, c.chunk_id);
      if (co_await std::move(releasing)) {
        tally.released = true;
        log->debug("Sync: '{}' chunk {} was released during its check", path, c.chunk_id);
        co_return core::done();
      }
      // Told per file when the file's state changes (check_and_repair_record);
      // a line per chunk per pass buried the log.
      log->debug("Sync: '{}' chunk {} UNRECOVERABLE — {}/{} shards available (need {})", path,
                 c.chunk_id, present, ch.n, ch.k);
      ++tally.unreadable;
      co_return core::done();
    }
    co_return core::failure<Done>(fmt::format("Reconstruct failed: {}", ch.rebuild_error));
  }

  if (ch.expected.empty()) co_return core::failure<Done>(fmt::format("Re-encode failed: {}", ch.encode_error));
  const auto peers = deps.peers.list();
  auto scoring = batch.scored(deps);
  const auto scored = co_await std::move(scoring);
  auto checking = pipeline::waiting_for_room(deps.databases, deps.env);
  std::set<std::string> full = co_await std::move(checking);
  const auto targets = repair_targets(ch, missing, peers, scored, full);
  // Shards placed for a released chunk would be orphans at their holders.
  // (Those kept here are written only where their rows still are.)
  if (std::any_of(targets.begin(), targets.end(), [](const auto& t) { return t.has_value(); })) {
    auto releasing = chunk_released(deps, c.chunk_id);
    if (co_await std::move(releasing)) {
      tally.released = true;
      log->debug("Sync: '{}' chunk {} was released during its check", path, c.chunk_id);
      co_return core::done();
    }
  }
  // Rebuilt shards stay out of prunes until their rows name their holders.
  auto scope = deps.pipeline.get().placements().open_scope();
  for (size_t i = 0; i < missing.size(); ++i) {
    auto placing = place_rebuilt(deps, *scope, ch, missing[i], targets[i], peers, batch, full);
    const bool placed = co_await std::move(placing);
    if (placed && counts) ++counts->repaired;
  }
  co_return core::done();
}

}  // namespace

awaitable<core::Result<Done>> check_and_repair_file(const Deps& deps, std::string virtual_path,
                                                    StalledPeers& stalled) {
  std::vector<std::string> one{std::move(virtual_path)};
  auto reading = read_file_records(deps, std::move(one));
  auto records = co_await std::move(reading);
  co_return co_await check_and_repair_record(deps, std::move(records.front()), stalled, nullptr);
}

awaitable<core::Result<Done>> check_and_repair_record(const Deps& deps,
                                                      core::Result<core::FileRecord> record,
                                                      StalledPeers& stalled, PeerGates* gates,
                                                      std::vector<std::unique_ptr<LocalFindings>> ahead,
                                                      CheckCounts* counts, bool part_of_file,
                                                      CheckBatch* batch) {
  if (!record.ok()) co_return core::failure<Done>(std::move(record.failure));
  const core::FileRecord& rec = *record;
  FileTally tally;
  std::optional<CheckBatch> own_batch;
  if (!batch) batch = &own_batch.emplace(co_await asio::this_coro::executor, counts);
  core::Result<Done> ended = core::done();
  for (size_t j = 0; j < rec.chunks.size() && ended.ok(); ++j) {
    std::unique_ptr<LocalFindings> found = j < ahead.size() ? std::move(ahead[j]) : nullptr;
    auto checking = check_chunk(deps, rec.virtual_path, rec, rec.chunks[j], stalled, gates, std::move(found),
                                counts, tally, *batch);
    ended = co_await std::move(checking);
  }
  if (own_batch) {
    auto writing = own_batch->write_out(deps);
    co_await std::move(writing);
  }
  if (!ended.ok()) co_return ended;
  if (counts && tally.unreadable > 0) {
    counts->unreadable_chunks += tally.unreadable;
    ++counts->unreadable_files;
  }
  // A record changed meanwhile says nothing of the file as it is now.
  if (tally.released || part_of_file) co_return core::done();
  if (deps.maintenance_state.note_readable(rec.virtual_path, tally.unreadable == 0)) {
    auto log = sync_log();
    if (tally.unreadable > 0) {
      log->error("Sync: '{}' cannot be read back: {} of {} chunk(s) lack the shards they need", rec.virtual_path,
                 tally.unreadable, rec.chunks.size());
    } else {
      log->info("Sync: '{}' reads back again", rec.virtual_path);
    }
  }
  co_return core::done();
}

awaitable<LocalChecks> check_locally(const Deps& deps,
                                     const std::vector<core::Result<core::FileRecord>>& records,
                                     StalledPeers& stalled) {
  LocalChecks out;
  out.found.resize(records.size());
  // The small chunks read ahead, within a budget of ciphertext held: the
  // whole batch of small files, a little of a file of many small chunks.
  struct Item {
    size_t file, chunk;
  };
  std::vector<Item> items;
  uint64_t budget = kReadAheadBytes;
  for (size_t i = 0; i < records.size(); ++i) {
    if (!records[i].ok()) continue;
    const auto& chunks = records[i]->chunks;
    out.found[i].resize(chunks.size());
    for (size_t j = 0; j < chunks.size(); ++j) {
      const uint64_t size = chunks[j].ciphertext_size;
      if (size > pipeline::detail::kOneJobChunkBytes || size > budget) continue;
      budget -= size;
      items.push_back({i, j});
    }
  }
  if (items.empty()) co_return out;
  // A few jobs side by side, each for a share of the chunks.
  const size_t jobs = std::min(items.size(), kReadAheadJobs);
  auto one = [&](size_t g) -> awaitable<void> {
    const size_t from = items.size() * g / jobs, to = items.size() * (g + 1) / jobs;
    auto job = [&](core::ShardStore& s) {
      for (size_t x = from; x < to; ++x) {
        const core::FileRecord& rec = *records[items[x].file];
        Chunk ch(rec.virtual_path, rec, rec.chunks[items[x].chunk], stalled, nullptr);
        find_locally(s, ch);
        out.found[items[x].file][items[x].chunk] =
            std::make_unique<LocalFindings>(std::move(static_cast<LocalFindings&>(ch)));
      }
    };
    try {
      auto finding = on_store(deps, std::move(job));
      co_await std::move(finding);
    } catch (const std::exception&) {
      // dropped: a chunk the job did not reach is read by its own check
    }
  };
  co_await pipeline::detail::for_each_concurrent(jobs, jobs, one);
  co_return out;
}

awaitable<std::vector<core::Result<core::FileRecord>>> read_file_records(const Deps& deps,
                                                                        std::vector<std::string> paths) {
  const size_t count = paths.size();
  auto get = [paths = std::move(paths)](core::Manifest& m) {
    std::vector<core::Result<core::FileRecord>> out;
    out.reserve(paths.size());
    for (const auto& path : paths) {
      try {
        out.push_back(core::success(m.get_file(path)));
      } catch (const std::exception& e) {
        out.push_back(core::failure<core::FileRecord>(e.what()));
      }
    }
    return out;
  };
  try {
    auto getting = deps.databases.with_manifest(std::move(get));
    co_return co_await std::move(getting);
  } catch (const std::exception& e) {
    // the job never ran: every file fails with its error
    std::vector<core::Result<core::FileRecord>> out(count, core::failure<core::FileRecord>(e.what()));
    co_return out;
  }
}

awaitable<core::Result<Done>> check_and_repair_file(const Deps& deps, std::string virtual_path) {
  StalledPeers stalled(deps.runtime.clock, pipeline::detail::stall_bound(deps.network));
  co_return co_await check_and_repair_file(deps, std::move(virtual_path), stalled);
}

}  // namespace morvane::daemon::maintenance
