// What a manifest fetched back from a peer can still rebuild: before it is
// put in place, the recovery asks the peers it names which of the node's
// shards they hold, records in it where they are (core/db/shard_location.h;
// the daemon checks again before it prunes anything) and counts the files
// whose every chunk keeps enough shards.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/peer_fetch.h"
#include "core/env/env.h"
#include "core/env/layout.h"

namespace morvane::cli {

// Lists what `addr` holds for the owner (list_held_shards by default).
using HeldShardsLister =
    std::function<bool(std::string_view addr, std::string_view owner, const HeldShardsSink& sink, uint64_t max_pages)>;

// Which snapshot `addr` keeps for the owner (ask_held_snapshot by default).
using HeldSnapshotAsker = std::function<std::optional<HeldSnapshot>(std::string_view addr, std::string_view owner)>;

struct RebuildCount {
  uint64_t files = 0;
  uint64_t rebuildable = 0;
  // The files that cannot be rebuilt: their number, and the first of them
  // by path.
  uint64_t lost_files = 0;
  std::vector<std::string> lost_paths;
  // Files rebuildable only with shards of peers that did not answer.
  uint64_t unconfirmed_files = 0;
  // Peers and how many of the node's shards each said it holds.
  std::vector<std::pair<std::string, uint64_t>> heard;
  // Peers that did not say, and why: their shards are not counted.
  std::vector<std::pair<std::string, std::string>> unheard;
  // Peers keeping a newer snapshot of the manifest than the restored one.
  std::vector<std::pair<std::string, HeldSnapshot>> newer;
};

// Names listed at most in RebuildCount::lost_paths.
inline constexpr size_t kListedLostFiles = 20;

// Locates the shards of the manifest file `manifest` (opened without a key,
// else with `key`) at the holders it names, at `via_peer` and at the peers
// the node's quota database lists (a recovery in place), the node's own
// store `node` counting for the shards on its disk, and counts; asks the
// same peers which snapshot of the manifest they keep, to name those newer
// than the restored one. The file is left marked for the daemon to locate
// again. Nothing when the file cannot be opened.
std::optional<RebuildCount> locate_restored_manifest(core::env::Env& env, const core::env::NodeLayout& node,
                                                     const std::filesystem::path& manifest,
                                                     const std::optional<std::string>& key,
                                                     std::string_view owner_peer_id, std::string_view via_peer,
                                                     std::ostream& out, const HeldShardsLister& lister = {},
                                                     const HeldSnapshotAsker& asker = {});

// Marks the node's installed manifest (opened without a key, else with
// `key`) as put back from a copy, so that its daemon asks its peers where the
// shards are before it prunes anything. Never fails.
void mark_manifest_unlocated(core::env::Env& env, const std::filesystem::path& manifest,
                             const std::optional<std::string>& key);

// The count as the recovery prints it.
void print_rebuild_count(const RebuildCount& count, std::ostream& out);
// The peers keeping a newer copy of the manifest, each with the command
// that recovers from it.
void print_newer_copies(const RebuildCount& count, int64_t now_unix, std::ostream& out);

}  // namespace morvane::cli
