#include "daemon/runtime/serial_executor.h"

#include <pthread.h>

#include <boost/asio/executor_work_guard.hpp>

#include <optional>

namespace morvane::daemon {

struct SerialExecutor::Impl {
  boost::asio::io_context io{1};
  std::optional<boost::asio::executor_work_guard<executor_type>> work{io.get_executor()};
};

SerialExecutor::SerialExecutor(std::string name) : impl_(std::make_shared<Impl>()) {
  thread_ = std::thread([impl = impl_, name = std::move(name)] {
    ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
    impl->io.run();
  });
}

SerialExecutor::~SerialExecutor() {
  impl_->work.reset();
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
