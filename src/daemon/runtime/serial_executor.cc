#include "daemon/runtime/serial_executor.h"

#include <pthread.h>

#include <boost/asio/executor_work_guard.hpp>

#include <condition_variable>
#include <mutex>
#include <optional>

namespace morvane::daemon {

struct SerialExecutor::Impl {
  boost::asio::io_context io{1};
  std::mutex work_m;  // finish() and the destructor may race
  std::optional<boost::asio::executor_work_guard<executor_type>> work{io.get_executor()};

  void release_work() {
    std::lock_guard g(work_m);
    work.reset();
  }
};

namespace {

// Serial threads that have not ended yet, across the process.
struct LiveThreads {
  std::mutex m;
  std::condition_variable ended;
  size_t count = 0;
};

LiveThreads& live_threads() {
  static auto* live = new LiveThreads;  // never destroyed: threads may outlive statics' teardown
  return *live;
}

}  // namespace

SerialExecutor::SerialExecutor(std::string name) : impl_(std::make_shared<Impl>()) {
  {
    std::lock_guard g(live_threads().m);
    ++live_threads().count;
  }
  thread_ = std::thread([impl = impl_, name = std::move(name)]() mutable {
    ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
    impl->io.run();
    impl.reset();
    auto& live = live_threads();
    std::lock_guard g(live.m);
    --live.count;
    live.ended.notify_all();
  });
}

bool SerialExecutor::wait_all_ended(std::chrono::milliseconds limit) {
  auto& live = live_threads();
  std::unique_lock lk(live.m);
  return live.ended.wait_for(lk, limit, [&live] { return live.count == 0; });
}

void SerialExecutor::finish() { impl_->release_work(); }

SerialExecutor::~SerialExecutor() {
  impl_->release_work();
  if (running_in_this_thread()) {
    // Dropped by one of its own jobs: the thread cannot join itself; it ends
    // after the queue drains and keeps the queue alive until then.
    thread_.detach();
  } else {
    thread_.join();
  }
}

SerialExecutor::executor_type SerialExecutor::get_executor() const { return impl_->io.get_executor(); }

}  // namespace morvane::daemon
