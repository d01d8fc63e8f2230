/*
 * Turns manifest and quota records into JSON objects and back, refusing input that does not fit.
 * Writing fills an ordered_json member by member, nested lists included. Reading starts at the
 * from_json overloads at the end, which forward to one `read` template per record; that fetches
 * each field by name through `member` and converts it with a reader for its type. A list calls
 * from_json again for its elements, so nested records obey the same rules. Misfits found by these
 * readers are thrown as ManifestError::serde.
 */
#include "core/db/records.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "core/db/manifest.h"

namespace morvane::core {

using nlohmann::ordered_json;

// Raises the same kind of error as the readers below, so one catch covers both.
void throw_record_parse_error(const std::string& what) { throw ManifestError::serde(what); }

// ---- writing ----

void to_json(ordered_json& j, const FileEntry& v) {
  // Drops whatever j held before. ordered_json keeps insertion order, so the order of the
  // assignments is the order of the members in the text.
  j = ordered_json::object();
  j["virtual_path"] = v.virtual_path;
  j["size"] = v.size;
  j["chunks_count"] = v.chunks_count;
  j["upload_date"] = v.upload_date;
  j["is_dir"] = v.is_dir;
}

void to_json(ordered_json& j, const FileCheckResult& v) {
  j = ordered_json::object();
  j["virtual_path"] = v.virtual_path;
  j["size_bytes"] = v.size_bytes;
  j["recoverable"] = v.recoverable;
  j["healthy_chunks"] = v.healthy_chunks;
  j["total_chunks"] = v.total_chunks;
}

void to_json(ordered_json& j, const CheckReport& v) {
  j = ordered_json::object();
  j["total_files"] = v.total_files;
  j["recoverable_files"] = v.recoverable_files;
  j["total_bytes"] = v.total_bytes;
  j["recoverable_bytes"] = v.recoverable_bytes;
  // JSON has no NaN or infinity, so those become null. The member itself must still be there,
  // because the reader refuses an absent one; null reads back as NaN, so an infinity does not
  // survive the round trip.
  if (std::isfinite(v.sync_pct)) j["sync_pct"] = v.sync_pct;
  else j["sync_pct"] = nullptr;
  // Made an array up front: a default-constructed value is null, and a report without files would
  // then write null, which read_list refuses.
  ordered_json files = ordered_json::array();
  for (const auto& f : v.files) files.push_back(f);
  j["files"] = std::move(files);
}

void to_json(ordered_json& j, const AffectedFile& v) {
  j = ordered_json::object();
  j["virtual_path"] = v.virtual_path;
  j["size_bytes"] = v.size_bytes;
  j["shards_on_peer"] = v.shards_on_peer;
  j["surviving_shards"] = v.surviving_shards;
  j["data_shards_needed"] = v.data_shards_needed;
  j["recoverable"] = v.recoverable;
}

void to_json(ordered_json& j, const PeerRemoveImpact& v) {
  j = ordered_json::object();
  j["peer_addr"] = v.peer_addr;
  j["total_shards"] = v.total_shards;
  // An array from the start here too, so that a peer with no affected files gives [].
  ordered_json files = ordered_json::array();
  for (const auto& f : v.affected_files) files.push_back(f);
  j["affected_files"] = std::move(files);
  j["files_at_risk"] = v.files_at_risk;
}

void to_json(ordered_json& j, const QuotaInfo& v) {
  j = ordered_json::object();
  j["contributed_bytes"] = v.contributed_bytes;
  j["used_bytes"] = v.used_bytes;
  j["available_bytes"] = v.available_bytes;
}

// ---- reading ----

namespace {

// Names the kind of JSON value found and the kind wanted. Being noreturn, it can end a reader that
// returns a value without a return statement after it.
template <class J>
[[noreturn]] void invalid_type(const J& v, const char* expected) {
  throw ManifestError::serde(fmt::format("invalid type: {}, expected {}", v.type_name(), expected));
}

// The object's member `name`; absent members are refused.
template <class J>
const J& member(const J& j, const char* record, const char* name) {
  // Checked before the look-up: find on a non-object just yields end(), and the error would then
  // blame a missing field. The formatted name is a temporary that lives until the call is over,
  // which is long enough for the message.
  if (!j.is_object()) invalid_type(j, fmt::format("struct {}", record).c_str());
  auto it = j.find(name);
  if (it == j.end()) throw ManifestError::serde(fmt::format("missing field `{}`", name));
  // A reference into j, valid only as long as j is. A member that is present but null gets this
  // far; the typed reader decides on it.
  return *it;
}

// Takes a non-negative integer in either form the library stores, signed or unsigned. A fraction
// such as 1.5 is a wrong type, while -1 is a wrong value and is quoted in the message.
template <class J>
uint64_t read_u64(const J& v) {
  // Tested first because is_number_integer is true for unsigned values as well:
  // 18446744073709551615 fetched as int64_t would come out negative and be refused.
  if (v.is_number_unsigned()) return v.template get<uint64_t>();
  if (v.is_number_integer()) {
    const auto x = v.template get<int64_t>();
    if (x >= 0) return static_cast<uint64_t>(x);
    throw ManifestError::serde(fmt::format("invalid value: integer `{}`, expected u64", x));
  }
  invalid_type(v, "u64");
}

template <class J>
int64_t read_i64(const J& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.template get<int64_t>();
  if (v.is_number_unsigned()) {
    const auto x = v.template get<uint64_t>();
    // Compared as unsigned, before the cast: 9223372036854775807 passes, and 9223372036854775808
    // is refused instead of wrapping to a negative number.
    if (x <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return static_cast<int64_t>(x);
    throw ManifestError::serde(fmt::format("invalid value: integer `{}`, expected i64", x));
  }
  invalid_type(v, "i64");
}

template <class J>
double read_f64(const J& v) {
  if (v.is_null()) return std::numeric_limits<double>::quiet_NaN();  // how non-finite is written
  // Holds for integers too, so 100 reads as 100.0.
  if (v.is_number()) return v.template get<double>();
  invalid_type(v, "f64");
}

template <class J>
bool read_bool(const J& v) {
  if (!v.is_boolean()) invalid_type(v, "a boolean");
  return v.template get<bool>();
}

template <class J>
std::string read_text(const J& v) {
  if (!v.is_string()) invalid_type(v, "a string");
  return v.template get<std::string>();
}

// All or nothing: the first bad element throws, and the elements read so far go with `out`.
template <class T, class J>
std::vector<T> read_list(const J& v) {
  if (!v.is_array()) invalid_type(v, "a sequence");
  std::vector<T> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    T t;
    // Found through T's namespace when the template is instantiated, so the overloads at the end
    // of the file serve here.
    from_json(e, t);
    out.push_back(std::move(t));
  }
  return out;
}

// Fields are set one after another, so a throw leaves v half filled: with a bad chunks_count,
// virtual_path and size are already the new ones. Members of j that are not asked for are ignored,
// and their order does not matter.
template <class J>
void read(const J& j, FileEntry& v) {
  const char* r = "FileEntry";
  v.virtual_path = read_text(member(j, r, "virtual_path"));
  v.size = read_u64(member(j, r, "size"));
  v.chunks_count = read_u64(member(j, r, "chunks_count"));
  v.upload_date = read_i64(member(j, r, "upload_date"));
  v.is_dir = read_bool(member(j, r, "is_dir"));
}

template <class J>
void read(const J& j, FileCheckResult& v) {
  const char* r = "FileCheckResult";
  v.virtual_path = read_text(member(j, r, "virtual_path"));
  v.size_bytes = read_u64(member(j, r, "size_bytes"));
  v.recoverable = read_bool(member(j, r, "recoverable"));
  v.healthy_chunks = read_u64(member(j, r, "healthy_chunks"));
  v.total_chunks = read_u64(member(j, r, "total_chunks"));
}

template <class J>
void read(const J& j, CheckReport& v) {
  const char* r = "CheckReport";
  v.total_files = read_u64(member(j, r, "total_files"));
  v.recoverable_files = read_u64(member(j, r, "recoverable_files"));
  v.total_bytes = read_u64(member(j, r, "total_bytes"));
  v.recoverable_bytes = read_u64(member(j, r, "recoverable_bytes"));
  v.sync_pct = read_f64(member(j, r, "sync_pct"));
  // The list is built completely before it is assigned, so a bad element leaves v.files as it was.
  v.files = read_list<FileCheckResult>(member(j, r, "files"));
}

template <class J>
void read(const J& j, AffectedFile& v) {
  const char* r = "AffectedFile";
  v.virtual_path = read_text(member(j, r, "virtual_path"));
  v.size_bytes = read_u64(member(j, r, "size_bytes"));
  v.shards_on_peer = read_u64(member(j, r, "shards_on_peer"));
  v.surviving_shards = read_u64(member(j, r, "surviving_shards"));
  v.data_shards_needed = read_u64(member(j, r, "data_shards_needed"));
  v.recoverable = read_bool(member(j, r, "recoverable"));
}

template <class J>
void read(const J& j, PeerRemoveImpact& v) {
  const char* r = "PeerRemoveImpact";
  v.peer_addr = read_text(member(j, r, "peer_addr"));
  v.total_shards = read_u64(member(j, r, "total_shards"));
  v.affected_files = read_list<AffectedFile>(member(j, r, "affected_files"));
  v.files_at_risk = read_u64(member(j, r, "files_at_risk"));
}

template <class J>
void read(const J& j, QuotaInfo& v) {
  const char* r = "QuotaInfo";
  v.contributed_bytes = read_u64(member(j, r, "contributed_bytes"));
  v.used_bytes = read_u64(member(j, r, "used_bytes"));
  v.available_bytes = read_u64(member(j, r, "available_bytes"));
}

}  // namespace

// ordered_json and nlohmann::json are distinct types, so each has its own set of overloads; both
// forward to the same templates, which keeps the rules for the two alike.
void from_json(const ordered_json& j, FileEntry& v) { read(j, v); }
void from_json(const ordered_json& j, FileCheckResult& v) { read(j, v); }
void from_json(const ordered_json& j, CheckReport& v) { read(j, v); }
void from_json(const ordered_json& j, AffectedFile& v) { read(j, v); }
void from_json(const ordered_json& j, PeerRemoveImpact& v) { read(j, v); }
void from_json(const ordered_json& j, QuotaInfo& v) { read(j, v); }
void from_json(const nlohmann::json& j, FileEntry& v) { read(j, v); }
void from_json(const nlohmann::json& j, FileCheckResult& v) { read(j, v); }
void from_json(const nlohmann::json& j, CheckReport& v) { read(j, v); }
void from_json(const nlohmann::json& j, AffectedFile& v) { read(j, v); }
void from_json(const nlohmann::json& j, PeerRemoveImpact& v) { read(j, v); }
void from_json(const nlohmann::json& j, QuotaInfo& v) { read(j, v); }

}  // namespace morvane::core
