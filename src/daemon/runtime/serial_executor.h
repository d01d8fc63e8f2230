// One thread that runs the jobs posted to it one after another, in order.
// Each database gets its own: its blocking SQLite work queues here instead of
// parking threads of the shared blocking pool on the database's mutex.
#pragma once

#include <boost/asio/io_context.hpp>

#include <chrono>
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
  // Lets the jobs already queued finish, then ends the thread without
  // waiting for it; a job posted later never runs. Safe from any thread.
  void finish();
  bool running_in_this_thread() const { return std::this_thread::get_id() == thread_.get_id(); }

  // Waits until the thread of every serial executor has ended, at most
  // `limit`; false when one still runs. A serial executor dropped by one of
  // its own jobs cannot join its thread, which then drains its queue on its
  // own: the process waits for it here before it tears down what those jobs
  // use (the databases, the crypto library).
  static bool wait_all_ended(std::chrono::milliseconds limit);

 private:
  struct Impl;
  // Shared with the thread, so that a job dropping the last owner cannot pull
  // the queue out from under itself.
  std::shared_ptr<Impl> impl_;
  std::thread thread_;
};

}  // namespace morvane::daemon
