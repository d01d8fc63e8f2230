// Records the manifest and quota database build and the HTTP API writes as
// JSON; the client and the mount program read them back. Their field tables
// are here so that every user of a record sees its JSON form; the JSON code
// itself is in core/api/json_record.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/api/record_fields.h"

namespace morvane::core {

// One entry of a directory listing or an attribute lookup.
struct FileEntry {
  std::string virtual_path;
  uint64_t size = 0;
  uint64_t chunks_count = 0;
  int64_t upload_date = 0;
  bool is_dir = false;
  bool operator==(const FileEntry&) const = default;
};

// Why a file could not be read back after the loss of this machine, most
// pressing first; the texts are the JSON values.
namespace unrecoverable {
inline constexpr std::string_view kQueued = "queued";                  // bytes only in this node's inbox
inline constexpr std::string_view kShardsMissing = "shards_missing";   // a chunk lacks shards anywhere
inline constexpr std::string_view kThisMachine = "this_machine";       // a chunk rebuilds only with shards here
inline constexpr std::string_view kManifest = "manifest_not_on_peer";  // no manifest copy on a peer names it
inline constexpr std::string_view kAll[] = {kQueued, kShardsMissing, kThisMachine, kManifest};
}  // namespace unrecoverable

struct FileCheckResult {
  std::string virtual_path;
  uint64_t size_bytes = 0;
  bool recoverable = false;
  uint64_t healthy_chunks = 0;
  uint64_t total_chunks = 0;
  // Empty when recoverable; else one of `unrecoverable::kAll` (older
  // daemons send none).
  std::string reason{};
  bool operator==(const FileCheckResult&) const = default;
};

// The files not recoverable for one reason.
struct ReasonCount {
  std::string reason{};
  uint64_t files = 0;
  bool operator==(const ReasonCount&) const = default;
};

// How far the node's manifest has travelled: when a copy last reached a
// peer (unix seconds, 0 = not since the daemon started), how many of the
// listed peers hold the current one, and the files it names.
struct ManifestReach {
  int64_t last_reached_at = 0;
  uint64_t peers_reached = 0;
  uint64_t peers_total = 0;
  bool pending = false;  // a change has not reached every peer yet
  uint64_t files = 0;
  // What keeps it pending besides the peers it has not reached (older
  // daemons do not say): a change in no copy yet, files queued here that
  // the copy leaves out, files it names by the version before.
  bool unsent = false;
  uint64_t queued = 0;
  uint64_t held = 0;
  bool operator==(const ManifestReach&) const = default;
};

// Shards of a file that can no longer be rebuilt that were not found where
// the manifest placed them: that holder's address (its peer id when no
// address is known for it; empty when the manifest did not keep it), and
// how many.
struct LostShards {
  std::string holder{};
  uint64_t shards = 0;
  bool operator==(const LostShards&) const = default;
};

struct LostFile {
  std::string virtual_path{};
  std::vector<LostShards> holders{};
  bool operator==(const LostFile&) const = default;
};

struct CheckReport {
  uint64_t total_files = 0;
  uint64_t recoverable_files = 0;
  uint64_t total_bytes = 0;
  uint64_t recoverable_bytes = 0;
  double sync_pct = 100.0;  // written as null when not finite
  std::vector<FileCheckResult> files;
  // What losing this machine would cost, filled in by the daemon beside the
  // figures above; older daemons' answers lack them, which reads as 0.
  uint64_t machine_loss_files = 0;  // files it would leave unrecoverable
  uint64_t peer_machines = 0;       // machines of the peers, this one excluded
  uint64_t machines_needed = 0;     // peer machines a chunk needs to outlive this one
  // Files with a chunk whose shards are being placed again (a send failed,
  // a holder's loss was shown).
  uint64_t placing_again_files = 0;
  // The files not recoverable, counted per reason (every file, whatever
  // `files` lists), and the manifest's reach; absent from older daemons.
  std::vector<ReasonCount> unrecoverable{};
  std::optional<ManifestReach> manifest{};
  // The first files that can no longer be rebuilt (too few shards found
  // anywhere), each with where its missing shards were; and whether they
  // keep the removals at the peers waiting (a manifest back from a copy that
  // names them: an older version may still rebuild from what it released).
  std::vector<LostFile> lost_files{};
  bool lost_files_hold_removals = false;
  bool operator==(const CheckReport&) const = default;
};

// A chunk noted for placing its shards again, and a file that uses it.
struct DueChunk {
  std::string chunk_id;
  std::string virtual_path;
  uint32_t data_shards = 0;
  uint32_t parity_shards = 0;
  bool has_lost = false;  // a row of it is `lost`
  bool operator==(const DueChunk&) const = default;
};

struct AffectedFile {
  std::string virtual_path;
  uint64_t size_bytes = 0;
  uint64_t shards_on_peer = 0;
  uint64_t surviving_shards = 0;
  uint64_t data_shards_needed = 0;
  bool recoverable = false;
  bool operator==(const AffectedFile&) const = default;
};

struct PeerRemoveImpact {
  std::string peer_addr;
  uint64_t total_shards = 0;
  std::vector<AffectedFile> affected_files;
  uint64_t files_at_risk = 0;
  bool operator==(const PeerRemoveImpact&) const = default;
};

// The node's contribution and its use. As GET /quota answers it: the space
// contributed to other nodes, the bytes hosted for them in it (what a peer's
// store is held against), what is left, and the owner's own shards on this
// disk, which take none of that space. (quota.db's local_quota row fills the
// first three from its own columns.)
struct QuotaInfo {
  uint64_t contributed_bytes = 0;
  uint64_t used_bytes = 0;
  uint64_t available_bytes = 0;
  uint64_t own_bytes = 0;
  bool operator==(const QuotaInfo&) const = default;
};

}  // namespace morvane::core

