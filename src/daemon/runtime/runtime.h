// The daemon's asynchronous runtime: one io_context run by a few worker
// threads, a separate pool for blocking work, and the small synchronisation
// pieces the shared state is built from. Guarded values are reached through a
// plain (non-coroutine) function, so no lock is ever held across a co_await.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "daemon/runtime/blocking.h"

namespace morvane::daemon {

namespace asio = boost::asio;
template <class T = void>
using awaitable = asio::awaitable<T>;

// Worker threads plus a blocking pool. `block_on` runs the main coroutine to
// completion; the rest of the spawned work is dropped with the runtime. The
// pool is installed as the process's blocking pool (api/blocking.h) for the
// runtime's life.
class Runtime {
 public:
  explicit Runtime(size_t workers = 0, size_t blocking_threads = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return io_; }
  asio::thread_pool& blocking_pool() { return *blocking_; }

  // Runs `main` on the workers until it finishes; rethrows its error.
  template <class T>
  T block_on(awaitable<T> main) {
    std::exception_ptr error;
    std::optional<std::conditional_t<std::is_void_v<T>, int, T>> result;
    if constexpr (std::is_void_v<T>) {
      asio::co_spawn(io_, std::move(main), [&](std::exception_ptr e) {
        error = e;
        result.emplace(0);
        io_.stop();
      });
    } else {
      asio::co_spawn(io_, std::move(main), [&](std::exception_ptr e, T v) {
        error = e;
        if (!e) result.emplace(std::move(v));
        io_.stop();
      });
    }
    run_workers();
    if (error) std::rethrow_exception(error);
    if constexpr (!std::is_void_v<T>) return std::move(*result);
  }

  // Stops the blocking pool, waiting up to `grace_ms` for work still on it.
  // Returns false when something there did not finish in time.
  bool shutdown_blocking(int grace_ms);

 private:
  void run_workers();

  asio::io_context io_;
  size_t workers_;
  std::unique_ptr<asio::thread_pool> blocking_;
  std::atomic<bool> blocking_joined_{false};
};

// The one blocking pool's executor and run_blocking, shared with the API layer.
//
// GCC 12 destroys temporaries of a co_await expression twice when the
// coroutine suspends. Pass named objects to awaited coroutines: build the
// function object or argument first, then `co_await run_blocking(std::move(job))`;
// never a capturing lambda or an object with a non-trivial destructor
// written inside the co_await.
using api::blocking_executor;
using api::run_blocking;

// A value behind a plain mutex.
template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T v) : value_(std::move(v)) {}
  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard<std::mutex> g(m_);
    return std::forward<F>(f)(value_);
  }
  // For the rare caller that must hold two locks in a fixed order.
  std::unique_lock<std::mutex> lock() { return std::unique_lock<std::mutex>(m_); }
  T& unsafe_ref() { return value_; }

 private:
  std::mutex m_;
  T value_{};
};

// A value behind a read-write lock.
template <class T>
class SharedGuarded {
 public:
  SharedGuarded() = default;
  explicit SharedGuarded(T v) : value_(std::move(v)) {}
  template <class F>
  decltype(auto) read(F&& f) const {
    std::shared_lock<std::shared_mutex> g(m_);
    return std::forward<F>(f)(static_cast<const T&>(value_));
  }
  template <class F>
  decltype(auto) write(F&& f) {
    std::unique_lock<std::shared_mutex> g(m_);
    return std::forward<F>(f)(value_);
  }
  T copy() const {
    return read([](const T& v) { return v; });
  }

 private:
  mutable std::shared_mutex m_;
  T value_{};
};

// A notification with one stored permit: notify() while nobody waits leaves
// the permit for the next wait(); further notifies before that are merged.
class Notify {
 public:
  explicit Notify(asio::any_io_executor ex);
  ~Notify();
  void notify_one();
  awaitable<void> notified();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// A one-shot signal: the sender fires once; the receiver's wait() completes.
class OneShotSender;
class OneShotReceiver {
 public:
  awaitable<void> wait();
  // True once the sender has fired.
  bool fired() const;

  struct Impl;

 private:
  friend std::pair<OneShotSender, OneShotReceiver> make_oneshot(asio::any_io_executor ex);
  std::shared_ptr<Impl> impl_;
};
class OneShotSender {
 public:
  // Fires the signal; a second call does nothing.
  void fire();

 private:
  friend std::pair<OneShotSender, OneShotReceiver> make_oneshot(asio::any_io_executor ex);
  std::shared_ptr<OneShotReceiver::Impl> impl_;
};
std::pair<OneShotSender, OneShotReceiver> make_oneshot(asio::any_io_executor ex);

}  // namespace morvane::daemon
