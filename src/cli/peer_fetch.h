// The one peer-protocol exchange the client speaks: asking one peer for the
// manifest snapshot it keeps for a node.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.h"
#include "core/error.h"

namespace morvane::cli {

class FetchError : public core::Error {
 public:
  enum class Kind { Unreachable, UnknownId, Other };

  static FetchError unreachable(std::string reason);
  static FetchError unknown_id();
  static FetchError other(std::string text);

  Kind kind() const { return kind_; }

 private:
  FetchError(Kind kind, std::string text) : Error(std::move(text)), kind_(kind) {}
  Kind kind_;
};

// Largest reply frame the client reads (64 MiB; exactly that is accepted).
inline constexpr uint32_t kMaxReplyFrame = 64u * 1024 * 1024;

struct FetchLimits {
  // Resolving the host and connecting, all addresses together.
  std::chrono::milliseconds connect{std::chrono::seconds(10)};
  // Waiting for the reply once connected, and for each further piece of it.
  std::chrono::milliseconds reply{std::chrono::seconds(60)};
};

// Called as the snapshot arrives: bytes so far, and the whole snapshot's size.
using FetchProgress = std::function<void(uint64_t bytes_received, uint64_t bytes_total)>;

// Asks `addr` ("host:port", a bracketed IPv6 host allowed) for the snapshot
// it keeps for `owner_peer_id` over one TCP connection and returns its bytes.
// One FetchManifest first, which every build answers; a snapshot too large
// for one reply (the peer says so) then comes in parts (FetchManifestPart)
// over a new connection, checked against the digest the peer kept with it.
// Throws FetchError.
core::Bytes fetch_manifest_snapshot(std::string_view addr, std::string_view owner_peer_id,
                                    const FetchLimits& limits = {}, const FetchProgress& progress = {});

// Takes each piece of a snapshot as it arrives; may throw to end the fetch.
using SnapshotSink = std::function<void(core::ByteView piece)>;
// The same fetch, handing the snapshot to `sink` piece by piece (a part at
// a time; a snapshot in one reply comes as one piece), so that only a piece
// is held. Returns the snapshot's size. What the sink got is the snapshot
// only when this returns: a digest that does not match throws at the end.
uint64_t fetch_manifest_snapshot_to(std::string_view addr, std::string_view owner_peer_id, const SnapshotSink& sink,
                                    const FetchLimits& limits = {}, const FetchProgress& progress = {});

// The snapshot carried by a reply body, or the FetchError it means.
core::Bytes parse_fetch_reply(std::string_view json);

// Takes one page of the shard ids a peer holds; may throw to end the listing.
using HeldShardsSink = std::function<void(std::vector<std::string>&& fragment_ids)>;
// Asks `addr` for every shard it hosts for `owner_peer_id`, page by page
// over one connection (ListHeldShards), each page checked as
// core::read_held_shards_reply does and handed to `sink`. False when the
// peer does not know the request (an earlier build closes the connection on
// it); throws FetchError for anything else, and after `max_pages` pages.
bool list_held_shards(std::string_view addr, std::string_view owner_peer_id, const HeldShardsSink& sink,
                      uint64_t max_pages, const FetchLimits& limits = {});

// The record of the snapshot a peer keeps for an owner.
struct HeldSnapshot {
  uint64_t generation = 0;  // 0: stored by a single message, order unknown
  int64_t created_at = 0;
  bool operator==(const HeldSnapshot&) const = default;
};
// Asks `addr` which snapshot it keeps for `owner_peer_id` (a
// FetchManifestPart past any end, which brings the record without bytes):
// nothing when it keeps none. Throws FetchError, also when the peer does not
// know the request.
std::optional<HeldSnapshot> ask_held_snapshot(std::string_view addr, std::string_view owner_peer_id,
                                              const FetchLimits& limits = {});

}  // namespace morvane::cli
