// Shard, manifest-snapshot and challenge requests.
//
// Peers are other people's machines and may name any owner id they like.
// What one peer sends must never delete, replace or reveal what belongs to
// another owner or to this node:
//  - an owner id that a PruneShards, DeleteShard, StoreManifest or
//    FetchManifest names must be the peer id recorded for the requesting IP
//    (the relay's, for a request through one). Nothing else a request
//    carries ties it to its owner (no key, no token; the source port is the
//    system's), so any program on the owner's IP passes;
//  - DeleteShard and PruneShards remove only shards hosted for that owner;
//  - StoreShard (which may come through a relay or circuit, so its sender id
//    cannot be tied to an address) replaces a hosted shard only for its
//    recorded owner, and never stores a shard of this node's own chunks;
//  - no request deletes a shard the node keeps as its own, even under a row
//    that names the requester;
//  - ListHeldShards names only the shards hosted for the requester's own id.
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <limits>
#include <unordered_set>

#include "core/env/clock.h"
#include "core/db/manifest.h"
#include "core/db/quota_db.h"
#include "core/protocol/checks.h"
#include "core/size_text.h"
#include "daemon/logging/logging.h"
#include "daemon/p2p/handler_arms.h"
#include "daemon/p2p/challenge.h"
#include "daemon/p2p/snapshot_delta.h"
#include "daemon/p2p/snapshot_store.h"
#include "daemon/p2p/store_space.h"

