#include "cli/commands/queue_wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>

#include "cli/i18n/i18n.h"
#include "testing/fake_daemon.h"

namespace morvane::cli {
namespace {

using morvane::testing::FakeDaemon;

std::string tr(const char* key, std::vector<std::string> args = {}) { return i18n::translate(key, std::move(args)); }

// A daemon whose queue holds `left` files of 1 KiB each until told otherwise.
struct QueueDaemon {
  FakeDaemon d;
  std::atomic<int> left{0};
  std::atomic<bool> blocked{false};
  std::atomic<bool> locked{false};
  // Each answer stores one more file after it, as a daemon would meanwhile.
  std::atomic<bool> storing{false};
  QueueDaemon() {
    d.route("GET", "/status", [this](const FakeDaemon::Request&) {
      const int n = left.load();
      if (storing && n > 0) --left;
      std::string body = R"({"version":"v","peer_id":"own","peers_count":0,"quota_used":0,"quota_total":0,)"
                         R"("uptime_secs":1,"mountpoint":"/m","mounted":false,"argon2_salt_hex":"",)"
                         R"("argon2_memory_kb":1,"argon2_iterations":1,"argon2_parallelism":1,)";
      body += std::string(R"("session_key_loaded":)") + (locked ? "false" : "true") +
              R"(,"session_key_until_stored":true,"staging_files":)" + std::to_string(n) +
              R"(,"staging_bytes":)" + std::to_string(n * 1024);
      if (blocked) body += R"(,"staging_blocked":"Local shard store: No space left on device")";
      body += "}";
      return FakeDaemon::Reply{200, "application/json", body};
    });
  }
  std::string url() const { return d.url() + "/status"; }
};

QueueWaitOptions quick() {
  QueueWaitOptions o;
  o.poll = std::chrono::milliseconds(5);
  o.idle_bound = std::chrono::milliseconds(300);
  return o;
}

// The wait follows the queue down to empty, then says all is stored.
TEST(QueueWait, FollowsTheQueueUntilEverythingIsStored) {
  QueueDaemon daemon;
  daemon.left = 3;
  daemon.storing = true;
  HttpClient api({std::chrono::seconds(10), {}});
  std::ostringstream out;
  const auto end = wait_for_queued_uploads(api, daemon.url(), std::string("own"), out, quick());
  EXPECT_EQ(end, QueueWaitEnd::Stored);
  for (const char* n : {"3", "2", "1"})
    EXPECT_NE(out.str().find(tr("umount_waiting", {n, std::string(n) + ".0 KB"})), std::string::npos) << out.str();
  EXPECT_NE(out.str().find(tr("umount_stored", {"3"})), std::string::npos) << out.str();
}

// Nothing queued, another node's daemon, or none at all: nothing is said.
TEST(QueueWait, NothingToWaitForSaysNothing) {
  QueueDaemon daemon;
  HttpClient api({std::chrono::seconds(10), {}});
  std::ostringstream out;
  EXPECT_EQ(wait_for_queued_uploads(api, daemon.url(), std::string("own"), out, quick()), QueueWaitEnd::Stored);
  daemon.left = 2;
  EXPECT_EQ(wait_for_queued_uploads(api, daemon.url(), std::string("other"), out, quick()),
            QueueWaitEnd::NoDaemon);
  EXPECT_EQ(out.str(), "");
}

// A queue that does not move ends the wait at the bound, naming what waits,
// why when the daemon says, and who keeps the key; Ctrl+C ends it at once.
TEST(QueueWait, AStuckQueueIsToldWithItsCause) {
  QueueDaemon daemon;
  daemon.left = 4;
  daemon.blocked = true;
  HttpClient api({std::chrono::seconds(10), {}});
  std::ostringstream out;
  auto o = quick();
  o.idle_bound = std::chrono::seconds(30);  // the named cause ends it well before
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(wait_for_queued_uploads(api, daemon.url(), std::string("own"), out, o), QueueWaitEnd::Waiting);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(25));
  const std::string text = out.str();
  EXPECT_NE(text.find(tr("umount_still_waiting", {"4", "4.0 KB"})), std::string::npos) << text;
  EXPECT_NE(text.find(tr("umount_blocked", {"Local shard store: No space left on device"})), std::string::npos)
      << text;
  EXPECT_NE(text.find(tr("umount_key_kept")), std::string::npos) << text;

  daemon.blocked = false;
  daemon.locked = true;
  volatile std::sig_atomic_t stop = 1;
  o.stop = &stop;
  std::ostringstream stopped;
  EXPECT_EQ(wait_for_queued_uploads(api, daemon.url(), std::string("own"), stopped, o), QueueWaitEnd::Waiting);
  EXPECT_NE(stopped.str().find(tr("umount_waits_for_key")), std::string::npos) << stopped.str();
}

}  // namespace
}  // namespace morvane::cli
