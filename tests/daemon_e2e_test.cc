// Starts the built daemon under a temporary MORVANE_ROOT on free loopback
// ports and drives it over HTTP.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "testing/daemon_process.h"
#include "testing/ports.h"
#include "testing/temp_root.h"

namespace {

namespace fs = std::filesystem;
using morvane::testing::connect_to;
using morvane::testing::read_reply;
using morvane::testing::request_text;
using morvane::testing::send_all;
using morvane::testing::read_text;

struct Daemon : morvane::testing::DaemonProcess {
  Daemon() : DaemonProcess(MORVANE_DAEMON_PATH) {}
};

TEST(DaemonEndToEnd, StatusQuotaSessionKeyAndShutdown) {
  Daemon d;
  d.start();
  ASSERT_EQ(d.token().size(), 64u);
  EXPECT_NE(read_text(d.root() / "stdout.txt").find("Daemon started. API: http://127.0.0.1:"),
            std::string::npos);
  // Files start-up leaves behind: the test config with the generated peer id.
  EXPECT_EQ(read_text(d.root() / "config" / "config.conf").size(),
            morvane::testing::test_config_text().size() - 7 + 64);
  EXPECT_TRUE(fs::exists(d.root() / "identity" / "identity.conf"));
  EXPECT_NE(read_text(d.root() / "logs" / "daemon.log").find("Starting morvane-daemon"),
            std::string::npos);

  EXPECT_EQ(d.call("GET", "/status", {}, false, std::string()).status, 401);
  auto status = d.call("GET", "/status");
  ASSERT_EQ(status.status, 200);
  EXPECT_NE(status.body.find("\"version\":\"0.1.0 (build 257)\""), std::string::npos);
  EXPECT_NE(status.body.find("\"peers_count\":0"), std::string::npos);
  EXPECT_NE(status.body.find("\"quota_total\":10737418240"), std::string::npos);
  EXPECT_NE(status.body.find("\"mountpoint\":\"/mnt/morvane\""), std::string::npos);
  EXPECT_NE(status.body.find("\"argon2_memory_kb\":65536"), std::string::npos);

  auto quota = d.call("GET", "/quota");
  ASSERT_EQ(quota.status, 200);
  EXPECT_EQ(quota.body,
            "{\"contributed_bytes\":10737418240,\"used_bytes\":0,\"available_bytes\":10737418240,"
            "\"own_bytes\":0,\"staging_files\":0,\"staging_bytes\":0}");

  const std::string key(64, 'a');
  EXPECT_EQ(d.call("POST", "/session/key", "{\"key_hex\":\"" + key.substr(1) + "\"}", true).status,
            400);
  EXPECT_EQ(d.call("POST", "/session/key",
                   "{\"key_hex\":\"" + key + "\",\"verifier_hex\":\"00ff:abcd\"}", true)
                .status,
            204);
  EXPECT_NE(read_text(d.root() / "identity" / "identity.conf")
                .find("passphrase_verifier_hex = \"00ff:abcd\"\n"),
            std::string::npos);
  EXPECT_EQ(d.call("DELETE", "/session/key").status, 204);

  // A request still being received when /shutdown arrives is answered first.
  int slow = connect_to(d.api_port());
  ASSERT_GE(slow, 0);
  const std::string body = "{\"key_hex\":\"" + key + "\"}";
  std::string req = request_text("POST", "/session/key", d.token(), body, true);
  send_all(slow, req.substr(0, req.size() - 10));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(d.call("POST", "/shutdown").status, 204);
  send_all(slow, req.substr(req.size() - 10));
  EXPECT_EQ(read_reply(slow).status, 204);

  EXPECT_EQ(d.wait_exit(), 0);
  const std::string log = read_text(d.root() / "logs" / "daemon.log");
  EXPECT_NE(log.find("Shutdown requested via API"), std::string::npos);
  EXPECT_NE(log.find("Session key cleared"), std::string::npos);
}

TEST(DaemonEndToEnd, RestartKeepsIdentityAndToken) {
  Daemon d;
  d.start();
  const std::string token = d.token();
  const std::string identity = read_text(d.root() / "identity" / "identity.conf");
  EXPECT_EQ(d.call("POST", "/shutdown").status, 204);
  EXPECT_EQ(d.wait_exit(), 0);
  // A staging file no row names, as a queue request cut short by a stop
  // leaves it, is gone once the daemon is up again.
  const fs::path stray = d.root() / "data" / "inbox" / (std::string(32, 'c') + ".inbox");
  fs::create_directories(stray.parent_path());
  std::ofstream(stray) << "cut short";
  d.start();
  EXPECT_FALSE(fs::exists(stray));
  EXPECT_NE(read_text(d.root() / "logs" / "daemon.log").find("Inbox: removed 1 staging file(s) no entry names"),
            std::string::npos);
  EXPECT_EQ(d.token(), token);
  EXPECT_EQ(read_text(d.root() / "identity" / "identity.conf"), identity);
  EXPECT_EQ(d.call("POST", "/shutdown").status, 204);
  EXPECT_EQ(d.wait_exit(), 0);
}

// A stop is prompt and leaves the databases whole: each folds its log into
// its file and closes, so a copy of manifest.db alone, taken after the stop,
// holds every record and restores.
TEST(DaemonEndToEnd, StopIsPromptAndLeavesTheManifestWhole) {
  Daemon d;
  d.start();
  constexpr int kFolders = 40;
  for (int i = 0; i < kFolders; ++i) {
    const std::string body = "{\"virtual_path\":\"kept" + std::to_string(i) + "\"}";
    ASSERT_EQ(d.call("POST", "/dirs/create", body, true).status / 100, 2);
  }

  const auto asked = std::chrono::steady_clock::now();
  ASSERT_EQ(d.call("POST", "/shutdown").status, 204);
  ASSERT_EQ(d.wait_exit(), 0) << d.exit_text();
  const auto took = std::chrono::steady_clock::now() - asked;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  std::cout << "[ measure  ] an idle daemon stopped " << ms << " ms after POST /shutdown\n";
  // About a second on an idle node; the bound leaves room for a loaded
  // machine running sanitized programs.
  EXPECT_LT(took, std::chrono::seconds(3)) << ms << " ms";

  for (const char* db : {"manifest.db", "quota.db"}) {
    for (const char* log : {"-wal", "-shm"}) {
      EXPECT_FALSE(fs::exists(d.root() / "data" / (std::string(db) + log))) << db << log;
    }
  }
  const std::string copy = read_text(d.root() / "data" / "manifest.db");
  EXPECT_NE(read_text(d.root() / "logs" / "daemon.log").find("Daemon stopped"), std::string::npos);

  // The node goes on and changes; the copy brings back what it held.
  d.start();
  ASSERT_EQ(d.call("POST", "/dirs/create", R"({"virtual_path":"later"})", true).status / 100, 2);
  const auto restored = d.call("POST", "/admin/restore", copy);
  ASSERT_EQ(restored.status, 200) << restored.body;
  const std::string listed = d.call("GET", "/files").body;
  for (int i = 0; i < kFolders; ++i) {
    EXPECT_NE(listed.find("\"kept" + std::to_string(i) + "\""), std::string::npos) << i;
  }
  EXPECT_EQ(listed.find("\"later\""), std::string::npos) << listed;
  EXPECT_EQ(d.call("POST", "/shutdown").status, 204);
  EXPECT_EQ(d.wait_exit(), 0) << d.exit_text();
}

TEST(DaemonEndToEnd, BusyApiPortIsFatal) {
  Daemon d;
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(d.api_port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::listen(holder, 1);
  // The test configuration: no STUN servers, no local-network discovery.
  morvane::testing::write_text(d.root() / "config" / "config.conf", d.config_text);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("MORVANE_ROOT", d.root().c_str(), 1);
    std::freopen((d.root() / "err.txt").c_str(), "w", stderr);
    const std::string api = "127.0.0.1:" + std::to_string(d.api_port());
    ::execl(MORVANE_DAEMON_PATH, "morvane-daemon", "--listen", "127.0.0.1:0", "--api", api.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(holder);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  const std::string err = read_text(d.root() / "err.txt");
  const size_t report = err.find("Error: Binding API on 127.0.0.1:");
  ASSERT_NE(report, std::string::npos) << err;
  // The cause is the system's message alone, without where in a library it arose.
  // (A task still winding down may log after the report.)
  const std::string cause = "\n\nCaused by:\n    Address already in use\n";
  EXPECT_EQ(err.substr(err.find('\n', report), cause.size()), cause);
}

TEST(DaemonEndToEnd, BadCommandLineExitsTwo) {
  Daemon d;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("MORVANE_ROOT", d.root().c_str(), 1);
    std::freopen("/dev/null", "w", stderr);
    ::execl(MORVANE_DAEMON_PATH, "morvane-daemon", "--bogus", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 2);
}

}  // namespace
