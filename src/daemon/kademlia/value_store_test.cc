#include "daemon/kademlia/value_store.h"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

namespace morvane::daemon::kademlia {
namespace {

using namespace std::chrono_literals;
using TimePoint = std::chrono::steady_clock::time_point;

struct FakeClock {
  TimePoint now = TimePoint() + 1000h;
  MonoClock fn() {
    return [this] { return now; };
  }
};

core::Bytes bytes(std::string_view s) { return core::Bytes(s.begin(), s.end()); }

TEST(DhtStore, ValuesLiveUntilTheirExpiry) {
  FakeClock clock;
  DhtStore store({}, clock.fn());
  EXPECT_TRUE(put_dht_value(store, "k", bytes("v"), 10).ok());
  clock.now += 9s;
  EXPECT_EQ(get_dht_value(store, "k"), bytes("v"));
  clock.now += 1s;  // the expiry instant itself reads as absent
  EXPECT_FALSE(get_dht_value(store, "k"));
  EXPECT_EQ(store.size(), 1u);
  EXPECT_EQ(store.expire(), 1u);
  EXPECT_EQ(store.size(), 0u);
}

TEST(DhtStore, TtlZeroIsNeverReadAndSweptNext) {
  FakeClock clock;
  DhtStore store({}, clock.fn());
  store.put("k", bytes("v"), 0);
  EXPECT_FALSE(store.get("k"));
  EXPECT_EQ(store.expire(), 1u);
}

TEST(DhtStore, ASecondPutReplacesValueAndExpiry) {
  FakeClock clock;
  DhtStore store({}, clock.fn());
  store.put("k", bytes("first"), 100);
  store.put("k", bytes("second"), 10);
  EXPECT_EQ(store.get("k"), bytes("second"));
  clock.now += 10s;
  EXPECT_FALSE(store.get("k"));
  EXPECT_EQ(store.size(), 1u);
  EXPECT_EQ(store.bytes(), 1u + 6u);
}

TEST(DhtStore, HugeTtlDoesNotOverflow) {
  FakeClock clock;
  DhtStore store({}, clock.fn());
  store.put("k", bytes("v"), UINT64_MAX);
  clock.now += 24h * 365 * 100;
  EXPECT_EQ(store.get("k"), bytes("v"));
}

TEST(DhtStore, BoundedInEntriesBytesAndPerAddressShare) {
  FakeClock clock;
  DhtStore store(DhtLimits{4, 100, 2}, clock.fn());
  EXPECT_TRUE(store.put("a1", bytes("v"), 60, "192.0.2.1").ok());
  EXPECT_TRUE(store.put("a2", bytes("v"), 60, "192.0.2.1").ok());
  EXPECT_EQ(store.put("a3", bytes("v"), 60, "192.0.2.1").failure, kValueStoreShareFull);
  // Its own keys it may replace; another address has its own share.
  EXPECT_TRUE(store.put("a2", bytes("w"), 60, "192.0.2.1").ok());
  EXPECT_TRUE(store.put("b1", bytes("v"), 60, "192.0.2.2").ok());
  EXPECT_TRUE(store.put("b2", bytes("v"), 60, "192.0.2.2").ok());
  EXPECT_EQ(store.put("c1", bytes("v"), 60, "192.0.2.3").failure, kValueStoreFull);
  // The node's own values are not held back.
  EXPECT_TRUE(store.put("own", bytes("v"), 60).ok());
  EXPECT_EQ(store.get("own"), bytes("v"));
  // Expired values make room before a put is refused.
  clock.now += 61s;
  EXPECT_TRUE(store.put("c1", bytes("v"), 60, "192.0.2.3").ok());
  // Bytes: key and value count.
  EXPECT_EQ(store.put("c2", core::Bytes(200, 1), 60, "192.0.2.4").failure, kValueStoreFull);
}

TEST(ValueStore, SweepRunsAtOnceAndThenPeriodically) {
  FakeClock clock;
  ValueStore store({}, clock.fn());
  asio::io_context io;
  store.store("k0", bytes("v"), 0);
  // Runs the loop until the store is empty, with a generous bound, so that a
  // busy machine that delays the loop does not fail the test.
  const auto run_until_empty = [&] {
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (store.size() != 0 && std::chrono::steady_clock::now() < give_up) io.run_one_for(10ms);
    return store.size();
  };
  asio::co_spawn(io, run_value_sweep(store, real_clock(), 20ms), asio::detached);
  // The first pass runs at once: the clock has not moved, yet the entry of
  // lifetime 0 goes.
  EXPECT_EQ(run_until_empty(), 0u);
  store.store("k1", bytes("v"), 5);
  clock.now += 5s;
  // A later pass, at the sweep interval, takes the entry that has now expired.
  EXPECT_EQ(run_until_empty(), 0u);
}

}  // namespace
}  // namespace morvane::daemon::kademlia
