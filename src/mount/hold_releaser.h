// Lets the daemon's holds go off the close path: a close that read nothing
// answers at once, and a thread of its own sends the releases, on a client
// of its own, those that gathered meanwhile in one request. A release waits
// a moment for others to join it: a walk over many files then costs the
// daemon a request per moment, not one per file beside each open's own. What waits is
// bounded; past the bound the oldest are not sent (the daemon lets a hold go
// when its time runs out).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "mount/daemon_api.h"

namespace morvane::mount {

class HoldReleaser {
 public:
  // As many as the daemon holds at most.
  static constexpr size_t kMaxWaiting = 4096;
  // How long the first release waiting waits for others.
  static constexpr std::chrono::milliseconds kGather{20};

  explicit HoldReleaser(std::shared_ptr<DaemonApi> client, size_t max_waiting = kMaxWaiting,
                        std::chrono::milliseconds gather = kGather);
  // Sends what waits, up to the first failure (the daemon gone or stuck
  // must not hold up the program's end), then stops.
  ~HoldReleaser();
  HoldReleaser(const HoldReleaser&) = delete;
  HoldReleaser& operator=(const HoldReleaser&) = delete;

  void release(std::string hold);
  // Returns once every release handed over so far was sent or dropped; what
  // waits goes without waiting for others.
  void drain();

 private:
  void run();

  std::shared_ptr<DaemonApi> client_;
  const size_t max_waiting_;
  const std::chrono::milliseconds gather_;
  std::mutex mu_;
  std::condition_variable wake_, idle_;
  std::deque<std::string> waiting_;
  bool sending_ = false;
  bool stopping_ = false;
  size_t draining_ = 0;  // callers of drain() waiting
  std::thread thread_;
};

}  // namespace morvane::mount
