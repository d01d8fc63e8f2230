// One thread that runs the jobs posted to it one after another, in order.
// Each database gets its own: its blocking SQLite work queues here instead of
// parking threads of the shared blocking pool on the database's mutex.
#pragma once

#include <boost/asio/io_context.hpp>

#include <memory>
#include <string>
#include <thread>

namespace morvane::daemon {

class SerialExecutor {
 public:
  using executor_type = boost::asio::io_context::executor_type;

  // `name` names the thread (at most 15 bytes are kept) for debuggers.
  explicit SerialExecutor(std::string name);
  // Lets the jobs already queued finish, then ends the thread.
  ~SerialExecutor();
  SerialExecutor(const SerialExecutor&) = delete;
  SerialExecutor& operator=(const SerialExecutor&) = delete;

  executor_type get_executor() const;
  bool running_in_this_thread() const { return std::this_thread::get_id() == thread_.get_id(); }

 private:
  struct Impl;
  // Shared with the thread, so that a job dropping the last owner cannot pull
  // the queue out from under itself.
  std::shared_ptr<Impl> impl_;
  std::thread thread_;
};

}  // namespace morvane::daemon
