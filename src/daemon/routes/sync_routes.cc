#include "daemon/routes/sync_routes.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/api/json_record.h"
#include "core/api/records.h"
#include "daemon/maintenance/sync_pass.h"

namespace morvane::daemon {

awaitable<api::Response> handle_sync(std::shared_ptr<AppState> state,
                                     std::chrono::steady_clock::duration wait_limit) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  OneShotReceiver done = maintenance::request_sync_pass(std::move(state), ex);
  asio::steady_timer limit(ex, wait_limit);
  auto waiting = done.wait() || limit.async_wait(asio::use_awaitable);
  const auto first = co_await std::move(waiting);
  if (first.index() == 0) {
    co_return api::Response::json(core::api::to_json(core::api::StatusReply{"ok"}));
  }
  co_return api::Response::json(core::api::to_json(core::api::StatusReply{"running"}), 202);
}

}  // namespace morvane::daemon