// JSON form (core/api/json_record.h): members written in this order, every one
// required on reading unless marked optional, sync_pct written as null when
// not finite.
namespace morvane::core::api {

MORVANE_RECORD(FileEntry, field("virtual_path", &FileEntry::virtual_path), field("size", &FileEntry::size),
               field("chunks_count", &FileEntry::chunks_count), field("upload_date", &FileEntry::upload_date),
               field("is_dir", &FileEntry::is_dir));
MORVANE_RECORD(FileCheckResult, field("virtual_path", &FileCheckResult::virtual_path),
               field("size_bytes", &FileCheckResult::size_bytes), field("recoverable", &FileCheckResult::recoverable),
               field("healthy_chunks", &FileCheckResult::healthy_chunks),
               field("total_chunks", &FileCheckResult::total_chunks),
               optional_field("reason", &FileCheckResult::reason));
MORVANE_RECORD(ReasonCount, field("reason", &ReasonCount::reason), field("files", &ReasonCount::files));
MORVANE_RECORD(ManifestReach, field("last_reached_at", &ManifestReach::last_reached_at),
               field("peers_reached", &ManifestReach::peers_reached),
               field("peers_total", &ManifestReach::peers_total), field("pending", &ManifestReach::pending),
               field("files", &ManifestReach::files), optional_field("unsent", &ManifestReach::unsent),
               optional_field("queued", &ManifestReach::queued), optional_field("held", &ManifestReach::held));
MORVANE_RECORD(LostShards, field("holder", &LostShards::holder), field("shards", &LostShards::shards));
MORVANE_RECORD(LostFile, field("virtual_path", &LostFile::virtual_path), field("holders", &LostFile::holders));
MORVANE_RECORD(CheckReport, field("total_files", &CheckReport::total_files),
               field("recoverable_files", &CheckReport::recoverable_files),
               field("total_bytes", &CheckReport::total_bytes),
               field("recoverable_bytes", &CheckReport::recoverable_bytes), field("sync_pct", &CheckReport::sync_pct),
               field("files", &CheckReport::files),
               optional_field("machine_loss_files", &CheckReport::machine_loss_files),
               optional_field("peer_machines", &CheckReport::peer_machines),
               optional_field("machines_needed", &CheckReport::machines_needed),
               optional_field("placing_again_files", &CheckReport::placing_again_files),
               optional_field("unrecoverable", &CheckReport::unrecoverable),
               optional_field("manifest", &CheckReport::manifest),
               optional_field("lost_files", &CheckReport::lost_files),
               optional_field("lost_files_hold_removals", &CheckReport::lost_files_hold_removals));
MORVANE_RECORD(AffectedFile, field("virtual_path", &AffectedFile::virtual_path),
               field("size_bytes", &AffectedFile::size_bytes), field("shards_on_peer", &AffectedFile::shards_on_peer),
               field("surviving_shards", &AffectedFile::surviving_shards),
               field("data_shards_needed", &AffectedFile::data_shards_needed),
               field("recoverable", &AffectedFile::recoverable));
MORVANE_RECORD(PeerRemoveImpact, field("peer_addr", &PeerRemoveImpact::peer_addr),
               field("total_shards", &PeerRemoveImpact::total_shards),
               field("affected_files", &PeerRemoveImpact::affected_files),
               field("files_at_risk", &PeerRemoveImpact::files_at_risk));
MORVANE_RECORD(QuotaInfo, field("contributed_bytes", &QuotaInfo::contributed_bytes),
               field("used_bytes", &QuotaInfo::used_bytes), field("available_bytes", &QuotaInfo::available_bytes),
               // Older daemons do not send it: read as 0.
               optional_field("own_bytes", &QuotaInfo::own_bytes));

}  // namespace morvane::core::api
