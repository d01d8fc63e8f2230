#include "daemon/maintenance/background.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "daemon/maintenance/sim_nodes_test_util.h"

namespace morvane::daemon::maintenance {
namespace {

using namespace std::chrono_literals;

class BackgroundTest : public testing::SimNodesTest {
 protected:
  BackgroundTest() : node(add_node("192.0.2.1", std::string(64, 'a'))) {}

  // Lets the cycle run for `d` of real time, signalling every `every` when set.
  void run_for(std::chrono::milliseconds d, std::optional<std::chrono::milliseconds> every = std::nullopt) {
    run([](std::shared_ptr<AppState> state, std::chrono::milliseconds d,
           std::optional<std::chrono::milliseconds> every) -> awaitable<void> {
      asio::steady_timer timer(co_await asio::this_coro::executor);
      const auto end = std::chrono::steady_clock::now() + d;
      while (std::chrono::steady_clock::now() < end) {
        timer.expires_after(every.value_or(d));
        co_await timer.async_wait(asio::use_awaitable);
        if (every) state->sync_notify().notify_one();
      }
    }(node.state, d, every));
  }
  // Lets the cycle run until `done` holds, at most `bound` of real time;
  // returns how long that took.
  template <class Pred>
  std::chrono::steady_clock::duration run_until(Pred done, std::chrono::milliseconds bound = 30s) {
    const auto start = std::chrono::steady_clock::now();
    while (!done() && std::chrono::steady_clock::now() - start < bound) run_for(10ms);
    return std::chrono::steady_clock::now() - start;
  }
  // Runs the cycle with `t` for `d` of real time, signalling every `every`,
  // then stops it and waits for its end: a database job of it still on its
  // way would otherwise come back to an io_context already gone.
  void run_cycle(const BackgroundTimings& t, std::chrono::milliseconds d, std::chrono::milliseconds every) {
    asio::cancellation_signal stop;
    bool ended = false;
    asio::co_spawn(io_, run_background_cycle(maintenance_deps(node.state), t),
                   asio::bind_cancellation_slot(stop.slot(), [&ended](std::exception_ptr) { ended = true; }));
    run_for(d, every);
    stop.emit(asio::cancellation_type::terminal);
    io_.restart();
    while (!ended) io_.run_one();
  }
  size_t timed_roads() const { return logs_.count("Peer check: starting cycle"); }
  size_t notified_roads() const { return logs_.count("[manifest] session key not set"); }

