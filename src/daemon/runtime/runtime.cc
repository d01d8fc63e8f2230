#include "daemon/runtime/runtime.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>

namespace morvane::daemon {
namespace {

using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// One worker thread for every four cores, at least two. The workers run
// the sockets and the peer frames' text; the heavy stages have the pipeline's
// pool and the disk the blocking pool. All workers wait on one queue, and
// each handler queued wakes an idle one: with a worker per core a node spent
// a quarter more CPU time per pushed GiB on those wake-ups and moved its data
// at about two thirds of the rate of two workers.
size_t default_workers() {
  return std::clamp<size_t>(std::thread::hardware_concurrency() / 4, 2, 8);
}

}  // namespace

Runtime::Runtime(size_t workers, size_t blocking_threads)
    : workers_(workers ? workers : default_workers()),
      // Most blocking work waits on the disk, above all on fsyncs of shard
      // files: the more of those in flight at once, the more the file
      // system commits together. Idle threads cost little.
      blocking_(std::make_unique<asio::thread_pool>(
          blocking_threads ? blocking_threads
                           : std::max<size_t>(32, 4 * std::thread::hardware_concurrency()))) {}

Runtime::~Runtime() {
  io_.stop();
  shutdown_blocking(-1);
}

void Runtime::run_workers() {
  // Restart first: dropping the previous run's work guard stopped it again.
  io_.restart();
  auto guard = asio::make_work_guard(io_);
  std::vector<std::thread> threads;
  for (size_t i = 1; i < workers_; ++i) threads.emplace_back([this] { io_.run(); });
  io_.run();
  for (auto& t : threads) t.join();
}

bool Runtime::shutdown_blocking(int grace_ms) {
  if (blocking_joined_.exchange(true)) return true;
  blocking_->stop();
  if (grace_ms < 0) {
    blocking_->join();
    return true;
  }
  // Join from a helper thread so a job that never returns cannot hold the
  // process: the caller gets false and may end the process itself.
  auto done = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
  auto finished = std::make_shared<bool>(false);
  std::thread joiner([pool = blocking_.get(), done, finished] {
    pool->join();
    std::lock_guard<std::mutex> g(done->first);
    *finished = true;
    done->second.notify_all();
  });
  std::unique_lock<std::mutex> lk(done->first);
  bool ok = done->second.wait_for(lk, std::chrono::milliseconds(grace_ms), [&] { return *finished; });
  lk.unlock();
  if (ok) {
    joiner.join();
  } else {
    joiner.detach();
    blocking_.release();  // still in use by a stuck job; the process is about to end
  }
  return ok;
}

struct Notify::Impl {
  explicit Impl(asio::any_io_executor ex) : channel(ex, 1) {}
  Channel channel;
};

Notify::Notify(asio::any_io_executor ex) : impl_(std::make_shared<Impl>(ex)) {}
Notify::~Notify() = default;

void Notify::notify_one() {
  // A full channel already holds the permit.
  impl_->channel.try_send(boost::system::error_code{});
}

awaitable<void> Notify::notified() {
  auto impl = impl_;
  co_await impl->channel.async_receive(asio::use_awaitable);
}

struct OneShotReceiver::Impl {
  explicit Impl(asio::any_io_executor ex) : channel(ex, 1) {}
  Channel channel;
  std::atomic<bool> fired{false};
};

void OneShotSender::fire() {
  if (!impl_ || impl_->fired.exchange(true)) return;
  impl_->channel.try_send(boost::system::error_code{});
}

awaitable<void> OneShotReceiver::wait() {
  auto impl = impl_;
  co_await impl->channel.async_receive(asio::use_awaitable);
  // Leave the signal in place for any later waiter.
  impl->channel.try_send(boost::system::error_code{});
}

bool OneShotReceiver::fired() const { return impl_->fired.load(); }

std::pair<OneShotSender, OneShotReceiver> make_oneshot(asio::any_io_executor ex) {
  OneShotReceiver r;
  r.impl_ = std::make_shared<OneShotReceiver::Impl>(ex);
  OneShotSender s;
  s.impl_ = r.impl_;
  return {std::move(s), std::move(r)};
}

}  // namespace morvane::daemon
