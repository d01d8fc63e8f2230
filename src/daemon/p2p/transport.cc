/*
 * Bounds an awaitable by racing it against a clock timer, and converts between "host:port" text
 * and its parts. The run_until overloads share one template path: race_deadline wraps the race in
 * a task on a fresh strand, and whichever side finishes first settles the outcome. Nothing starts
 * until the returned awaitable is awaited, so the characters behind `text` must stay alive until
 * then and through the race.
 */
#include "daemon/p2p/transport.h"

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/strand.hpp>

#include <charconv>

namespace morvane::daemon::p2p {
namespace {

// Empty text, the default argument of run_until, selects the general wording.
IoError deadline_error(std::string_view text) {
  return IoError::timed_out(text.empty() ? std::string("operation timed out") : std::string(text));
}

// Races `op` against a timer; the loser is cancelled and waited for. Runs
// on a strand of its own (run_on_own_strand), with `op` and the timer on it.
template <class T>
awaitable<T> race_on_strand(Clock& clock, awaitable<T> op, Deadline deadline, std::string_view text) {
  auto ex = co_await asio::this_coro::executor;
  auto timer = clock.timer(ex);
  timer->expires_at(deadline);
  auto expiry = timer->wait();
  // A void operation completes with an exception pointer alone, so its group result has one
  // element fewer than the other branch's.
  if constexpr (std::is_void_v<T>) {
    auto [order, e0, e1] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(ex, std::move(op), asio::deferred), asio::co_spawn(ex, std::move(expiry), asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::deferred);
    if (order[0] == 0) {
      if (e0) std::rethrow_exception(e0);
      co_return;
    }
    throw deadline_error(text);
  } else {
    auto [order, e0, r0, e1] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(ex, std::move(op), asio::deferred), asio::co_spawn(ex, std::move(expiry), asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::deferred);
    // Index 0 is `op`, the first operation given to the group. If it fails before the deadline,
    // its own exception reaches the caller; if the timer finished first, even a result that `op`
    // still produced is dropped.
    if (order[0] == 0) {
      if (e0) std::rethrow_exception(e0);
      co_return std::move(r0);
    }
    throw deadline_error(text);
  }
}

template <class T>
awaitable<T> on_own_strand(awaitable<T> task) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await spawn_and_wait(std::move(strand), std::move(task));
}

template <class T>
awaitable<T> race_deadline(Clock& clock, awaitable<T> op, Deadline deadline, std::string_view text) {
  return on_own_strand(race_on_strand(clock, std::move(op), deadline, text));
}

}  // namespace

awaitable<void> run_until(Clock& clock, awaitable<void> op, Deadline deadline, std::string_view text) {
  return race_deadline(clock, std::move(op), deadline, text);
}
awaitable<size_t> run_until(Clock& clock, awaitable<size_t> op, Deadline deadline, std::string_view text) {
  return race_deadline(clock, std::move(op), deadline, text);
}
awaitable<StreamPtr> run_until(Clock& clock, awaitable<StreamPtr> op, Deadline deadline,
                               std::string_view text) {
  return race_deadline(clock, std::move(op), deadline, text);
}

awaitable<void> run_on_own_strand(awaitable<void> task) { return on_own_strand(std::move(task)); }

std::string error_text(const std::exception& e) { return e.what(); }

// "[::1]:80" gives host "::1" and port 80. An IPv6 address without a port is not recognised as
// such: "::1" splits into host ":" and port 1.
std::optional<HostPort> split_host_port(std::string_view addr) {
  const size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = addr.substr(0, colon);
  std::string_view port_text = addr.substr(colon + 1);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // The end check refuses trailing characters such as "80x", and the range check refuses 65536,
  // which still fits `unsigned`. Port 0 passes, and so does an empty host.
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port_text.empty() ||
      port > 65535)
    return std::nullopt;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  return HostPort{std::string(host), static_cast<uint16_t>(port)};
}

// A colon in the host marks it as IPv6, so pass it without brackets: "::1" and 80 give "[::1]:80".
std::string join_host_port(std::string_view host, uint16_t port) {
  const bool v6 = host.find(':') != std::string_view::npos;
  std::string out;
  if (v6) out += '[';
  out += host;
  if (v6) out += ']';
  out += ':';
  out += std::to_string(port);
  return out;
}

}  // namespace morvane::daemon::p2p
