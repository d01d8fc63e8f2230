// Local discovery between two daemons, each in its own network namespace,
// joined by one veth link: multicast DNS never touches the host's own
// interfaces. Needs root and `ip netns`; skipped otherwise.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "testing/daemon_process.h"
#include "testing/netns.h"
#include "testing/temp_root.h"

namespace {

using morvane::testing::DaemonProcess;
using morvane::testing::read_text;
using morvane::testing::test_config_text;
using morvane::testing::TwoNamespaces;

struct Daemon : DaemonProcess {
  Daemon(const std::string& ns, const std::string& ip) : DaemonProcess(MORVANE_DAEMON_PATH) {
    netns = ns;
    listen_host = ip;
    config_text = test_config_text({.discovery = "scan_mode = \"auto\"\nauto_add = false\nstun_servers = []\n"});
  }
};

TEST(DiscoveryNetns, TwoFreshDaemonsListEachOther) {
  if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  TwoNamespaces net("mvdisc");
  if (!net.ok) GTEST_SKIP() << "ip netns with veth links is not available here";
  Daemon a(net.a, "192.0.2.1"), b(net.b, "192.0.2.2");
  // Both at once, with one host name (the namespaces share /etc/hostname):
  // they claim it at the same moment and both may lose the tie, as two
  // machines cloned from one image and powered on together would.
  a.launch();
  b.launch();
  a.wait_started();
  b.wait_started();
  if (HasFatalFailure()) return;
  const std::string id_a = a.peer_id(), id_b = b.peer_id();
  ASSERT_EQ(id_a.size(), 64u);
  ASSERT_EQ(id_b.size(), 64u);

  const std::string a_sees = "{\"addr\":\"192.0.2.2:" + std::to_string(b.p2p_port()) + "\",\"peer_id\":\"" + id_b;
  const std::string b_sees = "{\"addr\":\"192.0.2.1:" + std::to_string(a.p2p_port()) + "\",\"peer_id\":\"" + id_a;
  std::string listed_a, listed_b;
  for (int i = 0; i < 300; ++i) {
    listed_a = a.call("GET", "/discovery/peers").body;
    listed_b = b.call("GET", "/discovery/peers").body;
    if (listed_a.find(a_sees) != std::string::npos && listed_b.find(b_sees) != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_NE(listed_a.find(a_sees), std::string::npos) << listed_a;
  EXPECT_NE(listed_b.find(b_sees), std::string::npos) << listed_b;
  if (HasFailure()) {
    for (const auto* d : {&a, &b})
      ADD_FAILURE() << "log of " << d->listen_host << ":\n" << read_text(d->root() / "stderr.txt");
  }
  // The names they took: with one host name claimed at once, one or both
  // moved to a name of their own.
  const auto host_in = [](const std::string& listed) {
    const auto at = listed.find("\"hostname\":\"");
    return at == std::string::npos ? std::string() : listed.substr(at + 12, listed.find('"', at + 12) - at - 12);
  };
  std::cout << "[ measure  ] A lists B as " << host_in(listed_a) << ", B lists A as " << host_in(listed_b) << "\n";
  // Each lists the other once and never itself.
  EXPECT_EQ(listed_a.find(id_a), std::string::npos);
  EXPECT_EQ(listed_a.find("},{"), std::string::npos) << listed_a;

  // The responder and the browse loop never end on their own; an orderly
  // shutdown still ends the process, and soon.
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(a.call("POST", "/shutdown").status, 204);
  EXPECT_EQ(a.wait_exit(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(10));
}

}  // namespace
