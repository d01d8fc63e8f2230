#include "daemon/p2p/circuits.h"

#include <gtest/gtest.h>

#include <thread>

#include "daemon/p2p/p2p_test_util.h"
#include "daemon/p2p/sim_network.h"

namespace morvane::daemon::p2p {
namespace {

using namespace std::chrono_literals;
using testing::run_io;

TEST(RelaySlots, CountUpToTheLimitAndGiveBackWhenDropped) {
  Circuits c{real_clock()};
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
  Registry() : sim_(io_.get_executor(), real_clock()) {}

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
  // A registration from `addr` ("ip:port"); its refusal is kept in `refused_`.
  std::optional<Registration> add(const std::string& id, const std::string& addr, size_t limit = 10,
                                  bool listed = false) {
    auto hp = split_host_port(addr);
    auto out = circuits_.add(id, Registrant{addr, hp ? hp->host : addr, listed}, limit, hold_, ex_);
    refused_ = out.refusal;
    displaced_ = out.displaced;
    return std::move(out.registration);
  }

  asio::io_context io_;
  SimNetwork sim_;
  Circuits circuits_{real_clock()};
  const asio::any_io_executor ex_ = io_.get_executor();
  Duration hold_ = std::chrono::seconds(90);
  RegisterOutcome::Refusal refused_ = RegisterOutcome::Refusal::None;
  std::optional<std::string> displaced_;
};

TEST_F(Registry, AHandOverReachesTheRegistrationOnce) {
  auto reg = add("aaaa0000aaaa0000", "192.0.2.1:40000");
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
  auto reg = add("aaaa0000aaaa0000", "192.0.2.1:40000");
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

  auto reg2 = add("aaaa0000aaaa0000", "192.0.2.1:40000");
  circuits_.take("aaaa0000aaaa0000").reset();  // taken and dropped unsent
  EXPECT_FALSE(receive(*reg2, 5s));
}

TEST_F(Registry, ANewerRegistrationOfTheSameIdSurvivesTheOldOnesCleanUp) {
  auto old_reg = add("aaaa0000aaaa0000", "192.0.2.1:40000");
  auto new_reg = add("aaaa0000aaaa0000", "192.0.2.1:40001");
  ASSERT_TRUE(old_reg && new_reg);
  EXPECT_FALSE(receive(*old_reg, 5s));  // replaced: its wait ends at once
  EXPECT_FALSE(circuits_.remove("aaaa0000aaaa0000", old_reg->generation));
  ASSERT_TRUE(circuits_.is_registered("aaaa0000aaaa0000"));
  EXPECT_EQ(circuits_.take("aaaa0000aaaa0000")->addr, "192.0.2.1:40001");
}

TEST_F(Registry, CapacityCountsEveryEntryAndPutBackYieldsToANewerOne) {
  ASSERT_TRUE(add("aaaa0000aaaa0000", "192.0.2.1:1", 2));
  ASSERT_TRUE(add("bbbb0000bbbb0000", "192.0.2.2:1", 2));
  EXPECT_FALSE(add("aaaa0000aaaa0000", "192.0.2.1:2", 2));  // same id counts too
  EXPECT_EQ(refused_, RegisterOutcome::Refusal::AtCapacity);
  EXPECT_EQ(circuits_.registered(), 2u);

  auto taken = circuits_.take("aaaa0000aaaa0000");
  auto newer = add("aaaa0000aaaa0000", "192.0.2.1:3", 2);
  circuits_.put_back("aaaa0000aaaa0000", std::move(*taken));
  EXPECT_EQ(circuits_.take("aaaa0000aaaa0000")->addr, "192.0.2.1:3");

  auto b = circuits_.take("bbbb0000bbbb0000");
  circuits_.put_back("bbbb0000bbbb0000", std::move(*b));
  EXPECT_TRUE(circuits_.is_registered("bbbb0000bbbb0000"));
}

// Peer ids prove nothing: the IP that registered an id keeps it, while its
// registration lives and for a hold after it ended, so a stranger cannot
// slip in between two rounds of the real node.
TEST_F(Registry, AnIdStaysWithTheIpThatRegisteredIt) {
  const std::string id = "cccc0000cccc0000";
  auto real = add(id, "192.0.2.3:5000");
  ASSERT_TRUE(real);
  EXPECT_FALSE(add(id, "203.0.113.9:6000"));
  EXPECT_EQ(refused_, RegisterOutcome::Refusal::IdHeldElsewhere);
  auto entry = circuits_.take(id);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->addr, "192.0.2.3:5000");
  EXPECT_FALSE(entry->sender.send(handover("bbbb")));
  EXPECT_TRUE(receive(*real, 1s));

