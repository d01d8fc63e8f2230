/*
 * Each test takes one holder of node state from empty to filled and checks its answers before and
 * after, without starting a node.
 */
#include "daemon/node/services.h"

#include <gtest/gtest.h>

#include "daemon/node/app_state.h"

namespace morvane::daemon {
namespace {

TEST(ServiceSlot, EmptyUntilInstalledThenFixed) {
  struct Routing {
    int buckets = 256;
  };
  ServiceSlot<Routing> slot("routing table");
  EXPECT_FALSE(slot.installed());
  try {
    slot.get();
    // FAIL returns from the test, so the install below runs only once get() has thrown a
    // ServiceError.
    FAIL() << "no error";
  } catch (const ServiceError& e) {
    EXPECT_STREQ(e.what(), "Service not started: routing table");
  }
  slot.install(std::make_shared<Routing>());
  EXPECT_EQ(slot.get().buckets, 256);
  EXPECT_THROW(slot.install(std::make_shared<Routing>()), std::logic_error);
}

TEST(PeerDirectory, RestoredListAndAddresses) {
  PeerDirectory peers;
  EXPECT_EQ(peers.count(), 0u);
  // Two addresses but one id mapping: the count of 2 below follows the address list, not the map.
  peers.restore({"192.0.2.1:7474", "198.51.100.2:7474"}, {{"peer-a", "192.0.2.1:7474"}});
  EXPECT_EQ(peers.count(), 2u);
  EXPECT_EQ(peers.list(), (std::vector<std::string>{"192.0.2.1:7474", "198.51.100.2:7474"}));
  EXPECT_EQ(peers.addr_of("peer-a"), "192.0.2.1:7474");
  EXPECT_FALSE(peers.addr_of("peer-b"));
}

TEST(ShutdownSignal, FiresOnceAndOnlyWhenInstalled) {
  Runtime rt(1, 1);
  ShutdownSignal signal;
  // Firing with nothing installed returns false instead of throwing, and does not use up the one
  // shot that follows.
  EXPECT_FALSE(signal.fire());
  auto [tx, rx] = make_oneshot(rt.io().get_executor());
  signal.install(std::move(tx));
  EXPECT_TRUE(signal.fire());
  EXPECT_TRUE(rx.fired());
  EXPECT_FALSE(signal.fire());
}

}  // namespace
}  // namespace morvane::daemon
