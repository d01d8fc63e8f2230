// How the owner's snapshot reaches a peer that holds an earlier one: as
// what changed (StoreManifestDelta), read off the maps of the snapshots this
// node built (core/db/snapshot_blocks.h).
//
// Each snapshot is sealed over the previous one where it lies, so the
// blocks of manifest.db that did not change keep their sealed bytes (and
// cost the disk nothing); the maps of the
// last few snapshots wait beside the sealed file. Before a push the peer is
// asked which snapshot it holds; when that is one of the kept ones, only the
// preamble, the blocks sealed since and the trailer go out, and the peer
// puts them over its copy and checks the whole against the announced digest.
// A peer that holds nothing, a snapshot this node has no map of, or one that
// refuses the changes (another base, a result that does not match) gets the
// whole snapshot, as does a peer of an earlier build: it closes the
// connection on the first message of changes, which costs a few hundred
// bytes, and is not sent changes again until the daemon restarts.
//
// While many files arrive, every snapshot rewrites pages all over the
// manifest's indexes, and sending each would cost many times the files' own
// bytes. So a peer's changes (or the whole, when that is cheaper) wait for
// their turn (ChangesPace, in replication_state.h): they go when they cost
// at most about one byte per byte of file data stored since the snapshot
// the peer holds, plus 1 MiB (a small change goes within the interval),
// once no file has arrived for an interval, and at the latest after ten
// minutes. Meanwhile the peer's map is kept; a run in which every peer
// would wait builds no snapshot.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "core/db/manifest_snapshot.h"
#include "core/db/snapshot_blocks.h"
#include "core/protocol/messages.h"
#include "daemon/maintenance/deps.h"
#include "daemon/maintenance/replication_state.h"
#include "daemon/maintenance/snapshot_known.h"
#include "daemon/maintenance/snapshot_maps.h"
#include "daemon/runtime/runtime.h"

namespace morvane::daemon::maintenance {

// Seals `copy` (a plain copy of manifest.db) into the snapshot at
// `sealed_path`, over the snapshot there where it lies (only the changed
// blocks are written), and keeps its map and what it sealed anew
// (snapshot_maps.h), for the newest few snapshots and those of digests
// `keep` (what peers hold). A snapshot a recovery handed over
// (core/db/snapshot_handover.h) is taken first, as the one built last.
// Blocking; throws on failure, which may leave the file part sealed: the
// next call finds it does not match its map and seals afresh.
// `copy_hashes`: the hash of each block of `copy` as it is, when the caller
// knows them (core::copy_changed_blocks): only its changed blocks are read.
// `known`: what the build before left known of the files (snapshot_known.h)
// with `touched`, the blocks of `copy` written since that build sealed it:
// when the sealed file is still the one it describes, only those blocks of
// the copy and the pieces of the sealed file they fall in are read. Either
// way `known`, when given, is brought up to the sealed file as built here.
core::SealedFile seal_snapshot(core::env::Env& env, const std::filesystem::path& copy,
                               const std::filesystem::path& sealed_path, const core::Key& key,
                               const std::vector<std::string>& keep = {},
                               const core::BlockHashes* copy_hashes = nullptr,
                               SnapshotFilesKnown* known = nullptr, const std::vector<uint64_t>* touched = nullptr);

struct ChangesPush {
  enum class Kind {
    sent,    // the peer took the changes and holds the snapshot
    held,    // the peer held the snapshot already
    whole,     // the peer needs the whole snapshot
    failed,    // the peer could not be asked or refused the owner
    deferred,  // large changes, not yet their turn (ChangesPace): they wait
  };
  Kind kind = Kind::whole;
  uint64_t bytes = 0;  // bytes of the messages written to the peer
  std::string failure;
};

// Sends `s` to `addr` as what changed since the snapshot it holds, when it
// holds one this node has a map of.
awaitable<ChangesPush> push_changes(const Deps& deps, const std::string& addr, const BuiltSnapshot& s,
                                    std::filesystem::path sealed_path);

// Bytes a message takes on the wire (its frame).
uint64_t wire_bytes(const core::P2pMessage& m);

// The ranges of a change split into messages of at most a part's bytes.
std::vector<std::vector<core::ByteRange>> split_changes(const std::vector<core::ByteRange>& ranges);

}  // namespace morvane::daemon::maintenance