  // Handed over: the id is held for the real node's next round.
  EXPECT_FALSE(add(id, "203.0.113.9:6000"));
  EXPECT_EQ(refused_, RegisterOutcome::Refusal::IdHeldElsewhere);
  auto again = add(id, "192.0.2.3:5001");
  ASSERT_TRUE(again);
  // Ended by its own clean-up (expiry): held all the same.
  EXPECT_TRUE(circuits_.remove(id, again->generation));
  EXPECT_FALSE(add(id, "203.0.113.9:6000"));

  // Once the hold has passed, the id is free for anyone.
  hold_ = 20ms;
  std::this_thread::sleep_for(25ms);
  EXPECT_TRUE(add(id, "203.0.113.9:6000"));
}

TEST_F(Registry, OneIpHoldsTwoRegistrations) {
  auto a = add("aaaa0000aaaa0000", "203.0.113.9:1");
  auto b = add("bbbb0000bbbb0000", "203.0.113.9:2");
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(add("dddd0000dddd0000", "203.0.113.9:3"));
  EXPECT_EQ(refused_, RegisterOutcome::Refusal::AddressShareFull);
  EXPECT_TRUE(add("aaaa0000aaaa0000", "203.0.113.9:4"));  // its own again: a replacement
  EXPECT_TRUE(add("dddd0000dddd0000", "192.0.2.3:1"));
  EXPECT_EQ(circuits_.registered(), 3u);
}

TEST_F(Registry, WhenFullAListedPeerTakesThePlaceOfTheNewestUnlistedOne) {
  auto a = add("aaaa0000aaaa0000", "203.0.113.1:1", 3);
  auto b = add("bbbb0000bbbb0000", "203.0.113.2:1", 3);
  auto c = add("cccc0000cccc0000", "192.0.2.3:1", 3, true);
  ASSERT_TRUE(a && b && c);
  EXPECT_FALSE(add("dddd0000dddd0000", "203.0.113.4:1", 3));
  EXPECT_EQ(refused_, RegisterOutcome::Refusal::AtCapacity);

  ASSERT_TRUE(add("eeee0000eeee0000", "192.0.2.5:1", 3, true));
  EXPECT_EQ(displaced_, "bbbb0000bbbb0000");
  EXPECT_FALSE(receive(*b, 5s));  // its wait ends at once
  EXPECT_FALSE(add("bbbb0000bbbb0000", "192.0.2.6:1", 3, true));  // and its id stays its own
  EXPECT_EQ(refused_, RegisterOutcome::Refusal::IdHeldElsewhere);
  ASSERT_TRUE(add("ffff0000ffff0000", "192.0.2.6:1", 3, true));
  EXPECT_EQ(displaced_, "aaaa0000aaaa0000");
  EXPECT_FALSE(add("abab0000abab0000", "192.0.2.7:1", 3, true));  // only listed ones left
  EXPECT_EQ(refused_, RegisterOutcome::Refusal::AtCapacity);
  EXPECT_TRUE(add("cccc0000cccc0000", "192.0.2.3:2", 3, true));  // a listed one renews its own
  EXPECT_EQ(circuits_.registered(), 3u);
}

}  // namespace
}  // namespace morvane::daemon::p2p