  testing::SimNode& node;
};

// A change that the per-peer interval holds back reaches the peer when the
// interval ends, though the timed road's interval is an hour away.
TEST_F(BackgroundTest, ASnapshotHeldBackByThePeerIntervalGoesWhenItEnds) {
  auto& keeper = add_node("192.0.2.2", std::string(64, 'b'));
  lists(keeper, node);
  lists(node, keeper);
  core::Key key;
  key.fill(0x42);
  node.state->session_key().set(key);
  // The interval is long against the steps below, so that a slow machine
  // cannot pass it between the second change and its check.
  node.state->replication().set_timings({2s, 2s, 2s});
  BackgroundTimings t;
  t.interval = std::chrono::hours(1);
  t.notify_pause = 1ms;
  asio::cancellation_signal stop;
  bool ended = false;
  asio::co_spawn(io_, run_background_cycle(maintenance_deps(node.state), t),
                 asio::bind_cancellation_slot(stop.slot(), [&ended](std::exception_ptr) { ended = true; }));
  // Through the manifest's executor, as the routes write: the cycle's jobs
  // may still hold the connection on another thread.
  auto change = [&](const std::string& path) {
    run(node.state->databases().with_manifest([path](core::Manifest& m) {
      m.insert_file(core::FileRecord{path, 1, std::string(64, '0'), 1, std::nullopt, {}, {}});
      return true;
    }));
    node.state->sync_notify().notify_one();
  };
  const std::string pushed = "[manifest] snapshot pushed to " + keeper.addr;
  change("a");
  run_until([&] { return logs_.count(pushed) >= 1; });
  ASSERT_EQ(logs_.count(pushed), 1u);
  const auto first = std::chrono::steady_clock::now();
  change("b");
  run_for(100ms);
  if (std::chrono::steady_clock::now() - first < 1500ms) {
    EXPECT_EQ(logs_.count(pushed), 1u) << "held back by the interval";
  }
  run_until([&] { return logs_.count(pushed) >= 2; });
  EXPECT_EQ(logs_.count(pushed), 2u) << "sent when the interval ended";
  EXPECT_GE(std::chrono::steady_clock::now() - first, 1s) << "not before the interval ended";
  EXPECT_EQ(timed_roads(), 0u);
  stop.emit(asio::cancellation_type::terminal);
  io_.restart();
  while (!ended) io_.run_one();
}

TEST_F(BackgroundTest, NotificationsMoreFrequentThanTheIntervalDoNotStarveTheTimedRoad) {
  BackgroundTimings t;
  t.interval = 200ms;
  t.notify_pause = 1ms;
  run_cycle(t, 1200ms, 20ms);
  EXPECT_TRUE(logs_.has("Background tasks started (interval: 0s)"));
  EXPECT_GE(timed_roads(), 3u);
  EXPECT_LE(timed_roads(), 7u);
  // Each timed road ends with a replication, each notification road is one.
  EXPECT_GT(notified_roads(), timed_roads());
}

// A stream of queued files that never pauses (a notification always
// pending when a distribution ends) still lets the timed road run once its
// deadline has passed.
TEST_F(BackgroundTest, ANotificationAlwaysPendingDoesNotStarveTheTimedRoad) {
  BackgroundTimings t;
  t.interval = 100ms;
  t.notify_pause = 10ms;  // longer than the gap between notifications
  run_cycle(t, 1000ms, 2ms);
  // About nine on a quiet machine; none at all when the notifications win.
  EXPECT_GE(timed_roads(), 2u);
  EXPECT_GT(notified_roads(), timed_roads());
}

// Files queued one after another go out as they come, each before the next
// arrives, with no timed pass in sight: a long copy is not left on this
// machine alone until it ends.
TEST_F(BackgroundTest, QueuedFilesAreDistributedWhileMoreKeepArriving) {
  core::Key key{};
  key.fill(3);
  node.state->session_key().set(key);
  BackgroundTimings t;
  t.interval = std::chrono::hours(1);
  t.notify_pause = 1ms;
  asio::cancellation_signal stop;
  bool ended = false;
  asio::co_spawn(io_, run_background_cycle(maintenance_deps(node.state), t),
                 asio::bind_cancellation_slot(stop.slot(), [&ended](std::exception_ptr) { ended = true; }));
  constexpr int kFiles = 12;
  const auto dir = node.state->layout().inbox_dir();
  std::filesystem::create_directories(dir);
  auto pending = [&] {
    auto list = [](core::Manifest& m) { return m.list_inbox_files(); };
    return run(node.state->databases().with_manifest(std::move(list))).size();
  };
  int distributed_in_time = 0;
  for (int i = 0; i < kFiles; ++i) {
    const std::string inbox = (dir / (std::to_string(i) + ".inbox")).string();
    const std::string text = "file " + std::to_string(i);
    std::ofstream(inbox) << text;
    auto queue = [vpath = "copy/f" + std::to_string(i), size = text.size(), inbox](core::Manifest& m) {
      m.queue_inbox_file(vpath, static_cast<int64_t>(size), inbox);
      return 0;
    };
    run(node.state->databases().with_manifest(std::move(queue)));
    node.state->sync_notify().notify_one();
    // Waits on the outcome, not on a time: at most a generous bound.
    for (int polls = 0; polls < 2000 && pending() > 0; ++polls) {
      run([]() -> awaitable<void> {
        asio::steady_timer pause(co_await asio::this_coro::executor, 5ms);
        co_await pause.async_wait(asio::use_awaitable);
      }());
    }
    if (pending() == 0) ++distributed_in_time;
  }
  stop.emit(asio::cancellation_type::terminal);
  io_.restart();
  while (!ended) io_.run_one();
  EXPECT_EQ(distributed_in_time, kFiles);
  EXPECT_EQ(timed_roads(), 0u);
  EXPECT_GE(logs_.count("Inbox: 1 of 1 queued file(s) distributed"), 1u);
}

// A timed road held open (as by a rebalance moving many shards) does not
// hold back files queued meanwhile: they are distributed as they arrive,
// while the road still runs.
TEST_F(BackgroundTest, FilesQueuedDuringALongPassAreDistributedBeforeItEnds) {
  core::Key key{};
  key.fill(5);
  node.state->session_key().set(key);
  BackgroundTimings t;
  t.interval = 1ms;  // the timed road comes first
  t.notify_pause = 1ms;
  auto [release, released] = make_oneshot(io_.get_executor());
  std::atomic<int> held{0}, let_go{0};
  t.after_pass = [&held, &let_go, released]() -> awaitable<void> {
    ++held;
    co_await OneShotReceiver(released).wait();
    ++let_go;
  };
  asio::cancellation_signal stop;
  bool ended = false;
  asio::co_spawn(io_, run_background_cycle(maintenance_deps(node.state), t),
                 asio::bind_cancellation_slot(stop.slot(), [&ended](std::exception_ptr) { ended = true; }));
  run_until([&] { return held.load() > 0; });
  ASSERT_EQ(held.load(), 1);
  const auto dir = node.state->layout().inbox_dir();
  std::filesystem::create_directories(dir);
  for (int i = 0; i < 3; ++i) {
    const std::string inbox = (dir / ("held" + std::to_string(i) + ".inbox")).string();
    std::ofstream(inbox) << "queued during the pass " << i;
    auto queue = [vpath = "during/f" + std::to_string(i), inbox](core::Manifest& m) {
      m.queue_inbox_file(vpath, 24, inbox);
      return 0;
    };
    run(node.state->databases().with_manifest(std::move(queue)));
    node.state->sync_notify().notify_one();
  }
  auto pending = [&] {
    auto list = [](core::Manifest& m) { return m.list_inbox_files(); };
    return run(node.state->databases().with_manifest(std::move(list))).size();
  };
  run_until([&] { return pending() == 0; }, 10s);
  EXPECT_EQ(pending(), 0u) << "distributed while the pass was held";
  EXPECT_EQ(let_go.load(), 0) << "the road was still held";
  EXPECT_EQ(held.load(), 1);
  release.fire();
  run_until([&] { return let_go.load() > 0; });
  EXPECT_EQ(let_go.load(), 1);
  stop.emit(asio::cancellation_type::terminal);
  io_.restart();
  while (!ended) io_.run_one();
}

TEST_F(BackgroundTest, ASignalIsKeptUntilTheNextWaitAndSeveralMakeOne) {
  auto& notify = node.state->sync_notify();
  const auto far = std::chrono::steady_clock::now() + 10s;
  notify.notify_one();
  notify.notify_one();
  EXPECT_TRUE(run(notified_before(notify, real_clock(), far)));
  const auto soon = std::chrono::steady_clock::now() + 30ms;
  EXPECT_FALSE(run(notified_before(notify, real_clock(), soon)));
  EXPECT_FALSE(run(notified_before(notify, real_clock(), std::chrono::steady_clock::now())));
}

TEST_F(BackgroundTest, ATimedRoadRunsEveryStepAndTheFirstOneCollects) {
  node.quota->upsert_peer({std::string(64, 'd'), "192.0.2.4:7474", 100.0, 0, 0, 0, 1});
  node.quota->record_hosted_shard("d1_0", std::string(64, 'd'));
  GcSchedule gc;
  run(run_timed_road(maintenance_deps(node.state), BackgroundTimings{}, gc));
  EXPECT_TRUE(logs_.has("Peer check: no peers registered"));
  EXPECT_TRUE(logs_.has("[manifest] session key not set"));
  EXPECT_TRUE(logs_.has("GC: total — 1 shard(s)"));
  EXPECT_NE(gc.last(), 0);
}

}  // namespace
}  // namespace morvane::daemon::maintenance
