// Peers that refused a shard for want of room, kept in the manifest so that
// a restart does not offer them shards again either. Such a peer is not
// offered a shard until its room may have changed: this node gave back
// copies it kept there, or a long wait ended (the peer's owner may have
// raised its quota, or its other owners freed room, neither of which this
// node hears of). The wait doubles with each refusal after one, up to the
// longest. Writing these rows is bookkeeping (core/db/bookkeeping.h): no
// recovery needs them.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "core/db/sqlite.h"

namespace morvane::core::room_refusals {

// The first wait and the longest, in seconds.
inline constexpr int64_t kFirstWaitSecs = 15 * 60;
inline constexpr int64_t kLongestWaitSecs = 6 * 3600;

void create_schema(sqlite::Connection& conn);

// Whether a failed send's text is the peer's answer that it has no room
// ("No space: … asked"), whatever context wraps it.
bool is_refusal(std::string_view failure);

// `holder` (a peer address) refused a shard for room at `now` (Unix seconds).
void refused(sqlite::Connection& conn, const std::string& holder, int64_t now);
// The holders not to be offered a shard at `now`.
std::set<std::string> waiting(sqlite::Connection& conn, int64_t now);
// This node freed room at `holder`: it is offered shards again.
void room_changed(sqlite::Connection& conn, const std::string& holder);

}  // namespace morvane::core::room_refusals
