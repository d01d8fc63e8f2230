// Running blocking work (file I/O, databases, child processes) off the
// io_context: the coroutine waits while a separate pool does the work. The
// daemon's Runtime owns the pool and installs it here; this layer needs
// nothing else of the daemon.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <type_traits>
#include <utility>

namespace morvane::daemon::api {

namespace asio = boost::asio;

// Makes `pool` the process's blocking pool; the caller keeps ownership.
void install_blocking_pool(asio::thread_pool* pool);
// Undoes install_blocking_pool(pool) if `pool` is still the installed one.
void uninstall_blocking_pool(asio::thread_pool* pool);

// The executor of the installed pool. Work started with none installed
// (tests of single pieces) gets a small pool that lives for the rest of the
// process.
asio::thread_pool::executor_type blocking_executor();

namespace detail {
template <class F>
auto call_in_coroutine(F f) -> asio::awaitable<std::invoke_result_t<F&>> {
  co_return f();
}
}  // namespace detail

// Runs a plain function on the blocking pool; the calling coroutine resumes on
// its own executor with the result (or the exception).
//
// GCC 12 destroys temporaries of a co_await expression twice when the
// coroutine suspends. So pass a named function object (it is moved from),
// never a capturing lambda written inside the co_await:
//     auto job = [path] { return read_file(path); };
//     auto text = co_await run_blocking(std::move(job));
// The same holds for any argument with a non-trivial destructor.
template <class F>
auto run_blocking(F&& f) -> asio::awaitable<std::invoke_result_t<std::decay_t<F>&>> {
  auto task = detail::call_in_coroutine(std::decay_t<F>(std::forward<F>(f)));
  co_return co_await asio::co_spawn(blocking_executor(), std::move(task), asio::use_awaitable);
}

}  // namespace morvane::daemon::api
