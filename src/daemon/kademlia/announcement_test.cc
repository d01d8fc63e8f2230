/*
 * Checks which sender addresses may store an announcement, including other spellings of the same
 * IP.
 */
#include "daemon/kademlia/announcement.h"

#include <gtest/gtest.h>

namespace morvane::daemon::kademlia {
namespace {

TEST(AnnouncementSender, OnlyTheAnnouncedNodeMayStoreIt) {
  const core::NodeAnnouncement a{std::string(64, 'a'), {"192.0.2.1:7474", "[2001:db8::5]:7474"}, {}, 0};
  struct Case {
    const char* sender;
    bool accepted;
  };
  // The mapped and upper-case forms match because bytes are compared, not text. Loopback senders
  // pass without being announced; text that is no IP is refused.
  const Case cases[] = {
      {"192.0.2.1", true},      {"::ffff:192.0.2.1", true}, {"2001:db8::5", true},
      {"2001:DB8:0::5", true},  {"127.0.0.1", true},        {"::1", true},
      {"::ffff:127.0.0.2", true}, {"192.0.2.2", false},     {"198.51.100.1", false},
      {"", false},              {"not an ip", false},
  };
  for (const auto& c : cases) EXPECT_EQ(announcement_names_sender(a, c.sender), c.accepted) << c.sender;
  EXPECT_FALSE(announcement_names_sender({std::string(64, 'a'), {}, {}, 0}, "192.0.2.1"));
  // Neither a malformed entry nor a host name can vouch for a sender.
  EXPECT_FALSE(announcement_names_sender({std::string(64, 'a'), {"bad", "host.example:7474"}, {}, 0}, "192.0.2.1"));
}

}  // namespace
}  // namespace morvane::daemon::kademlia
