// A manifest snapshot sent as what changed since the one the receiver holds
// (StoreManifestDelta): the ranges' wire form, used by the owner to build
// the messages; the receiver's assembly of the new snapshot is
// SnapshotStore::accept_delta.
//
// The receiver copies its stored snapshot (the base) to the owner's incoming
// file, cut or grown to the announced size, lays each message's ranges over
// it, and on the last message checks the whole against the announced digest
// before it takes the stored one's place, exactly as a snapshot sent whole
// does. The receiver needs to know nothing of the snapshot's form. It keeps
// for an owner no more than a snapshot sent whole would: one stored and one
// incoming file, each at most kMaxManifestSnapshot bytes, under the same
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
