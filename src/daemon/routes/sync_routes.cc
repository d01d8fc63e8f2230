/*
 * Races a requested synchronisation pass against a timer and answers by which ended first. The
 * handler owns the flag, the racing coroutine sets it, and the handler reads it only once that
 * coroutine is done.
 */
#include "daemon/routes/sync_routes.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/api/json_record.h"
#include "core/api/records.h"
#include "daemon/maintenance/sync_pass.h"
#include "daemon/p2p/transport.h"

namespace morvane::daemon {

namespace {

awaitable<void> wait_for_pass(maintenance::Deps deps, std::chrono::steady_clock::duration wait_limit,
                              bool& finished) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  auto limit = deps.runtime.clock.timer(ex);
  limit->expires_after(wait_limit);
  OneShotReceiver done = maintenance::request_sync_pass(deps, ex);
  auto waiting = done.wait() || limit->wait();
  const auto first = co_await std::move(waiting);
  // Index 0 is the left operand, the pass; a limit that ends first gives 1 and leaves the flag
  // false.
  finished = first.index() == 0;
}

}  // namespace

awaitable<api::Response> handle_sync(maintenance::Deps deps,
                                     std::chrono::steady_clock::duration wait_limit) {
  // The race of the pass against the limit runs on a strand of its own: its
  // loser is cancelled from the winner's thread.
  bool finished = false;
  // The flag is passed by reference, so this frame must await the race to its end before
  // returning.
  auto waiting = p2p::run_on_own_strand(wait_for_pass(std::move(deps), wait_limit, finished));
  co_await std::move(waiting);
  if (finished) co_return api::Response::json(core::api::to_json(core::api::StatusReply{"ok"}));
  co_return api::Response::json(core::api::to_json(core::api::StatusReply{"running"}), 202);
}

}  // namespace morvane::daemon
