// The daemon's asynchronous runtime: one io_context run by a few worker
// threads, a separate pool for blocking work, and the small synchronisation
// pieces the shared state is built from. Guarded values are reached through a
// plain (non-coroutine) function, so no lock is ever held across a co_await.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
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
#include "daemon/runtime/clock.h"

namespace morvane::daemon {

namespace asio = boost::asio;
template <class T = void>
using awaitable = asio::awaitable<T>;

// What one node's services run on. The daemon: the real clock and the
// Runtime's blocking pool, each database and the pipeline on threads of
// their own. A simulation: its own clock and everything on its one thread
// (`work`), so that a run replays exactly.
struct NodeRuntime {
  Clock& clock;
  // Blocking work: file I/O, child processes, name resolution.
  asio::any_io_executor blocking;
  // When set, the databases' jobs and the pipeline's chunk work run here
  // instead of on threads of their own.
  asio::any_io_executor work{};
};

// Worker threads plus a blocking pool. `block_on` runs the main coroutine to
// completion; the rest of the spawned work is dropped with the runtime. The
// pool is no global: what runs blocking work is handed its executor
// (blocking(), node_runtime()).
class Runtime {
 public:
  explicit Runtime(size_t workers = 0, size_t blocking_threads = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return io_; }
  // The blocking pool's executor.
  asio::any_io_executor blocking() { return blocking_->get_executor(); }
  // The real clock and this runtime's blocking pool.
  NodeRuntime node_runtime() { return NodeRuntime{real_clock(), blocking()}; }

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

namespace detail {
// What a task spawned by spawn_and_wait shares with its caller: the stop
// signal, emitted and ended on the task's executor only.
struct SpawnedStop {
  asio::cancellation_signal signal;
  bool ended = false;
};
template <class T>
awaitable<T> marking_end(awaitable<T> task, std::shared_ptr<SpawnedStop> stop) {
  struct Mark {
    SpawnedStop& s;
    ~Mark() { s.ended = true; }
  } mark{*stop};
  co_return co_await std::move(task);
}
}  // namespace detail

// Runs `task` on `ex` and waits for it; a cancellation of the caller reaches
// the task on `ex`. (co_spawn's own forwarding of a cancellation to another
// executor can run after the task has ended and its frame is gone, so the
// signal here is shared and checked on `ex`.)
template <class T, class Executor>
awaitable<T> spawn_and_wait(Executor ex, awaitable<T> task) {
  auto stop = std::make_shared<detail::SpawnedStop>();
  auto cs = co_await asio::this_coro::cancellation_state;
  asio::cancellation_slot caller = cs.slot();
  if (caller.is_connected()) {
    caller.assign([stop, ex](asio::cancellation_type type) {
      asio::post(ex, [stop, type] {
        if (!stop->ended) stop->signal.emit(type);
      });
    });
  }
  struct Unhook {
    asio::cancellation_slot slot;
    ~Unhook() {
      if (slot.is_connected()) slot.clear();
    }
  } unhook{caller};
  auto spawned = asio::co_spawn(ex, detail::marking_end(std::move(task), stop),
                                asio::bind_cancellation_slot(stop->signal.slot(), asio::use_awaitable));
  co_return co_await std::move(spawned);
}

namespace detail {
template <class R>
struct is_asio_awaitable : std::false_type {};
template <class T, class E>
struct is_asio_awaitable<asio::awaitable<T, E>> : std::true_type {};
// Anything a coroutine could co_await: asio's awaitable or a hand-made awaiter.
template <class R>
concept awaitable_result = is_asio_awaitable<std::remove_cvref_t<R>>::value ||
                           requires(R& r) { r.operator co_await(); } ||
                           requires(R& r) { r.await_ready(); };

// The lock rule for a function run under a guard: it finishes before the lock
// is released (no coroutine, so no lock is held across a co_await), and what
// it returns is a value, never a way back into the guarded state.
template <class R>
constexpr void check_lock_rule() {
  static_assert(!awaitable_result<R>,
                "lock rule: the function run under a guard must not be a coroutine "
                "(no lock may be held across a co_await)");
  static_assert(!std::is_reference_v<R> && !std::is_pointer_v<R> && !std::is_member_pointer_v<R>,
                "lock rule: the function run under a guard must return a value, not a "
                "reference or pointer that outlives the lock");
}
}  // namespace detail

// A value behind a plain mutex, reached only through a plain function that
// returns a value (detail::check_lock_rule).
template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T v) : value_(std::move(v)) {}
  template <class F>
  auto with(F&& f) -> std::invoke_result_t<F&&, T&> {
    detail::check_lock_rule<std::invoke_result_t<F&&, T&>>();
    std::lock_guard<std::mutex> g(m_);
    return std::forward<F>(f)(value_);
  }

 private:
  std::mutex m_;
  T value_{};
};

// A value behind a read-write lock, under the same rule as Guarded.
template <class T>
class SharedGuarded {
 public:
  SharedGuarded() = default;
  explicit SharedGuarded(T v) : value_(std::move(v)) {}
  template <class F>
  auto read(F&& f) const -> std::invoke_result_t<F&&, const T&> {
    detail::check_lock_rule<std::invoke_result_t<F&&, const T&>>();
    std::shared_lock<std::shared_mutex> g(m_);
    return std::forward<F>(f)(static_cast<const T&>(value_));
  }
  template <class F>
  auto write(F&& f) -> std::invoke_result_t<F&&, T&> {
    detail::check_lock_rule<std::invoke_result_t<F&&, T&>>();
    std::unique_lock<std::shared_mutex> g(m_);
    return std::forward<F>(f)(value_);
  }
  T copy() const {
    return read([](const T& v) -> T { return v; });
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
