// Records of the local API: the answers the daemon writes, the request bodies
// and query strings it reads. The client and the mount program use the same
// types to build requests and read answers (see json_record.h for the forms).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/api/json_record.h"
#include "core/db/records.h"
#include "core/protocol/messages.h"

namespace morvane::core::api {

// The request header that names the daemon run (`NodeStatus::instance_id`)
// a caller means: a daemon started since answers 412 and does nothing.
inline constexpr std::string_view kInstanceHeader = "X-Morvane-Instance";

// ---- answers ----

// A peer the manifest's latest copy did not reach, and the failure's text
// (the peer's refusal, say).
struct ManifestMiss {
  std::string peer;
  std::string reason;
  // The peer has no room for it (older daemons do not say): no change of
  // the manifest reaches that peer until it has.
  bool no_room = false;
  bool operator==(const ManifestMiss&) const = default;
};

// A peer holding a copy of the manifest newer than the one this node was
// restored from: its generation and when it was taken (unix seconds).
struct NewerCopy {
  std::string peer;
  std::uint64_t generation = 0;
  std::int64_t created_at = 0;
  bool operator==(const NewerCopy&) const = default;
};

struct NodeStatus {
  std::string version;
  std::string peer_id;
  std::uint64_t peers_count = 0;
  // The contributed space as GET /quota gives it: hosted for others, the
  // whole, and the owner's own shards on this disk (outside the space).
  std::uint64_t quota_used = 0;
  std::uint64_t quota_total = 0;
  std::uint64_t quota_own = 0;
  std::uint64_t uptime_secs = 0;
  std::string mountpoint;
  bool mounted = false;
  std::string argon2_salt_hex;
  std::uint32_t argon2_memory_kb = 65536;
  std::uint32_t argon2_iterations = 3;
  std::uint32_t argon2_parallelism = 4;
  // Older identities have neither: readers take them as empty.
  std::string passphrase_verifier_hex;
  std::string wrapped_data_key_hex;
  // Whether the daemon holds the owner's key (absent from older daemons).
  std::optional<bool> session_key_loaded;
  // Files waiting in staging for their upload, and their bytes (0 from
  // older daemons).
  std::uint64_t staging_files = 0;
  std::uint64_t staging_bytes = 0;
  // Why the files waiting in staging could not be stored at the last try
  // (absent while nothing stands in their way, and from older daemons).
  std::optional<std::string> staging_blocked;
  // The key is held only until those files are stored (an unmount asked
  // so); absent from older daemons.
  std::optional<bool> session_key_until_stored;
  // Copies released here or at holders that wait until every peer holds a
  // copy of the manifest that no longer names them, and their bytes (0
  // from older daemons).
  std::uint64_t pending_removals = 0;
  std::uint64_t pending_removal_bytes = 0;
  // Where the node listens for peers and for this API (empty from older
  // daemons): what tells two nodes of one machine apart.
  std::string p2p_addr;
  std::string api_addr;
  // A fresh value at each start of the daemon (empty from older daemons): a
  // caller that names it in kInstanceHeader reaches only that run.
  std::string instance_id;
  // How far the manifest has travelled to the peers (absent from older
  // daemons).
  std::optional<core::ManifestReach> manifest;
  // The chunk cache and its bound, and what the node's folder takes on disk
  // in whole blocks (0 from older daemons).
  std::uint64_t cache_bytes = 0;
  std::uint64_t cache_limit_bytes = 0;
  std::uint64_t disk_bytes = 0;
  // The peers the manifest's latest copy did not reach, and why (absent
  // from older daemons).
  std::vector<ManifestMiss> manifest_misses;
  // Free space for the node's files on the disk that holds them, and that
  // disk's size (absent from older daemons): a full disk refuses new files.
  std::optional<std::uint64_t> disk_free_bytes;
  std::optional<std::uint64_t> disk_size_bytes;
  // After a restore: the peers known to hold a newer copy of the manifest
  // (absent from older daemons).
  std::vector<NewerCopy> newer_copies;
  // The folder keeping files found in the mount point that a mount would
  // have hidden, while it holds any (empty otherwise, and from older daemons).
  std::string set_aside_dir;
};

struct PeerInfo {
  std::string peer_id;
  std::string addr;
  double reliability_score = 0.0;  // written as null when not finite
  std::int64_t last_seen = 0;
  std::uint64_t contributed_bytes = 0;
  std::uint64_t used_bytes = 0;
  std::uint64_t shard_count = 0;
  std::uint64_t hosted_shard_count = 0;
  std::optional<std::int64_t> last_sync;  // null when the peer holds none of our shards
  std::uint32_t threshold_days = 0;
};

// Built by the manifest and the quota database, defined with their field
// tables in core/db/records.h; named here too for the API's users.
using FileEntry = core::FileEntry;
using ManifestReach = core::ManifestReach;
using ReasonCount = core::ReasonCount;
using FileCheckResult = core::FileCheckResult;
using CheckReport = core::CheckReport;
using AffectedFile = core::AffectedFile;
using PeerRemoveImpact = core::PeerRemoveImpact;
using QuotaInfo = core::QuotaInfo;

// The answer of GET /files/attr: the entry and its content's BLAKE3 digest in
// hex, empty for a directory and a file still queued. A reader keeping a
// file's bytes compares it to tell versions apart: the size and the upload
// date in whole seconds cannot, and a chunk patch changes neither.
struct FileAttr : FileEntry {
  std::string blake3_hash;
};

// The answer of POST /files/hold: the entry as GET /files/attr gives it, and
// the hold an open reader pulls its version through, whatever the name
// holds by then. Empty when none was taken: a directory, a file still
// queued, or too many held.
struct HeldFileAttr : FileAttr {
  std::string hold;
};

// The body of POST /files/hold.
struct HoldRequest {
  std::string virtual_path;
};

// The body of POST /files/release: one hold, or up to kMaxReleasedAtOnce
// in `holds` (a mount closing many files it never read lets their holds go
// together).
struct ReleaseRequest {
  std::string hold;
  std::vector<std::string> holds;
};
inline constexpr std::size_t kMaxReleasedAtOnce = 1024;

// The answer of GET /quota: the quota figures and what waits in staging
// for its upload (both 0 from older daemons).
struct QuotaAnswer : QuotaInfo {
  std::uint64_t staging_files = 0;
  std::uint64_t staging_bytes = 0;
};

// A node found on the local network.
struct DiscoveredPeer {
  std::string addr;
  std::string peer_id;
  std::string hostname;
};

struct ResizeResponse {
  std::uint64_t new_contributed_bytes = 0;
  std::uint64_t peer_shards_evicted_bytes = 0;
  std::uint64_t own_shards_removed_from_peers = 0;
};

// {"status": "..."}: the answer of POST /sync and POST /admin/restore.
struct StatusReply {
  std::string status;
};

// ---- request bodies ----

struct PushRequest {
  std::string local_path;
  std::string virtual_path;
};

struct PatchChunkRequest {
  std::string virtual_path;
  std::uint64_t chunk_index = 0;
  std::string local_path;
  // The content hash of the version the slice was cut from: the patch
  // applies only onto it. Absent (or null): onto whatever is stored.
  std::optional<std::string> base_hash;
};

struct CreateDirRequest {
  std::string virtual_path;
};

struct RenameFileRequest {
  std::string old_path;
  std::string new_path;
};

struct AddPeerRequest {
  std::string addr;
};

struct RemovePeerRequest {
  std::string addr;
};

struct ResizeQuotaRequest {
  std::uint64_t bytes = 0;
};

// Carries key material: both texts are wiped when the record goes.
struct SetSessionKeyBody {
  std::string key_hex;
  std::string verifier_hex;  // empty when absent