namespace morvane::daemon::p2p::arms {

namespace {

using namespace core::p2p;
using core::Result;
using core::ShardStore;

std::shared_ptr<spdlog::logger> log() { return logger(kTargetP2p); }

P2pMessage error(std::string_view text) { return Error{std::string(text)}; }

// Largest snapshot served in one ManifestSnapshot: its array of numbers
// (up to four characters a byte) stays within the asker's 64 MiB reply.
constexpr uint64_t kMaxSingleSnapshotReply = 16u << 20;

// The known-sender rule of every shard, snapshot and challenge request.
P2pMessage refuse_unknown(const Request& r) {
  log()->warn("P2P: rejected message from unknown peer {}", r.remote_addr);
  return error(core::kUnauthorized);
}

// Who a shard log line names: the sender's id, else the connection.
const std::string& host_label(const Request& r, const std::string& sender) {
  return sender.empty() ? r.remote_addr : sender;
}

// Runs `a` and keeps its failure as text.
//
// Every co_await in these arms awaits a named awaitable built in a statement
// of its own (the g++ 12 note in runtime/blocking.h).
template <class T>
awaitable<Result<T>> attempt(awaitable<T> a) {
  try {
    T value = co_await std::move(a);
    co_return core::success(std::move(value));
  } catch (const std::exception& e) {
    co_return core::failure<T>(e.what());
  }
}

// Runs f(ShardStore&) on the blocking pool.
template <class F>
auto on_store(const Request& r, F f) -> awaitable<std::invoke_result_t<F&, ShardStore&>> {
  auto job = [store = r.deps->store, f = std::move(f)]() mutable { return f(store); };
  co_return co_await run_on(r.deps->runtime.blocking, std::move(job));
}

// Whether `owner` is the peer id recorded for the requester's IP: the address
// of its peers row (else of the start-up map) has that IP as its host.
awaitable<bool> is_requesters_id(const Request& r, std::string owner) {
  if (owner.empty()) co_return false;
  auto lookup = [owner](core::QuotaDb& q) { return q.addr_for_peer_id(owner); };
  auto looked_up = attempt(r.deps->databases.with_quota(std::move(lookup)));
  auto recorded = co_await std::move(looked_up);
  std::optional<std::string> addr = recorded.ok() ? std::move(*recorded.value) : std::nullopt;
  if (!addr) addr = r.deps->peers.addr_of(owner);
  co_return addr && core::address_host_is(*addr, r.remote_ip);
}

// Nothing when `sender` may store `fragment_id` here; else the refusal. A
// hosted shard is replaced only for its recorded owner, and this node's own
// shards never.
//
// The sender id of a store is only a claim: the store may come through a
// relay, whose address says nothing of the sender. So another listed peer
// could name the owner and overwrite the owner's shard with junk. A shard's
// bytes follow from its id (the chunk's ciphertext, erasure-coded), so an
// honest owner storing it again sends the same bytes: other bytes are taken
// only from the owner's own address, the same bytes from anywhere.
awaitable<std::optional<std::string_view>> store_refusal(const Request& r, std::string fragment_id,
                                                         std::string sender, const core::Bytes& data) {
  // A peer that holds one shard of this node's chunk knows its siblings'
  // ids: stored here under its name, it could later delete them as its own.
  auto owning = own_shards(r.deps->databases, {fragment_id});
  if ((co_await std::move(owning)).front()) co_return core::kUnauthorized;
  auto owner_of = [fragment_id](core::QuotaDb& q) { return q.hosted_shard_owner(fragment_id); };
  auto owner_lookup = r.deps->databases.with_quota(std::move(owner_of));
  const auto owner = co_await std::move(owner_lookup);
  if (owner) {
    if (*owner != sender) co_return core::kUnauthorized;
    auto from_owner = is_requesters_id(r, sender);
    if (co_await std::move(from_owner)) co_return std::nullopt;
    auto same = [fragment_id, &data](ShardStore& s) {
      try {
        return s.load_shard(fragment_id) == data;
      } catch (const core::StoreError&) {
        return true;  // nothing readable is kept under that id: nothing to lose
      }
    };
    auto comparing = on_store(r, std::move(same));
    if (co_await std::move(comparing)) co_return std::nullopt;
    co_return core::kUnauthorized;
  }
  co_return std::nullopt;
}

// A statement on hosted_shards whose failure changes nothing in the reply.
template <class F>
awaitable<void> update_hosted(const Request& r, F f) {
  auto job = attempt(r.deps->databases.with_quota(std::move(f)));
  auto done = co_await std::move(job);
  (void)done;  // dropped: a failed bookkeeping statement does not undo the shard operation
}

awaitable<bool> record_hosted(const Request& r, std::string fragment_id, std::string owner) {
  auto recording = r.deps->databases.record_hosted_shard(std::move(fragment_id), std::move(owner));
  co_await std::move(recording);
  co_return true;
}

// An accepted request from an owner is its heartbeat: its last_seen here is
// what decides whether the shards hosted for it outlive its threshold. Only
// an owner whose recorded address has the requester's IP is refreshed.
awaitable<void> refresh_owner(const Request& r, std::string owner) {
  if (owner.empty()) co_return;
  auto touch = [owner, ip = r.remote_ip, now = core::env::unix_seconds(r.deps->env)](core::QuotaDb& q) {
    const auto addr = q.addr_for_peer_id(owner);
    if (!addr || !core::address_host_is(*addr, ip)) return uint64_t{0};
    // A value already current is left alone: no write, so no log sync for
    // each of a burst of shards from one owner.
    return q.execute("UPDATE peers SET last_seen = ?1 WHERE peer_id = ?2 AND last_seen IS NOT ?1",
                     {now, owner});
  };
  auto touching = update_hosted(r, std::move(touch));
  co_await std::move(touching);
}

// The bytes of every shard file in the store that is not one of the node's
// own: what it hosts for others (stores with and without an owner alike).
awaitable<uint64_t> measure_hosted(const Request& r) {
  auto measuring = measure_store_space(r.deps->databases, r.deps->store, r.deps->runtime.blocking);
  co_return (co_await std::move(measuring)).hosted;
}

// Takes room for a store that changes the hosted bytes by `grow`; when the
// contributed space would be exceeded, the refusal, naming the figures that
// `quota show` gives for this node.
awaitable<std::optional<std::string>> take_hosted_space(const Request& r, int64_t grow) {
  auto limit_of = [](core::QuotaDb& q) { return q.read_local_quota().contributed_bytes; };
  auto reading = r.deps->databases.with_quota(std::move(limit_of));
  const uint64_t limit = co_await std::move(reading);
  auto& space = r.deps->hosted_space;
  auto verdict = space.take(grow, limit);
  for (int round = 0; round < 2 && verdict == p2p::HostedSpace::Verdict::Measure; ++round) {
    auto measuring = measure_hosted(r);
    space.measured(co_await std::move(measuring));
    verdict = space.take(grow, limit);
  }
  if (verdict == p2p::HostedSpace::Verdict::Taken) co_return std::nullopt;
  const uint64_t used = space.figure();
  co_return fmt::format("{}: {} / {} used — {} available, {} asked", kNoSpace, core::format_byte_size(used),
                        core::format_byte_size(limit), core::format_byte_size(used < limit ? limit - used : 0),
                        core::format_byte_size(static_cast<uint64_t>(std::max<int64_t>(grow, 0))));
}

// What an owner's next snapshot of `total` bytes adds to the room it takes
// here once it has replaced the one stored for it (`kept` bytes).
uint64_t manifest_growth(uint64_t total, uint64_t kept) { return total > kept ? total - kept : 0; }

// What a snapshot of `total` bytes for `owner` adds to the contributed space:
// its growth past the one stored, less what an earlier transfer left on its
// way (which it replaces).
awaitable<int64_t> snapshot_growth(const Request& r, std::string owner, uint64_t total) {
  auto sizing_job = [owner, &env = r.deps->env](ShardStore& s) {
    SnapshotStore snapshots(env, s);
    const auto kept = snapshots.stored(owner);
    return std::pair<uint64_t, uint64_t>{snapshots.incoming_size(owner), kept ? kept->total_size : uint64_t{0}};
  };
  auto sizing = attempt(on_store(r, std::move(sizing_job)));
  auto sized = co_await std::move(sizing);
  const auto [replaced, kept] = sized.ok() ? *sized.value : std::pair<uint64_t, uint64_t>{0, 0};
  // The figure took the whole growth of the transfer it replaces, whose
  // bytes may not all have come: measured again before a refusal.
  if (replaced > 0) r.deps->hosted_space.forget();
  co_return static_cast<int64_t>(manifest_growth(total, kept)) - static_cast<int64_t>(replaced);
}

}  // namespace

awaitable<P2pMessage> store_shard(const Request& r, StoreShard m) {
  if (!r.known_peer) co_return refuse_unknown(r);
  if (auto refusal = core::check_store_shard(m)) co_return error(*refusal);
  const std::string& label = host_label(r, m.sender_peer_id);

  auto checking = attempt(store_refusal(r, m.fragment_id, m.sender_peer_id, m.data));
  auto allowed = co_await std::move(checking);
  if (!allowed.ok()) {
    log()->warn("[store] host {} — failed: {}", label, allowed.failure);
    co_return error(allowed.failure);
  }
  if (*allowed.value) co_return error(**allowed.value);

  // Replacing a shard already here counts only the difference.
  auto old_size_of = [id = m.fragment_id](ShardStore& s) {
    try {
      return s.shard_size(id);
    } catch (const std::exception&) {
      return uint64_t{0};  // nothing readable under that id: nothing replaced
    }
  };
  auto sizing = on_store(r, std::move(old_size_of));
  const uint64_t old_size = co_await std::move(sizing);
  const int64_t grow = static_cast<int64_t>(m.data.size()) - static_cast<int64_t>(old_size);
  auto taking = attempt(take_hosted_space(r, grow));
  auto taken = co_await std::move(taking);
  if (!taken.ok() || *taken.value) {
    const std::string why = taken.ok() ? **taken.value : taken.failure;
    log()->warn("[store] host {} — failed: {}", label, why);
    co_return error(why);
  }

  auto write = [id = m.fragment_id, data = std::move(m.data)](ShardStore& s) {
    s.store_shard(id, data, core::env::Durability::Synced, core::ShardOwner::Hosted);
    return true;
  };
  auto writing = attempt(on_store(r, std::move(write)));
  auto stored = co_await std::move(writing);
  r.deps->hosted_space.settle(grow, stored.ok());
  if (!stored.ok()) {
    log()->warn("[store] host {} — failed: {}", label, stored.failure);
    co_return error(stored.failure);
  }
  // A line per shard at INFO buried the log of a loading node.
  log()->debug("[store] host {}", label);
  if (!m.sender_peer_id.empty()) {
    auto recording = attempt(record_hosted(r, m.fragment_id, m.sender_peer_id));
    co_await std::move(recording);  // a failure is dropped, as for every bookkeeping statement
    auto refreshing = refresh_owner(r, m.sender_peer_id);
    co_await std::move(refreshing);
  }
  co_return Ack{m.fragment_id};
}

awaitable<P2pMessage> get_shard(const Request& r, GetShard m) {
  if (!r.known_peer) co_return refuse_unknown(r);
  auto read = [id = m.fragment_id](ShardStore& s) { return s.load_shard(id); };
  auto reading = attempt(on_store(r, std::move(read)));
  auto loaded = co_await std::move(reading);
  if (!loaded.ok()) co_return ShardNotFound{m.fragment_id};
  log()->debug("[read] host {}", r.remote_addr);
  co_return ShardData{m.fragment_id, std::move(*loaded.value)};
}

awaitable<P2pMessage> delete_shard(const Request& r, DeleteShard m) {
  if (!r.known_peer) co_return refuse_unknown(r);
  const std::string& label = host_label(r, m.sender_peer_id);
  try {
    core::check_fragment_id(m.fragment_id);
  } catch (const core::StoreError& e) {
    log()->warn("[delete] host {} — failed: {}", label, e.what());
    co_return error(e.what());
  }
  auto authorising = is_requesters_id(r, m.sender_peer_id);
  if (!co_await std::move(authorising)) co_return error(core::kUnauthorized);
  auto refreshing = refresh_owner(r, m.sender_peer_id);
  co_await std::move(refreshing);

  auto owning = own_shards(r.deps->databases, {m.fragment_id});
  const bool own = (co_await std::move(owning)).front();
  // Look-up, removal and row go as one job on the quota database, so a shard
  // this node writes as its own meanwhile (its row dropped first) is never
  // taken by a delete that looked the row up before.
  enum class Outcome { NotHosted, NotYours, Deleted };
  auto remove = [id = m.fragment_id, sender = m.sender_peer_id, own,
                 store = r.deps->store](core::QuotaDb& q) mutable {
    const auto owner = q.hosted_shard_owner(id);
    if (!owner) return Outcome::NotHosted;
    if (*owner != sender) return Outcome::NotYours;
    if (own) {
      // The node's own shard under a stale row: the row goes, the shard stays.
      q.remove_hosted_shard(id);
      return Outcome::NotYours;
    }
    store.delete_shard(id, core::ShardOwner::Hosted);
    try {
      q.remove_hosted_shard(id);
    } catch (const std::exception&) {
      // dropped: the file is gone; a stale row only costs a later retry
    }
    return Outcome::Deleted;
  };
  auto removing = attempt(r.deps->databases.with_quota(std::move(remove)));
  auto removed = co_await std::move(removing);
  if (!removed.ok()) {
    log()->warn("[delete] host {} — failed: {}", label, removed.failure);
    co_return error(removed.failure);
  }
  // Nothing is hosted here under that id for anyone: nothing of the sender's
  // to delete (and whatever file has the name is not theirs).
  if (*removed.value == Outcome::NotHosted) co_return Ack{m.fragment_id};
  if (*removed.value == Outcome::NotYours) co_return error(core::kUnauthorized);
  r.deps->hosted_space.forget();
  log()->debug("[delete] host {}", label);
  co_return Ack{m.fragment_id};
}

awaitable<P2pMessage> prune_shards(const Request& r, PruneShards m) {
  if (!r.known_peer) co_return refuse_unknown(r);
  if (auto refusal = core::check_prune_shards(m)) co_return error(*refusal);
  auto authorising = is_requesters_id(r, m.owner_peer_id);
  if (!co_await std::move(authorising)) co_return error(core::kUnauthorized);
  auto refreshing = refresh_owner(r, m.owner_peer_id);
  co_await std::move(refreshing);

  // The shards to go, less the node's own (whose stale rows go, files stay).
  auto listing_job = [owner = m.owner_peer_id,
                      keep = std::unordered_set<std::string>(m.active_fragment_ids.begin(),
                                                             m.active_fragment_ids.end())](
                         core::QuotaDb& q) {
    std::vector<std::string> out;
    try {
      for (auto& id : q.list_hosted_shards(owner)) {
        if (!keep.contains(id)) out.push_back(std::move(id));
      }
    } catch (const std::exception&) {
      // dropped: an unreadable list prunes nothing
    }
    return out;
  };
  auto listing = r.deps->databases.with_quota(std::move(listing_job));
  const std::vector<std::string> unlisted = co_await std::move(listing);
  auto owning = own_shards(r.deps->databases, unlisted);
  const std::vector<bool> own = co_await std::move(owning);
  std::unordered_set<std::string> doomed, spared;
  for (size_t i = 0; i < unlisted.size(); ++i) (own[i] ? spared : doomed).insert(unlisted[i]);

  // The deletions run as one job on the quota database, so no store or
  // delete of that owner's rows interleaves with them; only ids checked
  // above go.
  auto prune = [owner = m.owner_peer_id, doomed = std::move(doomed), spared = std::move(spared),
                store = r.deps->store](core::QuotaDb& q) mutable {
    std::vector<std::string> hosted;
    try {
      hosted = q.list_hosted_shards(owner);
    } catch (const std::exception&) {
      // dropped: an unreadable list prunes nothing
    }
    uint64_t deleted = 0;
    for (const auto& id : hosted) {
      if (spared.contains(id)) {
        try {
          q.remove_hosted_shard(id);
        } catch (const std::exception&) {
          // dropped: the next prune tries again; the shard stays either way
        }
        continue;
      }
      if (!doomed.contains(id)) continue;
      try {
        store.delete_shard(id, core::ShardOwner::Hosted);
      } catch (const std::exception&) {
        continue;  // the row stays and the shard is not counted
      }
      try {
        q.remove_hosted_shard(id);
      } catch (const std::exception&) {
        // dropped: the file is gone; a stale row only costs a later retry
      }
      ++deleted;
    }
    return deleted;
  };
  auto pruning = r.deps->databases.with_quota(std::move(prune));
  const uint64_t deleted = co_await std::move(pruning);
  if (deleted > 0) {
    r.deps->hosted_space.forget();
    log()->info("[prune] {} orphan shard(s) deleted for {:.16} ({} listed to keep)", deleted, m.owner_peer_id,
                m.active_fragment_ids.size());
  }
  co_return PruneAck{static_cast<uint32_t>(std::min<uint64_t>(deleted, UINT32_MAX))};
}

awaitable<P2pMessage> store_manifest(const Request& r, StoreManifest m) {
  if (!r.known_peer) co_return refuse_unknown(r);
  auto authorising = is_requesters_id(r, m.owner_peer_id);
  if (!co_await std::move(authorising)) co_return error(core::kUnauthorized);
  auto refreshing = refresh_owner(r, m.owner_peer_id);
  co_await std::move(refreshing);
  // A peer's snapshot takes room in the contributed space as its shards do.
  auto sizing = [owner = m.owner_peer_id, &env = r.deps->env](ShardStore& s) {
    const auto kept = SnapshotStore(env, s).stored(owner);
    return kept ? kept->total_size : uint64_t{0};
  };
  auto measuring = attempt(on_store(r, std::move(sizing)));
  auto measured = co_await std::move(measuring);
  const int64_t grow =
      static_cast<int64_t>(m.snapshot.size()) - static_cast<int64_t>(measured.ok() ? *measured.value : 0);
  auto taking = attempt(take_hosted_space(r, grow));
  auto taken = co_await std::move(taking);
  if (!taken.ok() || *taken.value) {
    const std::string why = taken.ok() ? **taken.value : taken.failure;
    log()->warn("[manifest] snapshot for {:.16} refused: {}", m.owner_peer_id, why);
    co_return error(why);
  }
  auto write = [owner = m.owner_peer_id, data = std::move(m.snapshot), &env = r.deps->env](ShardStore& s) {
    // Whatever record the parts left no longer describes this snapshot.
    SnapshotStore(env, s).forget_record(owner);
    s.store_manifest_snapshot(owner, data);
    return true;
  };
  auto writing = attempt(on_store(r, std::move(write)));
  auto stored = co_await std::move(writing);
  r.deps->hosted_space.settle(grow, stored.ok());
  if (!stored.ok()) co_return error(stored.failure);
  log()->debug("[manifest] stored snapshot for {:.16}", m.owner_peer_id);
  co_return Ack{m.owner_peer_id};
}

awaitable<P2pMessage> fetch_manifest(const Request& r, FetchManifest m) {
  if (!r.known_peer) co_return refuse_unknown(r);
  auto authorising = is_requesters_id(r, m.owner_peer_id);
  if (!co_await std::move(authorising)) co_return error(core::kUnauthorized);
  auto refreshing = refresh_owner(r, m.owner_peer_id);
  co_await std::move(refreshing);
  // A snapshot too large for one reply frame is read in parts; loading it
  // whole would only build a frame the asker refuses.
  auto sizing = [owner = m.owner_peer_id, &env = r.deps->env](ShardStore& s) {
    auto stored = SnapshotStore(env, s).stored(owner);
    return stored ? stored->total_size : uint64_t{0};
  };
  auto measuring = attempt(on_store(r, std::move(sizing)));
  auto measured = co_await std::move(measuring);
  // Nothing stored, or changes still part laid over it (stored() lays what
  // a crash cut short, and offers nothing while that fails).
  if (measured.ok() && *measured.value == 0) co_return ManifestNotFound{m.owner_peer_id};
  if (measured.ok() && *measured.value > kMaxSingleSnapshotReply) {
    co_return error(fmt::format("Manifest snapshot too large for one message ({} bytes): fetch it in parts",
                                *measured.value));
  }
  auto read = [owner = m.owner_peer_id](ShardStore& s) { return s.load_manifest_snapshot(owner); };
  auto reading = attempt(on_store(r, std::move(read)));
  auto loaded = co_await std::move(reading);
  if (!loaded.ok()) co_return ManifestNotFound{m.owner_peer_id};
  log()->debug("[manifest] serving snapshot for {:.16}", m.owner_peer_id);
  co_return ManifestSnapshot{m.owner_peer_id, std::move(*loaded.value)};
}

awaitable<P2pMessage> store_manifest_part(const Request& r, StoreManifestPart m) {
  if (!r.known_peer) co_return refuse_unknown(r);
  auto authorising = is_requesters_id(r, m.owner_peer_id);
  if (!co_await std::move(authorising)) co_return error(core::kUnauthorized);
  if (m.offset == 0) {
    auto refreshing = refresh_owner(r, m.owner_peer_id);
    co_await std::move(refreshing);
  }
  const std::string owner = m.owner_peer_id;
  const uint64_t offset = m.offset;
  const bool last = m.offset + (m.data.size() / 4) * 3 + 3 >= m.total_size;
  // The snapshot replaces the one stored for the owner: the first part asks
  // room in the contributed space for what the whole adds past that one's
  // size (and gives back what an earlier transfer left on its way), so a
  // peer that holds the owner's snapshot takes one no larger however full
  // it is, and one that will not fit is refused before its bytes travel.
  int64_t grow = 0;
  if (offset == 0 && m.total_size <= kMaxManifestSnapshot) {  // a larger one is refused as such
    auto growing = snapshot_growth(r, owner, m.total_size);
    grow = co_await std::move(growing);
  }
  auto taking = attempt(take_hosted_space(r, grow));
  auto taken = co_await std::move(taking);
  if (!taken.ok() || *taken.value) {
    const std::string why = taken.ok() ? **taken.value : taken.failure;
    log()->warn("[manifest] part for {:.16} at {} refused: {}", owner, offset, why);
    co_return error(why);
  }
  auto write = [m = std::move(m), &env = r.deps->env](ShardStore& s) { return SnapshotStore(env, s).accept_part(m); };
  auto writing = attempt(on_store(r, std::move(write)));
  auto stored = co_await std::move(writing);
  r.deps->hosted_space.settle(grow, stored.ok() && !*stored.value);
  if (!stored.ok()) co_return error(stored.failure);
  if (*stored.value) {
    r.deps->hosted_space.forget();
    log()->warn("[manifest] part for {:.16} at {} refused: {}", owner, offset, **stored.value);
    co_return error(**stored.value);
  }
  // A snapshot put in place gives back what it replaced (as a refused part
  // may have given back its transfer's): the figure is measured again.
  if (last) {
    r.deps->hosted_space.forget();
    log()->debug("[manifest] stored snapshot for {:.16}", owner);
  }
  co_return Ack{owner};
}

awaitable<P2pMessage> fetch_manifest_part(const Request& r, FetchManifestPart m) {
  if (!r.known_peer) co_return refuse_unknown(r);
  auto authorising = is_requesters_id(r, m.owner_peer_id);
  if (!co_await std::move(authorising)) co_return error(core::kUnauthorized);
  auto read = [owner = m.owner_peer_id, offset = m.offset, &env = r.deps->env](ShardStore& s) {
    return SnapshotStore(env, s).read_part(owner, offset);
  };
  auto reading = attempt(on_store(r, std::move(read)));
  auto part = co_await std::move(reading);
  if (!part.ok() || !*part.value) co_return ManifestNotFound{m.owner_peer_id};
  co_return std::move(**part.value);
}

awaitable<P2pMessage> challenge(const Request& r, Challenge m) {
  if (!r.known_peer) co_return refuse_unknown(r);
  auto answer = [c = std::move(m.challenge)](ShardStore& s) { return answer_challenge(s, c); };
  auto answering = attempt(on_store(r, std::move(answer)));
  auto answered = co_await std::move(answering);
  if (!answered.ok()) co_return error(answered.failure);
  co_return ChallengeResp{std::move(*answered.value)};
}

awaitable<P2pMessage> list_held_shards(const Request& r, ListHeldShards m) {
  if (!r.known_peer) co_return refuse_unknown(r);
  if (!core::is_valid_peer_id(m.owner_peer_id)) co_return error(core::kInvalidOwnerPeerId);
  if (m.after.size() > core::kMaxFragmentIdLength) co_return error("Invalid after");
  auto authorising = is_requesters_id(r, m.owner_peer_id);
  if (!co_await std::move(authorising)) co_return error(core::kUnauthorized);
  if (m.after.empty()) {
    auto refreshing = refresh_owner(r, m.owner_peer_id);
    co_await std::move(refreshing);
  }
  // One more than a page tells whether another follows.
  auto page_job = [owner = m.owner_peer_id, after = m.after](core::QuotaDb& q) {
    return q.list_hosted_shards_after(owner, after, core::kHeldShardsPage + 1);
  };
  auto paging = attempt(r.deps->databases.with_quota(std::move(page_job)));
  auto page = co_await std::move(paging);
  if (!page.ok()) co_return error(page.failure);
  HeldShards out{m.owner_peer_id, std::move(*page.value), true};
  if (out.fragment_ids.size() > core::kHeldShardsPage) {
    out.fragment_ids.resize(core::kHeldShardsPage);
    out.complete = false;
  }
  co_return out;
}

// What changed in an owner's snapshot; only the owner's own address may
// send it, as for the parts.
awaitable<P2pMessage> store_manifest_delta(const Request& r, StoreManifestDelta m) {
  if (!r.known_peer) co_return refuse_unknown(r);
  auto authorising = is_requesters_id(r, m.owner_peer_id);
  if (!co_await std::move(authorising)) co_return error(core::kUnauthorized);
  if (m.seq == 0) {
    auto refreshing = refresh_owner(r, m.owner_peer_id);
    co_await std::move(refreshing);
  }
  const std::string owner = m.owner_peer_id;
  const bool first = m.seq == 0;
  const bool last = m.last;
  // The changes are laid over the stored snapshot where it lies: they take
  // room in the contributed space only for what the snapshot grows by (and
  // give back what an earlier transfer left on its way), so a peer that
  // holds the owner's snapshot takes a change that does not grow it however
  // full it is. The ranges wait beside it only until the last message.
  int64_t grow = 0;
  if (first && m.total_size <= kMaxManifestSnapshot) {  // a larger one is refused as such
    auto growing = snapshot_growth(r, owner, m.total_size);
    grow = co_await std::move(growing);
    auto taking = attempt(take_hosted_space(r, grow));
    auto taken = co_await std::move(taking);
    if (!taken.ok() || *taken.value) {
      const std::string why = taken.ok() ? **taken.value : taken.failure;
      log()->warn("[manifest] changes for {:.16} refused: {}", owner, why);
      co_return error(why);
    }
  }
  auto write = [m = std::move(m), &env = r.deps->env](ShardStore& s) { return SnapshotStore(env, s).accept_delta(m); };
  auto writing = attempt(on_store(r, std::move(write)));
  auto stored = co_await std::move(writing);
  if (first) r.deps->hosted_space.settle(grow, stored.ok() && !*stored.value);
  if (!stored.ok()) co_return error(stored.failure);
  if (*stored.value) {
    // A base this node no longer holds is the owner's cue to send the whole
    // (refused before any file changed).
    if (**stored.value != kManifestBaseMismatch) {
      r.deps->hosted_space.forget();
      log()->warn("[manifest] changes for {:.16} refused: {}", owner, **stored.value);
    }
    co_return error(**stored.value);
  }
  // A snapshot put in place gives back what it replaced: the figure is
  // measured again.
  if (last) {
    r.deps->hosted_space.forget();
    log()->debug("[manifest] stored snapshot for {:.16}", owner);
  }
  co_return Ack{owner};
}

}  // namespace morvane::daemon::p2p::arms
