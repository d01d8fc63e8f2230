/*
 * Pins the exact text the address functions accept and return, mainly through tables whose failing
 * row is named by its address. The inputs are plain strings and records, so no socket is opened
 * and no name is resolved.
 */
#include "daemon/p2p/peer_address.h"

#include <gtest/gtest.h>

#include <vector>

namespace morvane::daemon {
namespace {

TEST(DerivePeerApiUrl, Table) {
  struct Case {
    const char* addr;
    std::optional<std::string> url;
  };
  const Case cases[] = {
      {"10.0.0.5:7474", "http://10.0.0.5:7475"},
      {"Nas1.LAN:9000", "http://Nas1.LAN:9001"},
      {"[fe80::1]:7474", "http://[fe80::1]:7475"},
      {"[::1]:7474", std::nullopt},
      {"[::]:7474", std::nullopt},
      {"LOCALHOST:7474", std::nullopt},
      {"127.0.0.2:1", std::nullopt},
      {"::ffff:127.0.0.1:7474", std::nullopt},
      {"169.254.169.254:80", std::nullopt},
      {"metadata.google.internal:80", std::nullopt},
      {"host:65535", std::nullopt},
      {"host:65534", "http://host:65535"},
      {"host:+80", "http://host:81"},
      {"host:abc", std::nullopt},
      {":7474", std::nullopt},
      {"a_b:7474", std::nullopt},
      {"nocolon", std::nullopt},
      {"[fe80::1]7474", std::nullopt},
      {"[fe80::1:7474", std::nullopt},
  };
  for (const auto& tc : cases) EXPECT_EQ(derive_peer_api_url(tc.addr), tc.url) << tc.addr;
  // Both sides of the host length limit; the ":1" is not part of the 253 characters counted.
  EXPECT_FALSE(derive_peer_api_url(std::string(254, 'a') + ":1"));
  EXPECT_TRUE(derive_peer_api_url(std::string(253, 'a') + ":1"));
}

TEST(P2pAddress, DefaultDefersToConfig) {
  Config c;
  c.node.listen_host = "192.168.1.5";
  c.node.listen_port = 9000;
  EXPECT_EQ(p2p_address("0.0.0.0:7474", c), "192.168.1.5:9000");
  // Only the exact default text is replaced, so another wildcard address and even an empty
  // argument come back unchanged.
  EXPECT_EQ(p2p_address("[::]:9100", c), "[::]:9100");
  EXPECT_EQ(p2p_address("", c), "");
}

TEST(PeerPort, Table) {
  struct Case {
    const char* addr;
    uint16_t port;
  };
  const Case cases[] = {{"[::]:9100", 9100}, {"1.2.3.4:+8080", 8080}, {"9000", 9000},
                        {"host", 7474},      {"host:", 7474},        {"h:70000", 7474},
                        {"h:-1", 7474},      {"h:0", 0}};
  for (const auto& tc : cases) EXPECT_EQ(peer_port_of(tc.addr), tc.port) << tc.addr;
}

TEST(PeerAddrMap, SkipsEmptyAndLaterWins) {
  struct Rec {
    std::string peer_id, addr;
  };
  std::vector<Rec> rows = {{"a", "1:1"}, {"b", ""}, {"", "2:2"}, {"a", "3:3"}};
  auto m = build_peer_addr_map(rows);
  // Checked before the lookup below, because operator[] would insert a missing key and change the
  // size.
  EXPECT_EQ(m.size(), 1u);
  EXPECT_EQ(m["a"], "3:3");
}

TEST(LoopbackFilter, Addresses) {
  using boost::asio::ip::make_address;
  EXPECT_FALSE(is_not_loopback_address(make_address("127.0.0.1")));
  EXPECT_FALSE(is_not_loopback_address(make_address("::1")));
  // The filter compares text, and a mapped address prints with its "::ffff:" prefix, so it matches
  // neither loopback form.
  EXPECT_TRUE(is_not_loopback_address(make_address("::ffff:127.0.0.1")));
  EXPECT_TRUE(is_not_loopback_address(make_address("fe80::1")));
  EXPECT_TRUE(is_not_loopback_address(make_address("192.0.2.1")));
}

}  // namespace
}  // namespace morvane::daemon
