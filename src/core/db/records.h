// Records the manifest and quota database build and the HTTP API writes as
// JSON; the client and the mount program read them back. Members are written
// in declaration order.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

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

struct FileCheckResult {
  std::string virtual_path;
  uint64_t size_bytes = 0;
  bool recoverable = false;
  uint64_t healthy_chunks = 0;
  uint64_t total_chunks = 0;
  bool operator==(const FileCheckResult&) const = default;
};

struct CheckReport {
  uint64_t total_files = 0;
  uint64_t recoverable_files = 0;
  uint64_t total_bytes = 0;
  uint64_t recoverable_bytes = 0;
  double sync_pct = 100.0;  // written as null when not finite
  std::vector<FileCheckResult> files;
  bool operator==(const CheckReport&) const = default;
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

// The node's own contribution and usage (quota.db's local_quota row).
struct QuotaInfo {
  uint64_t contributed_bytes = 0;
  uint64_t used_bytes = 0;
  uint64_t available_bytes = 0;
  bool operator==(const QuotaInfo&) const = default;
};

// Writing: every member present, in declaration order.
void to_json(nlohmann::ordered_json& j, const FileEntry& v);
void to_json(nlohmann::ordered_json& j, const FileCheckResult& v);
void to_json(nlohmann::ordered_json& j, const CheckReport& v);
void to_json(nlohmann::ordered_json& j, const AffectedFile& v);
void to_json(nlohmann::ordered_json& j, const PeerRemoveImpact& v);
void to_json(nlohmann::ordered_json& j, const QuotaInfo& v);

// Reading: every member is required and must have its JSON type; unsigned
// members take non-negative integers only; members that name no field are
// skipped. Failures throw ManifestError (Serde).
void from_json(const nlohmann::ordered_json& j, FileEntry& v);
void from_json(const nlohmann::ordered_json& j, FileCheckResult& v);
void from_json(const nlohmann::ordered_json& j, CheckReport& v);
void from_json(const nlohmann::ordered_json& j, AffectedFile& v);
void from_json(const nlohmann::ordered_json& j, PeerRemoveImpact& v);
void from_json(const nlohmann::ordered_json& j, QuotaInfo& v);
void from_json(const nlohmann::json& j, FileEntry& v);
void from_json(const nlohmann::json& j, FileCheckResult& v);
void from_json(const nlohmann::json& j, CheckReport& v);
void from_json(const nlohmann::json& j, AffectedFile& v);
void from_json(const nlohmann::json& j, PeerRemoveImpact& v);
void from_json(const nlohmann::json& j, QuotaInfo& v);

[[noreturn]] void throw_record_parse_error(const std::string& what);

// Parses a response body into a record (or a vector of records). A body that
// is not JSON, or not of the record's shape, throws ManifestError (Serde).
template <class T>
T parse_record(std::string_view text) {
  try {
    return nlohmann::ordered_json::parse(text).get<T>();
  } catch (const nlohmann::json::exception& e) {
    throw_record_parse_error(e.what());
  }
}

}  // namespace morvane::core
