// Running blocking work (file I/O, databases, child processes) off the
// io_context: the coroutine waits while a separate pool does the work.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <type_traits>
#include <utility>

namespace morvane::daemon::api {

namespace asio = boost::asio;

// The process-wide pool for blocking work. Never destroyed: work may still be
// running on it when the process ends.
asio::thread_pool& blocking_pool();

// Runs f() on the blocking pool and resumes the caller on its own executor
// with f's result (or exception).
template <class F>
asio::awaitable<std::invoke_result_t<F>> run_blocking(F f) {
  using R = std::invoke_result_t<F>;
  co_return co_await asio::co_spawn(
      blocking_pool().get_executor(),
      [f = std::move(f)]() mutable -> asio::awaitable<R> { co_return f(); }, asio::use_awaitable);
}

}  // namespace morvane::daemon::api
