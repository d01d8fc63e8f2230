#include "daemon/maintenance/background.h"

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <exception>

#include "daemon/logging/logging.h"
#include "daemon/maintenance/replication.h"
#include "daemon/maintenance/shard_location.h"
#include "daemon/maintenance/store_sweep.h"
#include "daemon/maintenance/sync_pass.h"
#include "daemon/maintenance/deps.h"
#include "daemon/p2p/transport.h"

namespace morvane::daemon::maintenance {
namespace {

// Runs one step; its failure is logged and the road goes on.
awaitable<void> step(const char* name, awaitable<void> body) {
  try {
    co_await std::move(body);
  } catch (const std::exception& e) {
    logger(kTargetDaemon)->error("Background step {} failed: {}", name, e.what());
  }
}

awaitable<void> discard(awaitable<core::ShardStore::SweepResult> a) {
  co_await std::move(a);
}

}  // namespace

namespace {

awaitable<void> race_notify_and_deadline(Notify& notify, Clock& clock,
                                         std::chrono::steady_clock::time_point deadline, bool& notified) {
  auto ex = co_await asio::this_coro::executor;
  auto timer = clock.timer(ex);
  timer->expires_at(deadline);
  auto expiry = timer->wait();
  auto [order, notify_error, timer_error] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, notify.notified(), asio::deferred),
                                                       asio::co_spawn(ex, std::move(expiry), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::deferred);
  (void)timer_error;
  notified = order[0] == 0;
  // The timer won; a notification taken in the same moment stays stored.
  if (!notified && !notify_error) notify.notify_one();
}

// Waits until the notification fires (true) or `ended` does (false). A
// notification taken as `ended` wins stays stored.
awaitable<void> race_notify_and_end(Notify& notify, OneShotReceiver ended, bool& notified) {
  auto ex = co_await asio::this_coro::executor;
  auto [order, notify_error, end_error] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, notify.notified(), asio::deferred),
                                                       asio::co_spawn(ex, ended.wait(), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::deferred);
  (void)end_error;
  notified = order[0] == 0;
  if (!notified && !notify_error) notify.notify_one();
}

// Files queued while the timed road runs are distributed as they arrive,
// until the road has ended: a pass that takes minutes (a rebalance moving
// many shards, a slow peer) must not leave them on this machine alone until
// it ends. True when it distributed any: their manifest change is then the
// notified road's to replicate.
awaitable<bool> serve_inbox_until(Deps deps, const BackgroundTimings& timings, OneShotReceiver road_ended) {
  Clock& clock = deps.runtime.clock;
  bool served = false;
  for (;;) {
    // Looked at first: under a stream of queued files a signal is always
    // pending and would win every race against the road's end.
    if (road_ended.fired()) co_return served;
    bool notified = false;
    auto race = p2p::run_on_own_strand(race_notify_and_end(deps.sync_notify, road_ended, notified));
    co_await std::move(race);
    if (!notified) co_return served;
    auto pause = clock.sleep_for(timings.notify_pause);
    co_await std::move(pause);
    auto distribute = step("inbox distribution", distribute_queued_files(deps));
    co_await std::move(distribute);
    served = true;
  }
}

// The timed road with the inbox served beside it.
awaitable<void> timed_road_serving_inbox(Deps deps, const BackgroundTimings& timings, GcSchedule& gc) {
  auto ex = co_await asio::this_coro::executor;
  auto [end_road, road_ended] = make_oneshot(ex);
  auto road = [](Deps deps, const BackgroundTimings& timings, GcSchedule& gc,
                 OneShotSender end_road) -> awaitable<void> {
    // Fired when the road ends, by return or by error, and never from a
    // destructor: a frame destroyed with the daemon's executor (the server
    // side of the race already gone) must not touch the channel.
    std::exception_ptr error;
    try {
      auto running = run_timed_road(std::move(deps), timings, gc);
      co_await std::move(running);
    } catch (...) {
      error = std::current_exception();
    }
    end_road.fire();
    if (error) std::rethrow_exception(error);
  };
  bool served = false;
  auto serve = [](Deps deps, const BackgroundTimings& timings, OneShotReceiver ended,
                  bool& served) -> awaitable<void> {
    auto serving = serve_inbox_until(std::move(deps), timings, std::move(ended));
    served = co_await std::move(serving);
  };
  // Both are children of this task: a stop of the cycle ends both.
  auto [order, road_error, serve_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, road(deps, timings, gc, std::move(end_road)), asio::deferred),
          asio::co_spawn(ex, serve(deps, timings, road_ended, served), asio::deferred))
          .async_wait(asio::experimental::wait_for_all(), asio::deferred);
  (void)order;
  if (road_error) std::rethrow_exception(road_error);
  if (serve_error) std::rethrow_exception(serve_error);
  if (served) deps.sync_notify.notify_one();
}

}  // namespace

