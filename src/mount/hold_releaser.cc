#include "mount/hold_releaser.h"

#include <algorithm>
#include <iterator>
#include <utility>
#include <vector>

#include "mount/log.h"

namespace morvane::mount {

HoldReleaser::HoldReleaser(std::shared_ptr<DaemonApi> client, size_t max_waiting,
                           std::chrono::milliseconds gather)
    : client_(std::move(client)), max_waiting_(max_waiting == 0 ? 1 : max_waiting), gather_(gather) {
  thread_ = std::thread([this] { run(); });
}

HoldReleaser::~HoldReleaser() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void HoldReleaser::release(std::string hold) {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    if (waiting_.size() >= max_waiting_) waiting_.pop_front();
    waiting_.push_back(std::move(hold));
    // The thread waits for a first release, or gathers until a request is
    // full: a release in between needs no wake (one per close cost as much
    // as the release).
    wake = waiting_.size() == 1 || waiting_.size() >= core::api::kMaxReleasedAtOnce;
  }
  if (wake) wake_.notify_one();
}

void HoldReleaser::drain() {
  std::unique_lock lock(mu_);
  ++draining_;
  wake_.notify_one();
  idle_.wait(lock, [this] { return waiting_.empty() && !sending_; });
  --draining_;
}

void HoldReleaser::run() {
  std::unique_lock lock(mu_);
  while (true) {
    wake_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
    if (waiting_.empty()) break;  // stopping, nothing left
    // Others that come within the moment go with it.
    wake_.wait_for(lock, gather_, [this] {
      return stopping_ || draining_ > 0 || waiting_.size() >= core::api::kMaxReleasedAtOnce;
    });
    // What gathered while the last request was out goes in one.
    const size_t n = std::min(waiting_.size(), core::api::kMaxReleasedAtOnce);
    std::vector<std::string> holds(std::make_move_iterator(waiting_.begin()),
                                   std::make_move_iterator(waiting_.begin() + static_cast<std::ptrdiff_t>(n)));
    waiting_.erase(waiting_.begin(), waiting_.begin() + static_cast<std::ptrdiff_t>(n));
    sending_ = true;
    lock.unlock();
    bool failed = false;
    try {
      client_->request_release_all(holds);
    } catch (const std::exception& e) {
      // The daemon restarted (nothing is held), or stuck: the holds run out.
      failed = !is_not_found(e);
      if (failed) log(kTargetFs).debug("release of {} hold(s) failed: {}", holds.size(), e.what());
    }
    lock.lock();
    sending_ = false;
    if (failed && stopping_) waiting_.clear();
    if (waiting_.empty()) idle_.notify_all();
  }
  idle_.notify_all();
}

}  // namespace morvane::mount
