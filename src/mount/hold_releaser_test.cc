#include "mount/hold_releaser.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "mount/test_support.h"

namespace morvane::mount {
namespace {

using testing::FakeApi;

// A daemon whose first release waits until the test lets it answer.
class GatedApi : public FakeApi {
 public:
  void request_release(const std::string& hold) override {
    {
      std::unique_lock lock(mu_);
      entered_ = true;
      cv_.notify_all();
      cv_.wait(lock, [this] { return open_; });
    }
    FakeApi::request_release(hold);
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

// Every hold handed over is let go, one the daemon does not know among them
// (spent, or the daemon restarted) included; past the bound the oldest
// waiting are dropped; the releaser's end sends what waits.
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
    EXPECT_EQ(api->calls_to("release").size(), 4u);
    releaser.release(std::string(32, 'b'));
    for (int i = 4; i < 6; ++i) releaser.release(holds[i]);
  }
  EXPECT_EQ(api->holds(), 0u) << "the end sent what waited";
}

}  // namespace
}  // namespace morvane::mount
