/*
 * Stores, proves and reads back single shards in the node's shard store. Each handler checks the
 * fragment id first, then hands the store access to the blocking executor through run_on, so disk
 * work does not hold up the coroutine's own thread. Expected store failures come back from the job
 * as a value, and the resumed handler turns them into an ApiFailure with the right status.
 */
#include "daemon/routes/shard_routes.h"

#include <optional>
#include <utility>
#include <variant>

#include "core/api/records.h"
#include "core/result.h"
#include "core/store/shard_store.h"
#include "daemon/api/extract.h"
#include "daemon/api/validation.h"
#include "daemon/p2p/challenge.h"

namespace morvane::daemon {

awaitable<api::Response> handle_store_shard(const routes::Deps& deps, api::Request& req) {
  // Both inputs are taken before either is judged: an oversized body answers
  // 413 whatever the query holds.
  std::optional<std::string> fragment_id;
  for (auto& [key, value] : api::query_pairs(req)) {
    if (key == "fragment_id") fragment_id = std::move(value);  // the last one counts
  }
  std::string body = co_await req.read_body();
  if (!fragment_id) throw api::bad_request("Missing fragment_id");
  api::validate_fragment_id(*fragment_id);
  // The job owns what it uses: the store is copied in, and the id and body are moved, which spares
  // a second copy of a large body. Neither local may be used after this.
  auto job = [store = deps.store, id = std::move(*fragment_id),
              body = std::move(body)]() mutable -> core::Result<core::Done> {
    try {
      store.store_shard(id, core::as_bytes(body));
      return core::done();
    } catch (const core::StoreError& e) {
      return core::failure<core::Done>(core::store_error_to_string(e));
    }
  };
  auto stored = co_await run_on(deps.runtime.blocking, std::move(job));
  if (!stored) throw api::ApiFailure(500, std::move(stored.failure));
  co_return api::Response::text("Stored");
}

awaitable<api::Response> handle_challenge(const routes::Deps& deps, const core::Challenge& challenge) {
  api::validate_fragment_id(challenge.fragment_id);
  // The challenge is copied, so the job does not depend on the caller's reference.
  auto job = [store = deps.store, c = challenge]() mutable -> core::Result<core::ChallengeResponse> {
    try {
      return core::success(p2p::answer_challenge(store, c));
    } catch (const p2p::ChallengeError& e) {
      return core::failure<core::ChallengeResponse>(e.what());
    }
  };
  auto answer = co_await run_on(deps.runtime.blocking, std::move(job));
  if (!answer) throw api::ApiFailure(500, std::move(answer.failure));
  co_return api::json_response(*answer);
}

awaitable<api::Response> handle_get_shard(const routes::Deps& deps, std::string fragment_id) {
  api::validate_fragment_id(fragment_id);
  // The id is copied here and not moved, because the 404 text below still needs fragment_id.
  auto job = [store = deps.store, id = fragment_id]() mutable -> std::optional<core::Bytes> {
    try {
      return store.load_shard(id);
    } catch (const std::exception&) {
      return std::nullopt;  // absent or unreadable alike
    }
  };
  auto bytes = co_await run_on(deps.runtime.blocking, std::move(job));
  if (!bytes) throw api::ApiFailure(404, "Shard not found: " + fragment_id);
  co_return api::Response::bytes(std::string(bytes->begin(), bytes->end()));
}

}  // namespace morvane::daemon
