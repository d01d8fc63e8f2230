/*
 * Runs the work that the transfers share: picking peers for a chunk's shards, sending them within
 * limits, keeping here what no peer took, and running coroutines side by side. build_targets
 * gathers the state of one call (peer order, peer ids, gates, stalls, a ledger scope), and
 * place_chunks passes it to send_shards, whose outcomes record_placements turns into rows and log
 * lines. Plans name a peer by its place in the target order, and peer ids are matched by the same
 * place, so the order must be final before ids are looked up. The placement ledger stands between
 * sends and prunes: a shard is listed before it travels, and an address being pruned takes no new
 * listing meanwhile.
 */
#include "daemon/pipeline/pipeline.h"

#include "daemon/maintenance/reclaim.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/check.h"
#include "core/crypto/crypto.h"
#include "core/db/manifest.h"
#include "core/db/quota_db.h"
#include "daemon/logging/logging.h"
#include "daemon/p2p/network.h"
#include "daemon/p2p/requests.h"
#include "daemon/pipeline/pipeline_internal.h"
#include "daemon/pipeline/room_wait.h"

namespace morvane::daemon::pipeline {

namespace {

// hardware_concurrency may answer 0 when the count is unknown, so the result is raised to 1: a
// pool without threads would run nothing.
size_t thread_count(const PipelineOptions& o) {
  if (o.threads) return o.threads;
  return std::max<size_t>(1, std::thread::hardware_concurrency());
}

}  // namespace

// executor_ is read from pool_, so pool_ has to be declared before it. With an executor handed in
// no pool is made, yet the thread count still sets the default window: one thread gives a window
// of 2, eight give 8. A max_transfers of 0 counts as 1.
Pipeline::Pipeline(Deps deps, core::ShardStore store, PipelineOptions options)
    : deps_(std::move(deps)),
      pool_(options.executor ? nullptr : std::make_unique<asio::thread_pool>(thread_count(options))),
      executor_(options.executor ? options.executor : asio::any_io_executor(pool_->get_executor())),
      placements_(deps_.runtime.clock),
      recent_stalls_(deps_.runtime.clock, options.stall_memory),
      store_(std::move(store)),
      window_(options.window ? options.window : std::max<size_t>(2, thread_count(options))),
      max_transfers_(std::max<size_t>(1, options.max_transfers)) {}

// Joining waits for the pool's outstanding work before any member goes, since that work may still
// use the store or the ledger. With the caller's own executor nothing is waited for here, so its
// work on this pipeline must have ended before.
Pipeline::~Pipeline() {
  if (pool_) pool_->join();
}

// Each scope gets its own number under the lock, so calls running side by side list their shards
// apart. The scope works on this ledger, which has to outlive it.
std::shared_ptr<PlacementLedger::Scope> PlacementLedger::open_scope() {
  std::lock_guard lock(m_);
  return std::make_shared<Scope>(*this, next_scope_++);
}

// The check and the listing share one lock. Either the prune came first and the shard is refused
// for now, or the listing came first and begin_prune returns its id; there is no moment between in
// which a shard is on its way unseen.
bool PlacementLedger::try_note(uint64_t scope, const std::string& addr,
                               const std::string& fragment_id) {
  std::lock_guard lock(m_);
  if (auto it = pruning_.find(addr); it != pruning_.end() && it->second > 0) return false;
  listed_[scope].emplace_back(addr, fragment_id);
  return true;
}

// Moves the scope's entries to the placed list, after which begin_prune no longer returns them.
// They were listed before their sends, so shards whose send failed are among them. A scope that
// listed nothing, or is already closed, changes nothing.
void PlacementLedger::close(uint64_t scope) {
  std::lock_guard lock(m_);
  auto it = listed_.find(scope);
  if (it == listed_.end()) return;
  for (auto& entry : it->second) {
    if (placed_.sent.size() >= kMaxPlaced) {
      // The list is bounded: entries beyond the limit are dropped, and the flag tells whoever
      // takes the list that it is incomplete.
      placed_.overflowed = true;
      break;
    }
    placed_.sent.push_back(std::move(entry));
  }
  listed_.erase(it);
}

// List and overflow flag are taken and reset in one step, so an entry is handed out once, and a
// scope closing just afterwards goes into the next take.
PlacementLedger::Placed PlacementLedger::take_placed() {
  std::lock_guard lock(m_);
  return std::exchange(placed_, Placed{});
}

// From here until the matching end_prune, try_note refuses this address. The ids returned are
// those of scopes still open, whose shards may have no row yet. Each call needs its end_prune,
// else before_send to the address keeps waiting.
std::vector<std::string> PlacementLedger::begin_prune(const std::string& addr) {
  std::lock_guard lock(m_);
  // A count, not a flag, as prunes of one address may overlap: after two begins the address opens
  // again only at the second end.
  ++pruning_[addr];
  std::vector<std::string> ids;
  for (const auto& [scope, entries] : listed_) {
    for (const auto& [a, id] : entries) {
      if (a == addr) ids.push_back(id);
    }
  }
  return ids;
}

void PlacementLedger::end_prune(const std::string& addr) {
  std::lock_guard lock(m_);
  auto it = pruning_.find(addr);
  // The last end removes the entry, so the map holds only addresses being pruned. An end without a
  // begin is ignored.
  if (it != pruning_.end() && --it->second == 0) pruning_.erase(it);
}

awaitable<void> PlacementLedger::Scope::before_send(const std::string& addr,
                                                    const std::string& fragment_id) {
  // A prune exchange is short and bounded; polling keeps the wait free of
  // cross-thread wake-ups.
  while (!ledger_.try_note(id_, addr, fragment_id)) {
    // try_note has released the lock by now, so end_prune can get in while this sleeps. The shard
    // is listed once the loop ends, which is why the caller must wait for this before it starts
    // the send.
    co_await ledger_.clock_.sleep_for(std::chrono::milliseconds(10));
  }
}

void RecentStalls::note(const std::string& addr, const std::string& failure) {
  const auto now = clock_.now();
  std::lock_guard lock(m_);
  // Expired entries are swept only here, when a new one arrives, so the map does not grow with
  // every address that ever stalled. A repeated stall replaces the text and restarts the time.
  std::erase_if(entries_, [&](const auto& e) { return now - e.second.at >= keep_; });
  entries_[addr] = Entry{failure, now};
}

std::optional<std::string> RecentStalls::failure_of(const std::string& addr) const {
  std::lock_guard lock(m_);
  auto it = entries_.find(addr);
  // Entries may outlive their time until the next note, so the age is checked here too, by the
  // same rule: one exactly keep_ old no longer counts.
  if (it == entries_.end() || clock_.now() - it->second.at >= keep_) {
    return std::nullopt;
  }
  return it->second.failure;
}

// Scored peers still in the snapshot come first, in score order, then the unscored ones in
// snapshot order. Scored C, A, X with snapshot A, B, C gives C, A, B: X is dropped as it is not a
// current peer. With no scores the snapshot's order stands.
std::vector<std::string> shard_target_order(const std::vector<std::string>& scored,
                                            const std::vector<std::string>& snapshot) {
  auto in = [](const std::vector<std::string>& list, const std::string& a) {
    return std::find(list.begin(), list.end(), a) != list.end();
  };
  std::vector<std::string> order;
  for (const auto& a : scored) {
    if (in(snapshot, a)) order.push_back(a);
  }
  for (const auto& a : snapshot) {
    if (!in(scored, a)) order.push_back(a);
  }
  return order;
}

// The last colon is taken as the port's, so an IPv6 address must come in brackets and with its
// port. "node:7000" gives "node", and an address without a colon is returned whole.
std::string address_host(std::string_view addr) {
  const auto colon = addr.rfind(':');
  std::string_view host = colon == std::string_view::npos ? addr : addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return std::string(host);
}

// Gives each shard a position in `candidates`, or none when every host is at its cap. Example with
// candidates a:1, a:2, b:1, three shards, one per host, start 0: the first goes to 0, the second
// skips a:2, whose host is taken, and goes to 2, and the third gets none. `held` lists bare hosts,
// in the form address_host returns, which already hold a shard.
std::vector<std::optional<size_t>> plan_shard_targets(const std::vector<std::string>& candidates,
                                                      size_t count, size_t max_per_host,
                                                      size_t start,
                                                      const std::vector<std::string>& held) {
  std::vector<std::optional<size_t>> plan(count);
  const size_t n = candidates.size();
  if (n == 0) return plan;
  // Without parity any lost shard loses the chunk: one per host is the most
  // that spreading can do.
  const size_t cap = std::max<size_t>(1, max_per_host);
  std::map<std::string, size_t> load;
  for (const auto& h : held) ++load[h];
  std::vector<size_t*> host_load(n);
  // Candidates on one host share one counter. The pointers stay valid while further hosts are
  // added, as a std::map does not move its elements.
  for (size_t i = 0; i < n; ++i) host_load[i] = &load[address_host(candidates[i])];
  size_t cursor = start % n;
  for (auto& slot : plan) {
    std::optional<size_t> best;
    size_t best_load = cap;  // a host at the cap takes nothing more
    for (size_t step = 0; step < n; ++step) {
      const size_t i = (cursor + step) % n;
      // Strictly less: among equally loaded hosts the first one from the cursor wins, which makes
      // the shards go round the candidates instead of piling up on the front ones.
      if (*host_load[i] < best_load) {
        best = i;
        best_load = *host_load[i];
      }
    }
    if (!best) continue;
    slot = best;
    ++*host_load[*best];
    cursor = (*best + 1) % n;
  }
  return plan;
}

// The result has one entry per shard, at the same index, null where the shard was stored. The
// shards' bytes are only pointed to, so their buffers must live until this ends.
awaitable<std::vector<std::exception_ptr>> store_own_shards(Databases& databases,
                                                            core::ShardStore& store,
                                                            std::vector<OwnShard> shards,
                                                            asio::any_io_executor blocking,
                                                            core::env::Durability durability) {
  std::vector<std::exception_ptr> errors(shards.size());
  if (shards.empty()) co_return errors;
  // The rows go first: a peer's delete of "its" shard, which runs as one
  // job on the quota database, then either finds no row or ran before the
  // file below was written.
  auto forget = [&shards](core::QuotaDb& q) {
    for (const auto& s : shards) {
      if (q.hosted_shard_owner(s.fragment_id)) q.remove_hosted_shard(s.fragment_id);
    }
  };
  try {
    auto forgetting = databases.with_quota(std::move(forget));
    co_await std::move(forgetting);
  } catch (const std::exception&) {
    // dropped: the shards are still written; delete, prune and collection
    // leave ids the manifest keeps locally alone anyway
  }
  auto put = [&store, &shards, &errors, durability] {
    for (size_t i = 0; i < shards.size(); ++i) {
      // Caught per shard, so one failed write neither stops the ones after it nor hides which
      // shard it was.
      try {
        store.store_shard(shards[i].fragment_id, *shards[i].bytes, durability);
      } catch (...) {
        errors[i] = std::current_exception();
      }
    }
  };
  try {
    co_await run_on(blocking, std::move(put));
  } catch (...) {
    // The job never ran: no shard was stored.
    for (auto& e : errors) e = std::current_exception();
  }
  co_return errors;
}

// The one-shard form: the failure is thrown instead of returned. `bytes` is a reference and has to
// outlive the wait.
awaitable<void> store_own_shard(Databases& databases, core::ShardStore& store,
                                std::string fragment_id, const core::Bytes& bytes,
                                asio::any_io_executor blocking) {
  std::vector<OwnShard> one(1);
  one[0] = OwnShard{std::move(fragment_id), &bytes};
  auto storing = store_own_shards(databases, store, std::move(one), blocking);
  const auto errors = co_await std::move(storing);
  if (errors[0]) std::rethrow_exception(errors[0]);
}

namespace detail {

void emit(const LogLines& lines) {
  if (lines.empty()) return;
  auto log = logger(kTargetDaemon);
  // The text goes in as an argument, not as the format, so braces in a path or a peer's failure
  // text are not read as placeholders.
  for (const auto& l : lines) log->log(l.level, "{}", l.text);
}

namespace {

awaitable<void> drain(std::shared_ptr<std::atomic<size_t>> next, size_t n,
                      const std::function<awaitable<void>(size_t)>& f) {
  // fetch_add gives each index to exactly one worker. If f throws, this worker ends and the others
  // go on with the indexes left, so an index may stay unrun only once all workers have failed.
  for (size_t i; (i = next->fetch_add(1)) < n;) {
    auto step = f(i);
    co_await std::move(step);
  }
}

// Each task ends on its own; the last to end wakes the caller. (A ranged
// parallel group read its list of operations again after starting the last
// one, which tasks ending at once on other threads had already freed.)
awaitable<void> run_group(std::vector<awaitable<void>> tasks) {
  // An empty group has no last task to send the wake-up, so waiting would never end.
  if (tasks.empty()) co_return;
  auto ex = co_await asio::this_coro::executor;
  struct State {
    State(asio::any_io_executor ex, size_t n) : left(n), done(ex, 1) {}
    std::atomic<size_t> left;
    std::mutex m;
    std::exception_ptr first;
    asio::experimental::concurrent_channel<void(boost::system::error_code)> done;
  };
  // Shared with the completion handlers: the last one may still be inside try_send when the caller
  // wakes and its frame goes away. The channel's one place keeps a wake-up that comes before the
  // caller has begun to wait.
  auto st = std::make_shared<State>(ex, tasks.size());
  for (auto& t : tasks) {
    asio::co_spawn(ex, std::move(t), [st](std::exception_ptr e) {
      if (e) {
        std::lock_guard g(st->m);
        if (!st->first) st->first = e;
      }
      if (st->left.fetch_sub(1) == 1) st->done.try_send(boost::system::error_code{});
    });
  }
  co_await st->done.async_receive(asio::use_awaitable);
  // Read without the lock, since every task has ended by now. The error is thrown only here, after
  // all tasks, so they may refer to the caller's locals; later errors are dropped.
  if (st->first) std::rethrow_exception(st->first);
}

}  // namespace

awaitable<void> for_each_concurrent(size_t n, size_t limit,
                                    std::function<awaitable<void>(size_t)> f) {
  if (n == 0) co_return;
  // A limit of 0 becomes one worker, and 3 items with a limit of 8 start only 3.
  limit = std::clamp<size_t>(limit, 1, n);
  auto next = std::make_shared<std::atomic<size_t>>(0);
  std::vector<awaitable<void>> workers;
  // The workers refer to f in this coroutine's frame, which stays alive because run_group waits
  // for all of them.
  for (size_t w = 0; w < limit; ++w) workers.push_back(drain(next, n, f));
  co_await run_group(std::move(workers));
}

// Waits for both even when one fails, then throws the first failure. A pull relies on this: its
// write and its hash of one chunk both read a buffer that the caller owns.
awaitable<void> both(awaitable<void> a, awaitable<void> b) {
  std::vector<awaitable<void>> tasks;
  tasks.push_back(std::move(a));
  tasks.push_back(std::move(b));
  co_await run_group(std::move(tasks));
}

// A single read may return less than asked, so it is repeated until the buffer is full or a read
// gives 0. A short result thus means the end of the file: 2.5 MiB read through a 1 MiB buffer
// gives 1, 1 and 0.5 MiB, then 0.
size_t read_full(core::env::File& file, std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    const size_t n = file.read(buf.subspan(got));
    if (n == 0) break;
    got += n;
  }
  return got;
}

std::optional<std::string> StalledPeers::failure_of(const std::string& addr) const {
  {
    // Stalls seen by this call come first and do not expire; those remembered across calls do. The
    // lock is released before recent_ takes its own, so the two are never held together.
    std::lock_guard<std::mutex> g(m_);
    auto it = failures_.find(addr);
    if (it != failures_.end()) return it->second;
  }
  if (recent_) return recent_->failure_of(addr);
  return std::nullopt;
}

void StalledPeers::note(const std::string& addr, const std::string& failure,
                        std::chrono::steady_clock::duration took) {
  if (took < bound_) return;  // a quick refusal is tried again for the next shard
  {
    std::lock_guard<std::mutex> g(m_);
    // emplace keeps the first failure of this call, while recent_ takes the newest and restarts
    // its time.
    failures_.emplace(addr, failure);
  }
  if (recent_) recent_->note(addr, failure);
}

// A gate is a channel of `per_peer` places: entering sends into it (and
// waits while it is full), leaving takes one out.
struct PeerGates::Pass::Gate {
  Gate(asio::any_io_executor ex, size_t places) : channel(std::move(ex), places) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
};

// At least one place: with none, entering would wait for a receiver, and only a pass already given
// out receives.
PeerGates::PeerGates(asio::any_io_executor ex, size_t per_peer)
    : ex_(std::move(ex)), per_peer_(std::max<size_t>(1, per_peer)) {}
PeerGates::~PeerGates() = default;

PeerGates::Pass::~Pass() {
  // Takes one entry out, no matter which as they are all alike, and so lets the next waiter in. It
  // does not wait, as a destructor must not. The pass shares ownership of the gate, which
  // therefore outlives the map if need be.
  if (gate_) gate_->channel.try_receive([](boost::system::error_code) {});
}

awaitable<PeerGates::Pass> PeerGates::enter(const std::string& addr) {
  std::shared_ptr<Pass::Gate> gate;
  {
    // The lock covers only the map and is gone before the wait below, so a full gate holds up
    // senders to that peer and nobody else.
    std::lock_guard<std::mutex> g(m_);
    auto& slot = gates_[addr];
    if (!slot) slot = std::make_shared<Pass::Gate>(ex_, per_peer_);
    gate = slot;
  }
  co_await gate->channel.async_send(boost::system::error_code{}, asio::use_awaitable);
  co_return Pass(std::move(gate));
}

// The bound after which a peer counts as stalled: the connect bound.
std::chrono::steady_clock::duration stall_bound(const ServiceSlot<p2p::Network>& network) {
  return network.installed() ? network.get().timings().connect
                                   : std::chrono::steady_clock::duration(std::chrono::seconds(5));
}

ReadContext::ReadContext(Pipeline& p, const core::SecretKey& k)
    : deps(p.deps()),
      pipe(p),
      key(k),
      snapshot(p.deps().peers.list()),
      stalled(p.deps().runtime.clock, stall_bound(p.deps().network), &p.recent_stalls()) {}

// Empty when no key is set: pull and patch then throw NodeLocked before they read or write a
// chunk.
std::optional<core::SecretKey> copy_session_key(Pipeline& pipe) {
  return pipe.deps().session_keys.copy();
}

// Failed lookups in the quota database cost only order or ids, not the call: without scores the
// snapshot's order is used, without ids the rows name just the address. `wanted` only decides
// whether too few peers are logged, so 0 (as a patch passes) logs nothing.
awaitable<Targets> build_targets(Pipeline& pipe, bool warn_scored, size_t wanted, size_t max_per_host) {
  const Deps& deps = pipe.deps();
  Targets t;
  // Stalls and gates are made anew for each call, so kTransfersPerPeer bounds the sends of one
  // call to a peer, not those of all calls together.
  t.stalled = std::make_shared<StalledPeers>(deps.runtime.clock, stall_bound(deps.network), &pipe.recent_stalls());
  t.gates = std::make_shared<PeerGates>(co_await asio::this_coro::executor, kTransfersPerPeer);
  t.placements = pipe.placements().open_scope();
  t.rotation = pipe.next_rotation();
  t.snapshot = deps.peers.list();
  if (t.snapshot.size() < wanted) {
    std::set<std::string> hosts;
    for (const auto& addr : t.snapshot) hosts.insert(address_host(addr));
    const size_t cap = std::max<size_t>(1, max_per_host);
    // The added one is this node, which keeps shards too. For 6 shards at 2 per machine, two peer
    // machines suffice, (2 + 1) * 2 = 6; with one it is 4, and the warning is given.
    if ((hosts.size() + 1) * cap >= wanted) {
      logger(kTargetDaemon)
          ->debug("{} peer(s) on {} machine(s) for {} shards: at most {} per machine, the rest kept here",
                  t.snapshot.size(), hosts.size(), wanted, cap);
    } else {
      logger(kTargetDaemon)
          ->warn("Only {} peers available, need {}. Storing shards locally as fallback.",
                 t.snapshot.size(), wanted);
    }
  }
  std::vector<std::string> scored;
  try {
    auto list = [](core::QuotaDb& q) { return q.list_peers_scored(); };
    scored = co_await deps.databases.with_quota(std::move(list));
  } catch (const std::exception& e) {
    if (warn_scored) logger(kTargetDaemon)->warn("list_peers_scored failed: {}", e.what());
  }
  t.order = shard_target_order(scored, t.snapshot);
  if (!t.order.empty()) {
    // A peer that refused a shard for room is offered none until its wait ends.
    auto checking = waiting_for_room(deps.databases, deps.env);
    const std::set<std::string> full = co_await std::move(checking);
    // Has to come before the ids are looked up, since both lists are read by the same position.
    // The snapshot keeps the full peers.
    std::erase_if(t.order, [&full](const std::string& a) { return full.contains(a); });
  }
  if (t.order.empty()) co_return t;
  auto ids = [order = t.order](core::QuotaDb& q) {
    std::vector<std::string> out;
    for (const auto& addr : order) {
      try {
        out.push_back(q.peer_id_for_addr(addr).value_or(""));
      } catch (const std::exception&) {
        out.emplace_back();  // an unreadable row counts as no peer id
      }
    }
    return out;
  };
  try {
    t.peer_ids = co_await deps.databases.with_quota(std::move(ids));
  } catch (const std::exception&) {
    t.peer_ids.clear();
  }
  // After a failed lookup this gives each target an empty id, so send_shards can index the list by
  // slot without a check.
  t.peer_ids.resize(t.order.size());
  co_return t;
}

namespace {

// Neither `sent` nor `error` set means the shard is kept here: by plan when `failure` is empty,
// after a failed send otherwise. With `error` set it is stored nowhere.
struct ShardOutcome {
  bool sent = false;
  std::string failure;  // the send's failure text, when it failed
  std::exception_ptr error;
};

// Keeps shards here, all in one go; each outcome gets its shard's error.
awaitable<void> store_locally(Pipeline& pipe, std::vector<OwnShard> shards,
                              std::vector<ShardOutcome*> outs, core::env::Durability durability) {
  // outs[i] belongs to shards[i], and what it points to must stay in place until this ends.
  auto storing = store_own_shards(pipe.deps().databases, pipe.store(), std::move(shards),
                                  pipe.blocking(), durability);
  const auto errors = co_await std::move(storing);
  for (size_t i = 0; i < errors.size(); ++i) {
    if (errors[i]) outs[i]->error = core::nest_context(errors[i], "Local shard store");
  }
}

// What sending hands to recording: each chunk's plan (a slot in the target
// order for each shard, or none) and what became of each shard.
struct ShardSends {
  std::vector<std::vector<std::optional<size_t>>> plans;
  std::vector<std::vector<ShardOutcome>> outcomes;
};

// Sends every shard of the chunks at once to the target its plan names, or
// stores it locally (no target, or the send failed). The shards without a
// target are stored together while the others travel. Never throws.
awaitable<ShardSends> send_shards(Pipeline& pipe, const Targets& targets,
                                  const std::vector<ChunkToPlace>& chunks,
                                  core::env::Durability durability) {
  struct Job {
    size_t chunk;
    uint8_t index;
    std::string fragment_id;
  };
  std::vector<Job> jobs;  // the shards with a target
  std::vector<OwnShard> here;
  std::vector<ShardOutcome*> here_outs;
  ShardSends sends;
  sends.outcomes.resize(chunks.size());
  sends.plans.resize(chunks.size());
  for (size_t c = 0; c < chunks.size(); ++c) {
    const size_t count = chunks[c].shards->size();
    sends.outcomes[c].resize(count);
    // The parity count is the cap per host: with 2 data and 1 parity shard each host is sent at
    // most one, so losing it leaves the two needed to rebuild. The ordinal moves the start on, so
    // successive chunks begin at successive peers.
    sends.plans[c] = plan_shard_targets(targets.order, count, chunks[c].parity,
                                        targets.rotation + chunks[c].ordinal);
  }
  // Filled only once every outcome vector is sized: the pointers stay valid.
  for (size_t c = 0; c < chunks.size(); ++c) {
    for (size_t i = 0; i < chunks[c].shards->size(); ++i) {
      const auto index = static_cast<uint8_t>(i);
      std::string fid = core::format_fragment_id(chunks[c].chunk_id, index);
      if (!sends.plans[c][i]) {
        here.push_back({std::move(fid), &(*chunks[c].shards)[i]});
        here_outs.push_back(&sends.outcomes[c][i]);
        continue;
      }
      jobs.push_back({c, index, std::move(fid)});
    }
  }
  const std::string& own_id = pipe.deps().peer_id;
  auto send_one = [&](size_t j) -> awaitable<void> {
    const Job& job = jobs[j];
    const core::Bytes& shard = (*chunks[job.chunk].shards)[job.index];
    ShardOutcome& out = sends.outcomes[job.chunk][job.index];
    const size_t slot = *sends.plans[job.chunk][job.index];
    const std::string& target = targets.order[slot];
    const std::string& target_id = targets.peer_ids[slot];
    core::Result<core::Done> sent;
    {
      auto entering = targets.gates->enter(target);
      // The pass is held to the end of this block only, so a fallback write to the local disk does
      // not keep a place at the peer.
      const PeerGates::Pass pass = co_await std::move(entering);
      bool refused = false;
      {
        std::lock_guard g(targets.refused->m);
        // Asked after the gate, since another shard may have been refused while this one waited.
        // Despite its name the set holds whole target addresses, so a second peer on the same
        // machine is still offered shards.
        refused = targets.refused->hosts.contains(target);
      }
      if (refused) {
        sent = core::failure<core::Done>("refused a shard of this call for room: not offered another");
      } else {
        // Listed before the first byte leaves, so that a prune of this peer beginning during the
        // send knows the shard.
        auto listing = targets.placements->before_send(target, job.fragment_id);
        co_await std::move(listing);
        auto send = [&] {
          return p2p::send_store_shard(pipe.deps().network.get(), shard, target, job.fragment_id, own_id,
                                       target_id, targets.snapshot);
        };
        auto sending = transfer<core::Done>(*targets.stalled, target, send);
        sent = co_await std::move(sending);
        if (!sent.ok()) {
          auto noting = note_room_refusal(pipe.deps().databases, pipe.deps().env, target, sent.failure);
          // The lock is taken only after the wait, never held across one: the coroutine could
          // resume on another thread than the one that locked it.
          if (co_await std::move(noting)) {
            std::lock_guard g(targets.refused->m);
            targets.refused->hosts.insert(target);
          }
        }
      }
    }
    if (sent.ok()) {
      out.sent = true;
      co_return;
    }
    // Kept even when the fallback succeeds, as record_placements puts it into the warning.
    out.failure = sent.failure;
    std::vector<OwnShard> fallback(1);
    fallback[0] = OwnShard{job.fragment_id, &shard};
    std::vector<ShardOutcome*> fallback_out(1, &out);
    auto storing = store_locally(pipe, std::move(fallback), std::move(fallback_out), durability);
    co_await std::move(storing);
  };
  auto storing = store_locally(pipe, std::move(here), std::move(here_outs), durability);
  auto sending = for_each_concurrent(jobs.size(), pipe.max_transfers(), send_one);
  // Neither coroutine has started before this line; here they run side by side. Both use jobs,
  // sends and the chunks by reference, which holds because both are waited for.
  co_await both(std::move(storing), std::move(sending));
  co_return sends;
}

// Turns what became of each shard into the chunk's rows (its holder: the
// target, or this node) and log lines, in shard order; a failed local store
// ends the chunk with its error.
void record_placements(const Targets& targets, const std::vector<ChunkToPlace>& chunks,
                       const ShardSends& sends, PlaceStyle style) {
  for (size_t c = 0; c < chunks.size(); ++c) {
    PlacedChunk& placed = *chunks[c].out;
    for (size_t i = 0; i < sends.outcomes[c].size(); ++i) {
      const ShardOutcome& o = sends.outcomes[c][i];
      const std::string fid = core::format_fragment_id(chunks[c].chunk_id, static_cast<uint8_t>(i));
      const std::optional<size_t> slot = sends.plans[c][i];
      const std::string* target = slot ? &targets.order[*slot] : nullptr;
      if (o.sent) {
        // A row naming no holder would lose the shard.
        MORVANE_CHECK(target != nullptr, "a shard counted as sent has no target");
        if (style == PlaceStyle::Upload) {
          // DEBUG: a line per shard at INFO buried the log of a loading node.
          placed.log.push_back(
              {spdlog::level::debug, fmt::format("Sent shard {} (idx={}) to {}", fid, i, *target)});
        }
        std::optional<std::string> crypto;
        // An empty id means unknown, and the row then leaves it unset instead of storing an empty
        // string.
        if (!targets.peer_ids[*slot].empty()) crypto = targets.peer_ids[*slot];
        placed.rows.push_back({fid, chunks[c].chunk_id, static_cast<uint8_t>(i), *target, crypto});
        continue;
      }
      if (target) {
        placed.log.push_back(
            {spdlog::level::warn,
             style == PlaceStyle::Upload
                 ? fmt::format("Failed to send shard {} to {}: {}. Storing locally.", fid, *target,
                               o.failure)
                 : fmt::format("patch_chunk: shard {} to {}: {} — storing locally", fid, *target,
                               o.failure)});
      }
      if (o.error) {
        // Ends this chunk only; the next ones are still recorded. Rows made so far stay in place,
        // so the caller can drop what they name, as a patch does through drop_unrecorded; the
        // chunk's later shards get no row.
        placed.error = o.error;
        break;
      }
      placed.rows.push_back({fid, chunks[c].chunk_id, static_cast<uint8_t>(i),
                             std::string(core::kHolderLocal), std::nullopt});
    }
  }
}

}  // namespace

// A shard that could not be stored does not throw here: it is left in the `error` of its chunk's
// `out`, which the caller must check before it writes a record. The shards and outputs are pointed
// to and must outlive the call.
awaitable<void> place_chunks(Pipeline& pipe, const Targets& targets, std::vector<ChunkToPlace> chunks,
                             PlaceStyle style, core::env::Durability durability) {
  auto sending = send_shards(pipe, targets, chunks, durability);
  const ShardSends sends = co_await std::move(sending);
  record_placements(targets, chunks, sends, style);
}

}  // namespace detail
awaitable<void> give_back_released(Pipeline& pipe) {
  // Without the replication tracker: only a node without peers gives its
  // copies back here; the others wait for the peers' acknowledgements.
  maintenance::ReclaimDeps deps{pipe.deps().env,     pipe.deps().databases, pipe.store(),
                                pipe.deps().network, pipe.deps().peer_id,   pipe.deps().runtime,
                                &pipe.deps().peers,  nullptr,               pipe.deps().holds};
  // A patch calls this once its new record is written, so a failure is only logged: the new
  // version stands, and just the space of the old one is not given back yet.
  try {
    auto reclaiming = maintenance::reclaim_here(std::move(deps));
    co_await std::move(reclaiming);
  } catch (const std::exception& e) {
    logger(kTargetApi)->warn("Could not give back the space of replaced versions: {}", e.what());
  }
}

}  // namespace morvane::daemon::pipeline