awaitable<bool> notified_before(Notify& notify, Clock& clock, std::chrono::steady_clock::time_point deadline) {
  // The race cancels its loser from the winner's thread: it runs on a strand
  // of its own, as every race on the daemon's several worker threads does.
  bool notified = false;
  auto race = p2p::run_on_own_strand(race_notify_and_deadline(notify, clock, deadline, notified));
  co_await std::move(race);
  co_return notified;
}

awaitable<void> run_timed_road(Deps deps, const BackgroundTimings& timings,
                               GcSchedule& gc) {
  // Each awaitable is named first (the g++ 12 note in runtime/blocking.h).
  auto check = step("peer check", run_peer_check(deps, timings.peer_check));
  co_await std::move(check);
  // A restored manifest learns where its shards are before the pass judges
  // any missing or prunes any.
  auto locate = step("shard location", locate_restored_shards(deps));
  co_await std::move(locate);
  auto sync = step("sync pass", run_sync_pass(deps));
  co_await std::move(sync);
  if (timings.after_pass) {
    auto hold = timings.after_pass();
    co_await std::move(hold);
  }
  auto replicate = step("manifest replication", replicate_manifest(deps));
  co_await std::move(replicate);
  auto collect = step("garbage collection", collect_garbage_when_due(deps, gc));
  co_await std::move(collect);
}

awaitable<void> run_background_cycle(Deps deps, BackgroundTimings timings) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(timings.interval).count();
  logger(kTargetDaemon)
      ->info("Background tasks started (interval: {}s) — peer check → sync → manifest replication", secs);
  GcSchedule gc(timings.gc_every_secs);
  // The store's figures start from a count of it (the daily collection
  // counts it again).
  auto sweeping = step("store sweep", discard(sweep_store(deps, true)));
  co_await std::move(sweeping);
  // A manifest written back while the daemon was down: which peers hold its
  // copy is heard before anything writes to it, then its shards are located.
  auto hearing = step("restored copy", hear_restored_copy(deps));
  co_await std::move(hearing);
  auto locating = step("shard location", locate_restored_shards(deps));
  co_await std::move(locating);
  Clock& clock = deps.runtime.clock;
  auto deadline = clock.now() + timings.interval;
  for (;;) {
    // Once the deadline has passed, the timed road goes first: under a
    // steady stream of queued files a notification is always pending by the
    // end of each distribution, and waiting first let no pass run (no check,
    // no prune, no reclaim) until the stream ended.
    bool notified = false;
    // A snapshot the per-peer interval (or a back-off) held back goes when
    // that ends, however long the timed road's interval is.
    const auto replication_at = deps.replication.next_run();
    const bool replication_first = replication_at && *replication_at < deadline;
    if (clock.now() < deadline) {
      auto waiting = notified_before(deps.sync_notify, clock, replication_first ? *replication_at : deadline);
      notified = co_await std::move(waiting);
    }
    if (!notified && replication_first && clock.now() < deadline) {
      auto replicate = step("manifest replication", replicate_manifest(deps));
      co_await std::move(replicate);
      continue;
    }
    if (notified) {
      auto pause = clock.sleep_for(timings.notify_pause);
      co_await std::move(pause);
      // Files queued meanwhile go out now: a copy that keeps queueing must
      // not leave them on this machine alone until it ends.
      auto distribute = step("inbox distribution", distribute_queued_files(deps));
      co_await std::move(distribute);
      // A restore signals too: its shards are located within the pause.
      auto locate = step("shard location", locate_restored_shards(deps));
      co_await std::move(locate);
      auto replicate = step("manifest replication", replicate_manifest(deps));
      co_await std::move(replicate);
      continue;  // the timed road keeps its deadline
    }
    auto road = timed_road_serving_inbox(deps, timings, gc);
    co_await std::move(road);
    deadline = clock.now() + timings.interval;
  }
}

}  // namespace morvane::daemon::maintenance

namespace morvane::daemon {

awaitable<void> run_background_loop(uint64_t check_interval_secs, maintenance::Deps deps) {
  maintenance::BackgroundTimings timings;
  timings.interval = std::chrono::seconds(check_interval_secs);
  auto cycle = maintenance::run_background_cycle(std::move(deps), timings);
  co_await std::move(cycle);
}

}  // namespace morvane::daemon
