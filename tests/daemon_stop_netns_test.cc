// An orderly stop is prompt even when a peer accepts connections and never
// answers: neither the background work waiting on it nor an API request in
// progress waiting on it may hold the daemon for the length of its peer
// bounds (30 s a reply). Two network namespaces, the silent peer on the
// second. Needs root and `ip netns`; skipped otherwise.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/daemon_process.h"
#include "testing/netns.h"
#include "testing/temp_root.h"

namespace {

using morvane::testing::DaemonProcess;
using morvane::testing::read_text;
using morvane::testing::TwoNamespaces;
using Clock = std::chrono::steady_clock;

// A peer that accepts every connection on `ip`:port inside `ns` and never
// writes a byte; the connections stay open until close_held() or the end.
class SilentPeer {
 public:
  SilentPeer(const std::string& ns, const std::string& ip) {
    morvane::testing::run_in_netns(ns, [&] {
      fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in at{};
      at.sin_family = AF_INET;
      ::inet_pton(AF_INET, ip.c_str(), &at.sin_addr);
      socklen_t len = sizeof at;
      if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(fd_, 64) != 0 ||
          ::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &len) != 0) {
        return;
      }
      port_ = ntohs(at.sin_port);
    });
    if (port_ != 0) accepting_ = std::thread([this] { accept_loop(); });
    addr = ip + ":" + std::to_string(port_);
  }
  ~SilentPeer() {
    stop_ = true;
    if (accepting_.joinable()) accepting_.join();
    close_held();
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return port_ != 0; }
  int accepted() const { return accepted_; }
  // Waits until `n` connections were accepted in all; false after 20 s.
  bool wait_accepted(int n) const {
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (accepted_ < n) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }
  // Closes what is held: those connections end at once.
  void close_held() {
    std::lock_guard lock(m_);
    for (int fd : held_) ::close(fd);
    held_.clear();
  }

  std::string addr;

 private:
  void accept_loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::lock_guard lock(m_);
      held_.push_back(c);
      ++accepted_;
    }
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::mutex m_;
  std::vector<int> held_;
  std::thread accepting_;
};

TEST(DaemonStop, PromptWhileAPeerAcceptsAndNeverAnswers) {
  if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  TwoNamespaces net("mvstop");
  if (!net.ok) GTEST_SKIP() << "ip netns with veth links is not available here";
  SilentPeer background(net.b, TwoNamespaces::kIpB), in_request(net.b, TwoNamespaces::kIpB);
  ASSERT_TRUE(background.ok() && in_request.ok());
  DaemonProcess a(MORVANE_DAEMON_PATH);
  a.netns = net.a;
  a.listen_host = TwoNamespaces::kIpA;
  a.config_text = morvane::testing::test_config_text({.check_interval_secs = 1});
  a.reply_bound = std::chrono::seconds(60);
  a.start();

  // The first peer joins the list (its ping is cut short); from then on the
  // background work's requests to it wait for answers that never come.
  {
    std::thread adding([&] { a.call("POST", "/peers/add", "{\"addr\":\"" + background.addr + "\"}", true); });
    ASSERT_TRUE(background.wait_accepted(1));
    background.close_held();
    adding.join();
  }
  ASSERT_TRUE(background.wait_accepted(2)) << "nothing more went to the listed peer";

  // And a request in progress waits on the second: adding it pings it first.
  std::thread adding([&] { a.call("POST", "/peers/add", "{\"addr\":\"" + in_request.addr + "\"}", true); });
  ASSERT_TRUE(in_request.wait_accepted(1));

  const auto asked = Clock::now();
  EXPECT_EQ(a.call("POST", "/shutdown").status, 204);
  const int status = a.wait_exit();
  const auto took = Clock::now() - asked;
  EXPECT_EQ(status, 0) << a.exit_text() << "\n" << read_text(a.root() / "stderr.txt");
  EXPECT_LT(took, std::chrono::seconds(15)) << read_text(a.root() / "stderr.txt");
  std::cout << "[ measure  ] stopped "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
            << " ms after POST /shutdown, with " << background.accepted() + in_request.accepted()
            << " connection(s) to the silent peer\n";
  a.kill_now();
  adding.join();
}

}  // namespace
