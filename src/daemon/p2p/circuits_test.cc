#include "daemon/p2p/circuits.h"

#include <gtest/gtest.h>

#include "daemon/p2p/p2p_test_util.h"
#include "daemon/p2p/sim_network.h"

namespace morvane::daemon::p2p {
namespace {

using namespace std::chrono_literals;
using testing::run_io;

TEST(RelaySlots, CountUpToTheLimitAndGiveBackWhenDropped) {
  Circuits c;
  {
    auto a = c.take_relay_slot(2);
    auto b = c.take_relay_slot(2);
    ASSERT_TRUE(a && b);
    EXPECT_FALSE(c.take_relay_slot(2));
    EXPECT_EQ(c.relay_active(), 2u);  // the refused one took nothing
    RelaySlot moved = std::move(*a);
    a.reset();
    EXPECT_EQ(c.relay_active(), 2u);  // a move carries the count along
  }
  EXPECT_EQ(c.relay_active(), 0u);
  EXPECT_FALSE(c.take_relay_slot(0));
  EXPECT_EQ(c.relay_active(), 0u);
}

class Registry : public ::testing::Test {
 protected:
  Registry() : sim_(io_.get_executor()) {}

  // A hand-over whose stream is one end of a fresh simulated connection.
  Handover handover(const std::string& from) {
    sim_.host("192.0.2.9");
    auto listener = run_io(io_, sim_.host("192.0.2.9")->listen("192.0.2.9:1"));
    auto s = run_io(io_, sim_.host("192.0.2.8")->connect("192.0.2.9:1", 1s));
    return Handover{s, from, *circuits_.take_relay_slot(10)};
  }
  std::optional<Handover> receive(Registration& r, Duration wait) {
    return run_io(io_, r.receiver.receive(wait));
  }

  asio::io_context io_;
  SimNetwork sim_;
  Circuits circuits_;
  const asio::any_io_executor ex_ = io_.get_executor();
};

TEST_F(Registry, AHandOverReachesTheRegistrationOnce) {
  auto reg = circuits_.add("aaaa0000aaaa0000", "192.0.2.1:40000", 10, ex_);
  ASSERT_TRUE(reg);
  auto entry = circuits_.take("aaaa0000aaaa0000");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->addr, "192.0.2.1:40000");
  EXPECT_FALSE(circuits_.take("aaaa0000aaaa0000"));  // a second requester finds nothing
  EXPECT_FALSE(entry->sender.send(handover("bbbb")));
  auto got = receive(*reg, 1s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->from_peer_id, "bbbb");
  EXPECT_EQ(circuits_.relay_active(), 1u);
}

TEST_F(Registry, TheWaitEndsWhenTheTimeRunsOutOrTheEntryIsDropped) {
  auto reg = circuits_.add("aaaa0000aaaa0000", "a", 10, ex_);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(receive(*reg, 100ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
  // The registration's task is gone: a hand-over comes back to its sender.
  auto entry = circuits_.take("aaaa0000aaaa0000");
  reg.reset();
  auto back = entry->sender.send(handover("bbbb"));
  ASSERT_TRUE(back);
  back.reset();
  EXPECT_EQ(circuits_.relay_active(), 0u);

  auto reg2 = circuits_.add("aaaa0000aaaa0000", "a", 10, ex_);
  circuits_.take("aaaa0000aaaa0000").reset();  // taken and dropped unsent
  EXPECT_FALSE(receive(*reg2, 5s));
}

TEST_F(Registry, ANewerRegistrationOfTheSameIdSurvivesTheOldOnesCleanUp) {
  auto old_reg = circuits_.add("aaaa0000aaaa0000", "old", 10, ex_);
  auto new_reg = circuits_.add("aaaa0000aaaa0000", "new", 10, ex_);
  ASSERT_TRUE(old_reg && new_reg);
  EXPECT_FALSE(receive(*old_reg, 5s));  // replaced: its wait ends at once
  EXPECT_FALSE(circuits_.remove("aaaa0000aaaa0000", old_reg->generation));
  ASSERT_TRUE(circuits_.is_registered("aaaa0000aaaa0000"));
  EXPECT_EQ(circuits_.take("aaaa0000aaaa0000")->addr, "new");
}

TEST_F(Registry, CapacityCountsEveryEntryAndPutBackYieldsToANewerOne) {
  ASSERT_TRUE(circuits_.add("aaaa0000aaaa0000", "a", 2, ex_));
  ASSERT_TRUE(circuits_.add("bbbb0000bbbb0000", "b", 2, ex_));
  EXPECT_FALSE(circuits_.add("aaaa0000aaaa0000", "a2", 2, ex_));  // same id counts too
  EXPECT_EQ(circuits_.registered(), 2u);

  auto taken = circuits_.take("aaaa0000aaaa0000");
  auto newer = circuits_.add("aaaa0000aaaa0000", "newer", 2, ex_);
  circuits_.put_back("aaaa0000aaaa0000", std::move(*taken));
  EXPECT_EQ(circuits_.take("aaaa0000aaaa0000")->addr, "newer");

  auto b = circuits_.take("bbbb0000bbbb0000");
  circuits_.put_back("bbbb0000bbbb0000", std::move(*b));
  EXPECT_TRUE(circuits_.is_registered("bbbb0000bbbb0000"));
}

}  // namespace
}  // namespace morvane::daemon::p2p