  SetSessionKeyBody() = default;
  SetSessionKeyBody(std::string key, std::string verifier)
      : key_hex(std::move(key)), verifier_hex(std::move(verifier)) {}
  SetSessionKeyBody(const SetSessionKeyBody&) = default;
  SetSessionKeyBody(SetSessionKeyBody&&) = default;
  SetSessionKeyBody& operator=(const SetSessionKeyBody&) = default;
  SetSessionKeyBody& operator=(SetSessionKeyBody&&) = default;
  ~SetSessionKeyBody();
};

// ---- queries ----

struct PathQuery {
  std::string path;
};

struct PullQuery {
  std::string virtual_path;
  std::string dest_path;
  // Pulls the held version and spends the hold; empty: the name's version.
  std::string hold;
};

struct AddrQuery {
  std::string addr;
};

struct DirQuery {
  std::optional<std::string> dir;  // absent: the root
};

struct CheckQuery {
  std::optional<std::string> path;   // absent: every file
  std::optional<std::string> limit;  // decimal: at most this many files listed
};

// ---- field tables ----

MORVANE_RECORD(ManifestMiss, field("peer", &ManifestMiss::peer), field("reason", &ManifestMiss::reason),
               optional_field("no_room", &ManifestMiss::no_room));
MORVANE_RECORD(NewerCopy, field("peer", &NewerCopy::peer), field("generation", &NewerCopy::generation),
               field("created_at", &NewerCopy::created_at));
MORVANE_RECORD(NodeStatus, field("version", &NodeStatus::version), field("peer_id", &NodeStatus::peer_id),
               field("peers_count", &NodeStatus::peers_count), field("quota_used", &NodeStatus::quota_used),
               field("quota_total", &NodeStatus::quota_total), field("uptime_secs", &NodeStatus::uptime_secs),
               field("mountpoint", &NodeStatus::mountpoint), field("mounted", &NodeStatus::mounted),
               field("argon2_salt_hex", &NodeStatus::argon2_salt_hex),
               field("argon2_memory_kb", &NodeStatus::argon2_memory_kb),
               field("argon2_iterations", &NodeStatus::argon2_iterations),
               field("argon2_parallelism", &NodeStatus::argon2_parallelism),
               optional_field("passphrase_verifier_hex", &NodeStatus::passphrase_verifier_hex),
               optional_field("wrapped_data_key_hex", &NodeStatus::wrapped_data_key_hex),
               optional_field("session_key_loaded", &NodeStatus::session_key_loaded),
               optional_field("staging_files", &NodeStatus::staging_files),
               optional_field("staging_bytes", &NodeStatus::staging_bytes),
               optional_field("staging_blocked", &NodeStatus::staging_blocked),
               optional_field("session_key_until_stored", &NodeStatus::session_key_until_stored),
               optional_field("quota_own", &NodeStatus::quota_own),
               optional_field("p2p_addr", &NodeStatus::p2p_addr), optional_field("api_addr", &NodeStatus::api_addr),
               optional_field("instance_id", &NodeStatus::instance_id),
               optional_field("manifest", &NodeStatus::manifest),
               optional_field("cache_bytes", &NodeStatus::cache_bytes),
               optional_field("cache_limit_bytes", &NodeStatus::cache_limit_bytes),
               optional_field("disk_bytes", &NodeStatus::disk_bytes),
               optional_field("manifest_misses", &NodeStatus::manifest_misses),
               optional_field("pending_removals", &NodeStatus::pending_removals),
               optional_field("pending_removal_bytes", &NodeStatus::pending_removal_bytes),
               optional_field("disk_free_bytes", &NodeStatus::disk_free_bytes),
               optional_field("disk_size_bytes", &NodeStatus::disk_size_bytes),
               optional_field("newer_copies", &NodeStatus::newer_copies),
               optional_field("set_aside_dir", &NodeStatus::set_aside_dir));
MORVANE_RECORD(PeerInfo, field("peer_id", &PeerInfo::peer_id), field("addr", &PeerInfo::addr),
               field("reliability_score", &PeerInfo::reliability_score), field("last_seen", &PeerInfo::last_seen),
               field("contributed_bytes", &PeerInfo::contributed_bytes), field("used_bytes", &PeerInfo::used_bytes),
               // Readers take answers without the counters as 0 and without last_sync as none.
               optional_field("shard_count", &PeerInfo::shard_count),
               optional_field("hosted_shard_count", &PeerInfo::hosted_shard_count),
               optional_field("last_sync", &PeerInfo::last_sync),
               optional_field("threshold_days", &PeerInfo::threshold_days));
MORVANE_RECORD(DiscoveredPeer, field("addr", &DiscoveredPeer::addr), field("peer_id", &DiscoveredPeer::peer_id),
               field("hostname", &DiscoveredPeer::hostname));
MORVANE_RECORD(ResizeResponse, field("new_contributed_bytes", &ResizeResponse::new_contributed_bytes),
               field("peer_shards_evicted_bytes", &ResizeResponse::peer_shards_evicted_bytes),
               field("own_shards_removed_from_peers", &ResizeResponse::own_shards_removed_from_peers));
MORVANE_RECORD(StatusReply, field("status", &StatusReply::status));
// The entry's members are the base's: named with the record's type so the
// table reads and writes a FileAttr. A daemon that sends no hash is read
// with an empty one.
MORVANE_RECORD(FileAttr, field<FileAttr, std::string>("virtual_path", &FileAttr::virtual_path),
               field<FileAttr, std::uint64_t>("size", &FileAttr::size),
               field<FileAttr, std::uint64_t>("chunks_count", &FileAttr::chunks_count),
               field<FileAttr, std::int64_t>("upload_date", &FileAttr::upload_date),
               field<FileAttr, bool>("is_dir", &FileAttr::is_dir),
               optional_field("blake3_hash", &FileAttr::blake3_hash));
MORVANE_RECORD(HeldFileAttr, field<HeldFileAttr, std::string>("virtual_path", &HeldFileAttr::virtual_path),
               field<HeldFileAttr, std::uint64_t>("size", &HeldFileAttr::size),
               field<HeldFileAttr, std::uint64_t>("chunks_count", &HeldFileAttr::chunks_count),
               field<HeldFileAttr, std::int64_t>("upload_date", &HeldFileAttr::upload_date),
               field<HeldFileAttr, bool>("is_dir", &HeldFileAttr::is_dir),
               optional_field<HeldFileAttr, std::string>("blake3_hash", &HeldFileAttr::blake3_hash),
               optional_field("hold", &HeldFileAttr::hold));
MORVANE_RECORD(HoldRequest, field("virtual_path", &HoldRequest::virtual_path));
MORVANE_RECORD(ReleaseRequest, optional_field("hold", &ReleaseRequest::hold),
               optional_field("holds", &ReleaseRequest::holds));
MORVANE_RECORD(QuotaAnswer,
               field<QuotaAnswer, std::uint64_t>("contributed_bytes", &QuotaAnswer::contributed_bytes),
               field<QuotaAnswer, std::uint64_t>("used_bytes", &QuotaAnswer::used_bytes),
               field<QuotaAnswer, std::uint64_t>("available_bytes", &QuotaAnswer::available_bytes),
               optional_field<QuotaAnswer, std::uint64_t>("own_bytes", &QuotaAnswer::own_bytes),
               optional_field("staging_files", &QuotaAnswer::staging_files),
               optional_field("staging_bytes", &QuotaAnswer::staging_bytes));
MORVANE_RECORD(PushRequest, field("local_path", &PushRequest::local_path),
               field("virtual_path", &PushRequest::virtual_path));
MORVANE_RECORD(PatchChunkRequest, field("virtual_path", &PatchChunkRequest::virtual_path),
               field("chunk_index", &PatchChunkRequest::chunk_index),
               field("local_path", &PatchChunkRequest::local_path),
               optional_field("base_hash", &PatchChunkRequest::base_hash));
MORVANE_RECORD(CreateDirRequest, field("virtual_path", &CreateDirRequest::virtual_path));
MORVANE_RECORD(RenameFileRequest, field("old_path", &RenameFileRequest::old_path),
               field("new_path", &RenameFileRequest::new_path));
MORVANE_RECORD(AddPeerRequest, field("addr", &AddPeerRequest::addr));
MORVANE_RECORD(RemovePeerRequest, field("addr", &RemovePeerRequest::addr));
MORVANE_RECORD(ResizeQuotaRequest, field("bytes", &ResizeQuotaRequest::bytes));
MORVANE_RECORD(SetSessionKeyBody, field("key_hex", &SetSessionKeyBody::key_hex),
               optional_field("verifier_hex", &SetSessionKeyBody::verifier_hex));
MORVANE_RECORD(PathQuery, field("path", &PathQuery::path));
MORVANE_RECORD(PullQuery, field("virtual_path", &PullQuery::virtual_path),
               field("dest_path", &PullQuery::dest_path), optional_field("hold", &PullQuery::hold));
MORVANE_RECORD(AddrQuery, field("addr", &AddrQuery::addr));
MORVANE_RECORD(DirQuery, optional_field("dir", &DirQuery::dir));
MORVANE_RECORD(CheckQuery, optional_field("path", &CheckQuery::path), optional_field("limit", &CheckQuery::limit));
// POST /shards/challenge reads the peer protocol's challenge with the strict
// rules of every request body, and answers with its response record.
MORVANE_RECORD(Challenge, field("type", &Challenge::type), field("fragment_id", &Challenge::fragment_id),
               field("offset", &Challenge::offset), field("length", &Challenge::length));
MORVANE_RECORD(ChallengeResponse, field("type", &ChallengeResponse::type),
               field("fragment_id", &ChallengeResponse::fragment_id),
               field("data", &ChallengeResponse::data));

}  // namespace morvane::core::api
