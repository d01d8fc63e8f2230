// Local discovery between two daemons, each in its own network namespace,
// joined by one veth link: multicast DNS never touches the host's own
// interfaces. Needs root and `ip netns`; skipped otherwise.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "testing/daemon_process.h"

namespace {

using morvane::testing::DaemonProcess;
using morvane::testing::test_config_text;

// Runs a program with its arguments (no shell), its output dropped; the
// exit status, or -1.
int run(std::vector<std::string> argv) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    std::freopen("/dev/null", "w", stdout);
    std::freopen("/dev/null", "w", stderr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Two namespaces, 192.0.2.1 and 192.0.2.2 on the two ends of a veth pair.
class TwoNamespaces {
 public:
  TwoNamespaces() {
    const std::string tag = std::to_string(::getpid());
    a = "mvdisc-a-" + tag;
    b = "mvdisc-b-" + tag;
    const std::string va = "mva" + tag, vb = "mvb" + tag;
    ok = run({"ip", "netns", "add", a}) == 0 && run({"ip", "netns", "add", b}) == 0 &&
         run({"ip", "link", "add", va, "netns", a, "type", "veth", "peer", "name", vb, "netns", b}) == 0;
    for (const auto& [ns, dev, ip, other] : {std::tuple{a, va, "192.0.2.1", "192.0.2.2"},
                                             std::tuple{b, vb, "192.0.2.2", "192.0.2.1"}}) {
      ok = ok && run({"ip", "-n", ns, "link", "set", "lo", "up"}) == 0 &&
           run({"ip", "-n", ns, "addr", "add", std::string(ip) + "/24", "dev", dev}) == 0 &&
           run({"ip", "-n", ns, "link", "set", dev, "up"}) == 0 &&
           run({"ip", "-n", ns, "route", "add", "default", "via", other}) == 0;
    }
  }
  ~TwoNamespaces() {
    run({"ip", "netns", "del", a});
    run({"ip", "netns", "del", b});
  }

  std::string a, b;
  bool ok = false;
};

struct Daemon : DaemonProcess {
  Daemon(const std::string& ns, const std::string& ip) : DaemonProcess(MORVANE_DAEMON_PATH) {
    netns = ns;
    listen_host = ip;
    config_text = test_config_text("scan_mode = \"auto\"\nauto_add = false\nstun_servers = []\n");
  }
  std::string peer_id() {
    const std::string body = call("GET", "/status").body;
    const auto at = body.find("\"peer_id\":\"");
    return at == std::string::npos ? std::string() : body.substr(at + 11, 64);
  }
};

TEST(DiscoveryNetns, TwoFreshDaemonsListEachOther) {
  if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  TwoNamespaces net;
  if (!net.ok) GTEST_SKIP() << "ip netns with veth links is not available here";
  Daemon a(net.a, "192.0.2.1"), b(net.b, "192.0.2.2");
  a.start();
  b.start();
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
