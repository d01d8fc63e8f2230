// Running blocking work (file I/O, databases, child processes) off the
// io_context: the coroutine waits while another executor (the blocking pool
// the daemon's Runtime owns, a database's serial executor) does the work.
// This layer needs nothing else of the daemon.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <type_traits>
#include <utility>

namespace morvane::daemon {

namespace asio = boost::asio;

namespace detail {
template <class F>
auto call_in_coroutine(F f) -> asio::awaitable<std::invoke_result_t<F&>> {
  co_return f();
}
}  // namespace detail

// Runs a plain function on `ex` (the blocking pool, a database's serial
// executor); the calling coroutine resumes on its own executor with the result
// (or the exception). A started function cannot be stopped, so a
// cancellation of the caller is not passed on: it takes effect at the
// caller's next wait.
//
// The g++ 12 note (the one place it is written; the rest of the daemon
// refers here): g++ 12 destroys a temporary that sits inside a co_await
// expression once more than it was built (runtime_test.cc pins it), be it a
// function object for run_on, a message, an awaitable or a handler's
// parameter object. So every such value is named in a statement of its own
// and moved in:
//     auto job = [path] { return read_file(path); };
//     auto text = co_await run_on(state.blocking(), std::move(job));
template <class Executor, class F>
auto run_on(Executor ex, F&& f) -> asio::awaitable<std::invoke_result_t<std::decay_t<F>&>> {
  auto task = detail::call_in_coroutine(std::decay_t<F>(std::forward<F>(f)));
  auto spawned = asio::co_spawn(std::move(ex), std::move(task),
                                asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
  co_return co_await std::move(spawned);
}

}  // namespace morvane::daemon
