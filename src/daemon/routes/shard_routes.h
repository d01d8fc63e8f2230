// Shard routes of the local API: direct access to the node's shard store
// (store a raw body, answer a proof-of-storage challenge, read a shard back).
#pragma once

#include <string>

#include "core/protocol/messages.h"
#include "daemon/api/http_types.h"
#include "daemon/routes/deps.h"
#include "daemon/runtime/runtime.h"

namespace morvane::daemon {

// POST /shards/store?fragment_id=...: the raw body becomes the shard; 200
// "Stored", 400 "Missing fragment_id" or the id check's text, 500 with the
// store error's text.
awaitable<api::Response> handle_store_shard(const routes::Deps& deps, api::Request& req);
// POST /shards/challenge: the asked range of a local shard as a
// ChallengeResponse; 400 for a malformed id, 500 "Store error: {}" when the
// range cannot be read (an absent shard included).
awaitable<api::Response> handle_challenge(const routes::Deps& deps, const core::Challenge& challenge);
// GET /shards/:fragment_id: the shard's bytes, or 404 "Shard not found: {}".
awaitable<api::Response> handle_get_shard(const routes::Deps& deps, std::string fragment_id);

}  // namespace morvane::daemon
