#include "mount/hold_releaser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include <fmt/format.h>

#include "mount/test_support.h"

namespace morvane::mount {
namespace {

using testing::FakeApi;

// A daemon whose first release waits until the test lets it answer.
class GatedApi : public FakeApi {
 public:
  void request_release_all(const std::vector<std::string>& holds) override {
    {
      std::unique_lock lock(mu_);
      entered_ = true;
      cv_.notify_all();
      cv_.wait(lock, [this] { return open_; });
    }
    FakeApi::request_release_all(holds);
  }
  void wait_entered() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return entered_; });
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false, open_ = false;
};

std::string hold_of(FakeApi& api, const std::string& path) {
  api.put_file(path, core::Bytes(10, 7), 1700000000);
  return api.request_hold(path).hold;
}

// Every hold handed over is let go, those that waited while a request was out
// together in the next, one the daemon does not know among them (spent, or
// the daemon restarted) included; past the bound the oldest waiting are
// dropped; the releaser's end sends what waits.
TEST(HoldReleaser, SendsEveryReleaseWithinItsBound) {
  auto api = std::make_shared<GatedApi>();
  std::vector<std::string> holds;
  for (int i = 0; i < 6; ++i) holds.push_back(hold_of(*api, "f" + std::to_string(i)));
  {
    HoldReleaser releaser(api, 3);
    releaser.release(holds[0]);
    api->wait_entered();  // the first is being sent: three may wait
    releaser.release(std::string(32, 'a'));  // unknown to the daemon, and the oldest waiting: dropped
    for (int i = 1; i < 4; ++i) releaser.release(holds[i]);
    api->open();
    releaser.drain();
    EXPECT_EQ(api->holds(), 2u);
    const auto sent = api->calls_to("release");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].other, holds[1] + " " + holds[2] + " " + holds[3]) << "the waiting three in one request";
    releaser.release(std::string(32, 'b'));
    for (int i = 4; i < 6; ++i) releaser.release(holds[i]);
  }
  EXPECT_EQ(api->holds(), 0u) << "the end sent what waited";
}

// Releases handed over within the moment go together, however they come;
// a drain sends what waits without waiting out the moment.
TEST(HoldReleaser, ReleasesWithinTheMomentGoTogether) {
  auto api = std::make_shared<FakeApi>();
  std::vector<std::string> holds;
  for (int i = 0; i < 3; ++i) holds.push_back(hold_of(*api, "f" + std::to_string(i)));
  HoldReleaser releaser(api, HoldReleaser::kMaxWaiting, std::chrono::hours(1));
  for (const auto& h : holds) releaser.release(h);
  releaser.drain();
  const auto sent = api->calls_to("release");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].other, holds[0] + " " + holds[1] + " " + holds[2]);
  EXPECT_EQ(api->holds(), 0u);
}

// One request carries at most as many as the daemon releases at once.
TEST(HoldReleaser, ARequestCarriesAtMostTheDaemonsBound) {
  auto api = std::make_shared<GatedApi>();
  const size_t n = core::api::kMaxReleasedAtOnce + 5;
  {
    HoldReleaser releaser(api, 2 * n);
    releaser.release(std::string(32, 'a'));
    api->wait_entered();
    for (size_t i = 0; i < n; ++i) releaser.release(fmt::format("{:032x}", i));
    api->open();
    releaser.drain();
  }
  std::vector<size_t> sizes;
  for (const auto& call : api->calls_to("release")) sizes.push_back(std::count(call.other.begin(), call.other.end(), ' ') + 1);
  EXPECT_EQ(sizes, (std::vector<size_t>{1, core::api::kMaxReleasedAtOnce, 5}));
}

}  // namespace
}  // namespace morvane::mount
