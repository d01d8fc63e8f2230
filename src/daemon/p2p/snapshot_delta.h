// A manifest snapshot sent as what changed since the one the receiver holds
// (StoreManifestDelta): the ranges' wire form, used by the owner to build
// the messages; the receiver's assembly of the new snapshot is
// SnapshotStore::accept_delta.
//
// The receiver keeps each message's ranges as they come (the owner's
// incoming file), and on the last message checks the digest the stored
// snapshot (the base) would have with them laid over it and its size set
// to the announced one, rehashing only the pieces they touch once it has
// hashed the stored snapshot (StoredPieces). Only then are they laid over the stored snapshot
// where it lies, after the ranges and the intent were made durable: a
// crash part way is mended by laying them again at the next look, and a
// result that does not match leaves the stored snapshot untouched. So a
// small change costs the receiver's disk about the changed bytes, not the
// snapshot. The receiver needs to know nothing of the snapshot's form. It
// keeps for an owner no more than a snapshot sent whole would: one stored
// file, and incoming ranges of about its size at most, under the same
// per-owner lock and in the same figures of contributed space.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "core/env/env.h"
#include "core/protocol/messages.h"
#include "core/store/shard_store.h"

namespace morvane::daemon::p2p {

// The refusal a receiver gives when it does not hold the announced base:
// the owner then sends the whole snapshot.
inline constexpr std::string_view kManifestBaseMismatch = "Manifest base does not match";

struct DeltaRange {
  uint64_t offset = 0;
  core::ByteView data;
};

// Appends one range to a message's raw data (before its base64).
void append_delta_range(core::Bytes& raw, uint64_t offset, core::ByteView data);
// The ranges in a message's raw data, as views into it; nothing unless it is
// a whole sequence of non-empty ranges.
std::optional<std::vector<DeltaRange>> parse_delta_ranges(core::ByteView raw);
// Bytes a range takes in the raw data beside its own.
inline constexpr size_t kDeltaRangeHeader = 12;

}  // namespace morvane::daemon::p2p
