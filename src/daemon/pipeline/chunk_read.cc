// Reading stored chunks back: from the chunk cache, or rebuilt from shards
// found through their holders; every ciphertext is checked against its
// chunk id before it is used, cached or opened.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <limits>
#include <map>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "core/chunk/chunk_seal.h"
#include "core/chunk/chunking.h"
#include "core/crypto/crypto.h"
#include "core/db/quota_db.h"
#include "core/erasure/erasure.h"
#include "core/protocol/checks.h"
#include "core/protocol/codec.h"
#include "daemon/kademlia/routing_table.h"
#include "daemon/kademlia/value_store.h"
#include "daemon/logging/logging.h"
#include "daemon/p2p/network.h"
#include "daemon/p2p/requests.h"
#include "daemon/pipeline/pipeline_internal.h"

namespace morvane::daemon::pipeline::detail {

namespace {

// Tried subsets of a chunk's shards before a rebuild is given up.
constexpr size_t kMaxRebuildAttempts = 1024;
constexpr size_t kLookupFanout = 8;
// A read asks k holders first and the others when those are slow: once the
// first shard is in, the rest of the first ones get twice as long again (at
// least kSpareFloor more) before the spares are asked too; when none has
// come after kSpareSilence, the spares are asked then.
constexpr auto kSpareFloor = std::chrono::milliseconds(50);
constexpr auto kSpareSilence = std::chrono::seconds(5);
// What a spare timer sends on a chunk's channel in place of a task's index.
constexpr size_t kSpareTime = std::numeric_limits<size_t>::max();

int64_t unix_now(const Deps& deps) {
  return std::chrono::duration_cast<std::chrono::seconds>(deps.env.now().time_since_epoch())
      .count();
}

// The first address not in `tried` of a fresh announcement of `peer_id`
// (one filed under another id names some other node).
std::optional<std::string> usable_addr(core::ByteView value, const std::string& peer_id, int64_t now,
                                       const std::vector<std::string>& tried) {
  try {
    const auto a = core::parse_node_announcement(value);
    if (a.peer_id != peer_id || !core::announcement_usable(a, now)) return std::nullopt;
    for (const auto& addr : a.addrs) {
      if (std::find(tried.begin(), tried.end(), addr) == tried.end()) return addr;
    }
  } catch (const std::exception&) {
    // not an announcement: no address from it
  }
  return std::nullopt;
}

// One GetValue exchange; nothing on any failure or other answer.
awaitable<std::optional<core::Bytes>> send_get_value(const p2p::Network& net, std::string addr,
                                                     std::string key) {
  const core::P2pMessage request = core::p2p::GetValue{key};
  auto reply = co_await p2p::exchange_direct(net, addr, request, net.timings().connect);
  if (!reply.ok()) co_return std::nullopt;
  auto value = core::read_get_value_reply(std::move(*reply.value));
  if (!value.ok()) co_return std::nullopt;
  co_return std::move(*value.value);
}

// Where one shard row is asked, and through which relays.
struct Fetch {
  std::string recorded;  // the row's holder
  std::string fragment_id;
  std::string peer_id;  // the holder's peer id, or empty
  std::vector<std::string> candidates;
  size_t index = 0;
};

// One shard row's read: the shard, and each holder address that failed.
struct FetchResult {
  std::optional<core::Bytes> shard;
  std::vector<std::pair<std::string, std::string>> failures;
};

awaitable<Fetch> settle_fetch(ReadContext& ctx, const core::ShardRecord& row) {
  Fetch f{row.peer_id, row.fragment_id, row.crypto_peer_id.value_or(""), ctx.snapshot, row.shard_index};
  if (f.peer_id.empty()) co_return f;
  if (ctx.deps.values.installed()) {
    if (auto v = ctx.deps.values.get().get(f.peer_id)) {
      try {
        for (auto& relay : core::parse_node_announcement(*v).circuit_relays) {
          if (std::find(f.candidates.begin(), f.candidates.end(), relay) == f.candidates.end()) {
            f.candidates.push_back(std::move(relay));
          }
        }
      } catch (const std::exception&) {
        // no announcement: no circuit relays
      }
    }
  }
  co_return f;
}

awaitable<std::optional<core::Bytes>> load_local_shard(asio::any_io_executor blocking, core::ShardStore& store,
                                                       const std::string& fragment_id) {
  auto job = [&store, &fragment_id]() -> std::optional<core::Bytes> {
    try {
      return store.load_shard(fragment_id);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  };
  co_return co_await run_on(std::move(blocking), std::move(job));
}

// Whether the node at `addr` answers a Ping with `peer_id`.
awaitable<bool> answers_as(const Deps& deps, const std::string& addr, const std::string& peer_id) {
  const auto& net = deps.network.get();
  const core::P2pMessage ping = core::p2p::Ping{deps.peer_id, deps.p2p_port};
  auto exchange = p2p::exchange_direct(net, addr, ping, net.timings().connect);
  auto reply = co_await std::move(exchange);
  if (!reply.ok()) co_return false;
  auto pong = core::read_ping_reply(*reply.value);
  co_return pong.ok() && pong.value->peer_id == peer_id;
}

// One shard read. The row's recorded holder is asked first; when it fails
// and the row names the holder's peer id, the address this node knows for
// that id, then one that an announcement of it gives; the local store last.
// An announced address is remembered for the id only when it handed over
// the shard and answers a Ping with that id: anyone may announce anything.
awaitable<FetchResult> fetch_shard_from_holder(ReadContext& ctx, const Fetch& f,
                                              bool ask_stalled) {
  FetchResult out;
  std::vector<std::string> tried;
  auto ask = [&](const std::string& addr) -> awaitable<bool> {
    tried.push_back(addr);
    auto fetch = [&] {
      return p2p::fetch_shard(ctx.deps.network.get(), addr, f.fragment_id, ctx.deps.peer_id, f.peer_id,
                              f.candidates);
    };
    auto fetching = transfer<core::Bytes>(ctx.stalled, addr, fetch, ask_stalled);
    auto got = co_await std::move(fetching);
    if (!got.ok()) {
      out.failures.emplace_back(addr, std::move(got.failure));
      co_return false;
    }
    out.shard = std::move(*got.value);
    co_return true;
  };
  // "local" and "lost" are marks, not addresses: a lost row's holder is
  // found by its peer id, when the row names one, or not at all.
  auto is_address = [](const std::string& addr) { return addr != core::kHolderLocal && addr != core::kHolderLost; };
  auto not_tried = [&](const std::optional<std::string>& addr) {
    return addr && is_address(*addr) && std::find(tried.begin(), tried.end(), *addr) == tried.end();
  };

  // (Each awaitable is named before it is awaited: the g++ 12 note in
  // runtime/blocking.h.)
  if (is_address(f.recorded)) {
    auto asking = ask(f.recorded);
    if (co_await std::move(asking)) co_return out;
  }
  if (f.recorded != core::kHolderLocal && !f.peer_id.empty()) {
    auto knowing = known_holder_addr(ctx.deps, f.peer_id);
    const auto known = co_await std::move(knowing);
    if (not_tried(known)) {
      auto asking = ask(*known);
      if (co_await std::move(asking)) co_return out;
    }
    auto looking = announced_holder_addr(ctx.deps, f.peer_id, tried);
    const auto announced = co_await std::move(looking);
    if (not_tried(announced)) {
      auto asking = ask(*announced);
      if (co_await std::move(asking)) {
        auto pinging = answers_as(ctx.deps, *announced, f.peer_id);
        if (co_await std::move(pinging)) ctx.deps.peers.remember_addr(f.peer_id, *announced);
        co_return out;
      }
    }
  }
  out.shard = co_await load_local_shard(ctx.pipe.blocking(), ctx.pipe.store(), f.fragment_id);
  co_return out;
}

core::ChunkSeal seal_of(const core::ChunkRecord& c) {
  return {c.chunk_id, c.nonce_hex, c.is_compressed};
}

// A chunk opened from the chunk cache, or nothing when it is not cached or
// its cached bytes do not hash to its id (then the entry is dropped, so the
// chunk is rebuilt rather than served). Opening errors go to `out`.
awaitable<bool> opened_from_cache(ReadContext& ctx, const core::ChunkRecord& c, ChunkRead& out) {
  auto& store = ctx.pipe.store();
  auto load = [&store, &c]() -> std::optional<core::Bytes> {
    try {
      return store.load_local_chunk(c.chunk_id);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  };
  std::optional<core::Bytes> cached;
  bool mismatch = false;
  auto open = [&cached, &c, &ctx, &mismatch]() -> core::Bytes {
    try {
      return core::open_chunk(*cached, seal_of(c), ctx.key.get());
    } catch (const core::ChunkIdMismatch&) {
      mismatch = true;
      return {};
    }
  };
  try {
    if (c.ciphertext_size <= kOneJobChunkBytes) {
      auto read_and_open = [&cached, &load, &open]() -> core::Bytes {
        cached = load();
        return cached ? open() : core::Bytes{};
      };
      out.plain = co_await run_on(ctx.pipe.blocking(), std::move(read_and_open));
      if (!cached) co_return false;
    } else {
      cached = co_await run_on(ctx.pipe.blocking(), std::move(load));
      if (!cached) co_return false;
      out.plain = co_await run_on(ctx.pipe.executor(), std::move(open));
    }
  } catch (...) {
    out.error = std::current_exception();
    co_return true;
  }
  if (!mismatch) co_return true;
  out.log.push_back({spdlog::level::warn,
                     fmt::format("Cached chunk {} does not match its id; rebuilding it from its shards",
                                 c.chunk_id)});
  auto drop = [&store, &c] {
    try {
      store.delete_local_chunk(c.chunk_id);
    } catch (const std::exception&) {
      // rewritten below when the rebuild succeeds
    }
  };
  co_await run_on(ctx.pipe.blocking(), std::move(drop));
  co_return false;
}

// One shard fetch run as a task of its own, on a strand of its own so that
// the replies of a chunk's holders are decoded side by side; stopped through
// `stop` once the chunk no longer needs it.
struct ShardTask {
  explicit ShardTask(const asio::any_io_executor& ex) : strand(asio::make_strand(ex)) {}
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal stop;
  FetchResult result;
  bool stopped = false;  // it ended because it was stopped
  bool ended = false;    // read and written on the strand only
};

using EndedChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, size_t)>;

// A wait after which a chunk's spare holders are asked, on a strand of its
// own; stopped through `stop` once the chunk no longer needs it.
struct SpareTimer {
  explicit SpareTimer(const asio::any_io_executor& ex) : strand(asio::make_strand(ex)) {}
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal stop;
  bool ended = false;  // read and written on the strand only
};

// Stops a ShardTask or SpareTimer that has not ended yet, on its strand.
template <class Task>
void stop_on_strand(const std::shared_ptr<Task>& t) {
  asio::post(t->strand, [t] {
    if (!t->ended) t->stop.emit(asio::cancellation_type::terminal);
  });
}

awaitable<void> run_shard_task(ReadContext& ctx, const Fetch& f, bool ask_stalled, ShardTask& t) {
  std::optional<std::string> thrown;
  try {
    auto fetching = fetch_shard_from_holder(ctx, f, ask_stalled);
    t.result = co_await std::move(fetching);
  } catch (const std::exception& e) {
    thrown = e.what();
  }
  if (thrown) {
    // A stop ends a fetch with an exception; anything else is the fetch's
    // own failure and is reported as one.
    t.result = {};
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) {
      t.stopped = true;
    } else {
      t.result.failures.emplace_back(f.recorded, std::move(*thrown));
    }
  }
  t.ended = true;
}

// Fetches a chunk's shards from their holders side by side and rebuilds the
// chunk as soon as the shards in hand give bytes with its id; the fetches
// still running then are stopped. k holders are asked first: the shards
// kept here, then the data shards (whose rebuild is a copy). The others are
// spares, asked for a shard that failed, and all at once when the first ones
// are slow (kSpareFloor), so a slow or hung holder costs a chunk that wait
// and not its bound, and a chunk whose holders answer in step moves no more
// shards than it needs. Holders that stalled lately are asked only when the
// others cannot give enough shards.
awaitable<core::Bytes> rebuilt_from_shards(ReadContext& ctx, const core::ChunkRecord& c,
                                           const std::vector<const core::ShardRecord*>& rows,
                                           LogLines& log) {
  std::vector<Fetch> fetches;
  for (const auto* row : rows) fetches.push_back(co_await settle_fetch(ctx, *row));
  const size_t k = c.data_shards, m = c.parity_shards, n = fetches.size();
  auto is_local = [&fetches](size_t i) { return fetches[i].recorded == core::kHolderLocal; };
  std::vector<size_t> later;
  std::vector<size_t> ready;
  for (size_t i = 0; i < n; ++i) {
    const bool stalled = !is_local(i) && ctx.stalled.failure_of(fetches[i].recorded).has_value();
    (stalled ? later : ready).push_back(i);
  }
  std::stable_sort(ready.begin(), ready.end(), [&](size_t a, size_t b) {
    return std::pair(!is_local(a), fetches[a].index) < std::pair(!is_local(b), fetches[b].index);
  });
  // The first ones: k different shard indices.
  std::vector<size_t> first, spares;
  std::vector<bool> index_taken(k + m);
  for (size_t i : ready) {
    const size_t index = fetches[i].index;
    const bool fresh = index < k + m && !index_taken[index];
    if (first.size() < k && fresh) {
      index_taken[index] = true;
      first.push_back(i);
    } else {
      spares.push_back(i);
    }
  }

  // The tasks use this frame: it must outlast every one of them, so the
  // caller's cancellation is not let in while they run.
  co_await asio::this_coro::reset_cancellation_state(
      [](asio::cancellation_type) { return asio::cancellation_type::none; });
  const auto ex = co_await asio::this_coro::executor;
  // Room for every task's end and both spare timers: a send never waits.
  auto ended = std::make_shared<EndedChannel>(ex, n + 2);
  std::vector<std::shared_ptr<ShardTask>> tasks(n);
  size_t running = 0;
  auto start = [&](size_t i, bool ask_stalled) {
    auto t = std::make_shared<ShardTask>(ex);
    tasks[i] = t;
    ++running;
    asio::co_spawn(t->strand, run_shard_task(ctx, fetches[i], ask_stalled, *t),
                   asio::bind_cancellation_slot(t->stop.slot(), [t, ended, i](std::exception_ptr) {
                     ended->try_send(boost::system::error_code{}, i);
                   }));
  };
  Clock& clock = ctx.deps.runtime.clock;
  const auto asked_at = clock.now();
  std::vector<std::shared_ptr<SpareTimer>> timers;
  auto ask_spares_at = [&](Clock::TimePoint at) {
    auto timer = std::make_shared<SpareTimer>(ex);
    timers.push_back(timer);
    asio::co_spawn(timer->strand, clock.sleep_until(at),
                   asio::bind_cancellation_slot(timer->stop.slot(), [timer, ended](std::exception_ptr e) {
                     timer->ended = true;
                     if (!e) ended->try_send(boost::system::error_code{}, kSpareTime);
                   }));
  };
  auto stop_timers = [&] {
    for (const auto& timer : timers) stop_on_strand(timer);
  };
  auto stop_all = [&] {
    for (const auto& t : tasks) {
      if (t) stop_on_strand(t);
    }
    stop_timers();
  };

  std::vector<std::optional<core::Bytes>> slots(k + m);
  size_t present = 0, tried_with = 0, next_spare = 0, next_later = 0;
  std::optional<core::Bytes> ciphertext;
  std::exception_ptr failure;
  // The spares, then the holders that stalled lately, are asked while the
  // ones asked cannot give the shards wanted (k, one more for each subset
  // that did not rebuild the chunk).
  size_t wanted = k;
  auto top_up = [&] {
    while (!ciphertext && present + running < wanted) {
      if (next_spare < spares.size()) {
        start(spares[next_spare++], false);
      } else if (next_later < later.size()) {
        start(later[next_later++], true);
      } else {
        break;
      }
    }
  };
  for (size_t i : first) start(i, false);
  top_up();
  if (next_spare < spares.size()) ask_spares_at(asked_at + kSpareSilence);
  bool timed = false;  // the wait after the first shard is set
  while (running > 0) {
    auto receiving = ended->async_receive(asio::as_tuple(asio::use_awaitable));
    const auto [ec, i] = co_await std::move(receiving);
    if (ec) {  // not sent by a task or timer: cannot happen while any runs
      --running;
      continue;
    }
    if (i == kSpareTime) {
      while (!ciphertext && next_spare < spares.size()) start(spares[next_spare++], false);
      continue;
    }
    --running;
    ShardTask& t = *tasks[i];
    const size_t index = fetches[i].index;
    if (!ciphertext && t.result.shard && index < k + m && !slots[index]) {
      slots[index] = std::move(t.result.shard);
      ++present;
      if (!timed && next_spare < spares.size()) {
        timed = true;
        const auto now = clock.now();
        ask_spares_at(now + std::max<Clock::Duration>(2 * (now - asked_at), kSpareFloor));
      }
    }
    if (!ciphertext && present >= k && present > tried_with) {
      tried_with = present;
      auto attempt = [&slots, &c, k, m] {
        return rebuild_verified(slots, k, m, c.ciphertext_size, c.chunk_id);
      };
      try {
        ciphertext = co_await run_on(ctx.pipe.executor(), std::move(attempt));
        stop_all();
      } catch (...) {
        failure = std::current_exception();  // a damaged shard: one more is wanted
        ++wanted;
      }
    }
    top_up();
  }
  stop_timers();  // those still waiting
  co_await asio::this_coro::reset_cancellation_state();

  for (size_t i = 0; i < n; ++i) {
    if (!tasks[i]) {
      // A lately stalled holder left unasked fails as it did last time.
      if (auto why = ctx.stalled.failure_of(fetches[i].recorded)) {
        log.push_back({spdlog::level::warn, fmt::format("Failed to fetch shard {} from {}: {}",
                                                        fetches[i].fragment_id, fetches[i].recorded,
                                                        *why)});
      }
      continue;
    }
    if (tasks[i]->stopped) continue;
    for (const auto& [addr, why] : tasks[i]->result.failures) {
      log.push_back({spdlog::level::warn, fmt::format("Failed to fetch shard {} from {}: {}",
                                                      fetches[i].fragment_id, addr, why)});
    }
  }
  if (!ciphertext) {
    std::string why;
    try {
      if (present < k) throw core::ErasureError::insufficient_shards(k, present);
      if (failure) std::rethrow_exception(failure);
      throw ChunkMismatch();
    } catch (const std::exception& e) {
      why = e.what();
    }
    // Each shard not in hand, with what became of it: the owner sees which
    // holders to bring back.
    std::vector<std::string> missing;
    for (size_t i = 0; i < n; ++i) {
      const Fetch& f = fetches[i];
      if (f.index < k + m && slots[f.index]) continue;
      std::string what;
      if (tasks[i] && !tasks[i]->result.failures.empty()) {
        const auto& [addr, text] = tasks[i]->result.failures.back();
        what = addr + ": " + text;
      } else if (!tasks[i]) {
        what = ctx.stalled.failure_of(f.recorded).value_or("not asked");
      } else if (f.recorded == core::kHolderLost) {
        what = "its holder is lost";
      } else {
        what = "not read from this node's store";
      }
      missing.push_back(fmt::format("{} ({})", f.fragment_id, what));
    }
    throw NotRebuildable(fmt::format("Reconstruction failed for chunk {}: {}{}{}", c.chunk_id, why,
                                     missing.empty() ? "" : " — missing shards: ",
                                     fmt::join(missing, ", ")));
  }
  co_return std::move(*ciphertext);
}

// Keeps a rebuilt chunk in the chunk cache; a failure is only logged.
awaitable<void> cache_rebuilt(ReadContext& ctx, const core::ChunkRecord& c,
                              const core::Bytes& ciphertext, std::string& failure) {
  auto& store = ctx.pipe.store();
  auto cache = [&store, &c, &ciphertext]() -> std::string {
    try {
      store.store_local_chunk(c.chunk_id, ciphertext, kCacheDurability);
      return {};
    } catch (const std::exception& e) {
      return e.what();
    }
  };
  try {
    failure = co_await run_on(ctx.pipe.blocking(), std::move(cache));
  } catch (const std::exception& e) {
    failure = e.what();
  }
}

// Opens a rebuilt chunk, whose id the rebuild has checked.
awaitable<void> open_rebuilt(ReadContext& ctx, const core::ChunkRecord& c, const core::Bytes& ciphertext,
                             ChunkRead& out) {
  try {
    auto open = [&c, &ciphertext, &ctx] {
      return core::open_chunk(ciphertext, seal_of(c), ctx.key.get(), core::IdCheck::already_checked);
    };
    out.plain = co_await run_on(ctx.pipe.executor(), std::move(open));
  } catch (...) {
    out.error = std::current_exception();
  }
}

awaitable<void> read_one(ReadContext& ctx, const core::ChunkRecord& c,
                         const std::vector<const core::ShardRecord*>& rows, ChunkRead& out) {
  core::Bytes ciphertext;
  try {
    if (co_await opened_from_cache(ctx, c, out)) co_return;
    ciphertext = co_await rebuilt_from_shards(ctx, c, rows, out.log);
  } catch (...) {
    out.error = std::current_exception();
    co_return;
  }
  // A rebuilt chunk is cached while it is opened.
  std::string cache_failure;
  auto caching = cache_rebuilt(ctx, c, ciphertext, cache_failure);
  auto opening = open_rebuilt(ctx, c, ciphertext, out);
  co_await both(std::move(caching), std::move(opening));
  if (!cache_failure.empty()) {
    out.log.push_back({spdlog::level::warn, fmt::format("Could not cache reconstructed chunk {}: {}",
                                                        c.chunk_id, cache_failure)});
  }
}

}  // namespace

std::optional<core::Bytes> open_cached_small_chunk(core::ShardStore& store, const core::ChunkRecord& c,
                                                   const core::SecretKey& key) {
  try {
    const core::Bytes cached = store.load_local_chunk(c.chunk_id);
    return core::open_chunk(cached, seal_of(c), key.get());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

awaitable<std::optional<std::string>> known_holder_addr(const Deps& deps, std::string peer_id) {
  if (auto a = deps.peers.addr_of(peer_id)) co_return std::move(*a);
  try {
    auto lookup = [&peer_id](core::QuotaDb& q) { return q.addr_for_peer_id(peer_id); };
    if (auto a = co_await deps.databases.with_quota(std::move(lookup))) {
      deps.peers.remember_addr(peer_id, *a);
      co_return std::move(*a);
    }
  } catch (const std::exception&) {
    // nothing known: the look-up may still find it
  }
  co_return std::nullopt;
}

awaitable<std::optional<std::string>> announced_holder_addr(const Deps& deps, std::string peer_id,
                                                             std::vector<std::string> tried) {
  if (deps.values.installed()) {
    if (auto v = deps.values.get().get(peer_id)) {
      if (auto a = usable_addr(*v, peer_id, unix_now(deps), tried)) co_return std::move(*a);
    }
  }
  const auto target = core::parse_node_id(peer_id);
  if (!target || !deps.routing.installed() || !deps.network.installed()) co_return std::nullopt;
  const auto entries = deps.routing.get().closest_peers(*target, kLookupFanout);
  for (const auto& entry : entries) {
    auto value = co_await send_get_value(deps.network.get(), entry.addr, peer_id);
    if (!value) continue;
    if (auto a = usable_addr(*value, peer_id, unix_now(deps), tried)) co_return std::move(*a);
  }
  co_return std::nullopt;
}

core::Bytes rebuild_verified(const std::vector<std::optional<core::Bytes>>& slots, size_t k, size_t m,
                             uint64_t ciphertext_size, const std::string& chunk_id) {
  // Every shard of a chunk has the same length; one of another length is
  // damaged and would only make the rebuild fail.
  const size_t shard_len = k ? static_cast<size_t>((ciphertext_size + k - 1) / k) : 0;
  std::vector<size_t> present;
  for (size_t i = 0; i < slots.size(); ++i) {
    if (slots[i] && slots[i]->size() == shard_len) present.push_back(i);
  }
  if (present.size() < k) throw core::ErasureError::insufficient_shards(k, present.size());
  // The first k present shards, then every other choice of k, in order.
  std::vector<size_t> pick(k);
  for (size_t i = 0; i < k; ++i) pick[i] = i;
  for (size_t attempt = 0; attempt < kMaxRebuildAttempts; ++attempt) {
    std::vector<std::optional<core::Bytes>> subset(k + m);
    for (size_t i : pick) subset[present[i]] = slots[present[i]];
    core::Bytes out = core::erasure_reconstruct(subset, k, m, ciphertext_size);
    if (core::blake3_hex(out) == chunk_id) return out;
    // Next combination of k among the present shards.
    size_t i = k;
    while (i > 0 && pick[i - 1] == present.size() - k + (i - 1)) --i;
    if (i == 0) break;
    ++pick[i - 1];
    for (size_t j = i; j < k; ++j) pick[j] = pick[j - 1] + 1;
  }
  throw ChunkMismatch();
}

size_t read_window(const Pipeline& pipe, const core::FileRecord& record) {
  size_t width = 1;
  for (const auto& c : record.chunks) width = std::max<size_t>(width, c.data_shards + c.parity_shards);
  return std::clamp<size_t>(pipe.max_transfers() / width, 1, pipe.window());
}

namespace {

// Each chunk's shard rows, for the chunks of `record` at `indices`.
std::vector<std::vector<const core::ShardRecord*>> rows_of(const core::FileRecord& record,
                                                          const std::vector<size_t>& indices) {
  std::vector<std::vector<const core::ShardRecord*>> rows(indices.size());
  std::multimap<std::string_view, size_t> slot_of;
  for (size_t i = 0; i < indices.size(); ++i) slot_of.emplace(record.chunks[indices[i]].chunk_id, i);
  for (const auto& s : record.shards) {
    auto [lo, hi] = slot_of.equal_range(s.chunk_id);
    for (auto it = lo; it != hi; ++it) rows[it->second].push_back(&s);
  }
  return rows;
}

// One chunk read on its way: done once its task has ended.
struct ReadInFlight {
  ChunkRead read;
  std::atomic<bool> done{false};
};

awaitable<void> read_task(ReadContext& ctx, const core::ChunkRecord& c,
                          const std::vector<const core::ShardRecord*>& rows, ReadInFlight& f,
                          Notify& finished) {
  co_await read_one(ctx, c, rows, f.read);
  f.done.store(true, std::memory_order_release);
  finished.notify_one();
}

}  // namespace

awaitable<std::vector<ChunkRead>> read_chunks(ReadContext& ctx, const core::FileRecord& record,
                                              std::vector<size_t> indices) {
  const size_t count = indices.size();
  const auto rows = rows_of(record, indices);
  std::vector<ChunkRead> out(count);
  auto one = [&](size_t i) -> awaitable<void> {
    co_await read_one(ctx, record.chunks[indices[i]], rows[i], out[i]);
  };
  co_await for_each_concurrent(count, count, one);
  co_return out;
}

awaitable<void> read_chunks_in_order(ReadContext& ctx, const core::FileRecord& record,
                                     std::vector<size_t> indices,
                                     std::function<awaitable<void>(core::Bytes&)> take) {
  // A window of chunks on their way: a new chunk starts as soon as the
  // oldest one has been handed over, so one slow chunk does not hold up the
  // start of the ones after it.
  const size_t limit = read_window(ctx.pipe, record);
  const auto rows = rows_of(record, indices);
  // The tasks use this frame: it must outlast every one of them.
  co_await asio::this_coro::reset_cancellation_state(
      [](asio::cancellation_type) { return asio::cancellation_type::none; });
  const auto ex = co_await asio::this_coro::executor;
  Notify finished(ex);
  std::deque<std::unique_ptr<ReadInFlight>> flight;
  std::exception_ptr error;
  size_t next = 0;
  for (;;) {
    while (!error && next < indices.size() && flight.size() < limit) {
      flight.push_back(std::make_unique<ReadInFlight>());
      asio::co_spawn(ex, read_task(ctx, record.chunks[indices[next]], rows[next], *flight.back(), finished),
                     asio::detached);
      ++next;
    }
    if (flight.empty()) break;
    if (!flight.front()->done.load(std::memory_order_acquire)) {
      co_await finished.notified();
      continue;
    }
    // The tasks still running use this frame: after an error they are
    // waited for, and their chunks dropped.
    ChunkRead& r = flight.front()->read;
    if (!error) {
      try {
        emit(r.log);
        if (r.error) std::rethrow_exception(r.error);
        auto taking = take(r.plain);
        co_await std::move(taking);
      } catch (...) {
        error = std::current_exception();
      }
    }
    flight.pop_front();
  }
  co_await asio::this_coro::reset_cancellation_state();
  if (error) std::rethrow_exception(error);
}

}  // namespace morvane::daemon::pipeline::detail
