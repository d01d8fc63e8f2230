/*
 * Answers daemon requests from maps keyed by virtual path: attributes in one, bytes in another,
 * and hashes computed on demand, which must be dropped when bytes change or move. Requests go
 * through record before they touch this state, so a programmed failure changes nothing stored;
 * only the before_hold hook runs earlier. A chunk count of zero marks a queued file, which has no
 * hash, gives no hold and takes no patch until settle gives it chunks. A hold has its own copy of
 * a version's bytes, so later patches, renames and deletes do not reach it.
 */
#include "mount/test_support.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iterator>
#include <new>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/crypto/crypto.h"
#include "mount/mount_fs.h"

namespace morvane::mount::testing {

void FakeApi::put_file(const std::string& path, core::Bytes content, int64_t upload_date) {
  const uint64_t size = content.size();
  // Rounds up to whole slices: one byte past a full slice counts as two chunks. Empty content
  // gives zero chunks, so the file counts as queued until settle runs.
  entries_[path] = {path, size, (size + kSliceBytes - 1) / kSliceBytes, upload_date, false};
  contents_[path] = std::move(content);
  hashes_.erase(path);
}

// Call it only for a path that has content, since the lookup in contents_ would otherwise create
// an empty entry. The reference holds until the path's hash is erased, so callers copy it.
const std::string& FakeApi::content_hash(const std::string& path) {
  auto it = hashes_.find(path);
  if (it == hashes_.end()) it = hashes_.emplace(path, core::blake3_hex(contents_[path])).first;
  return it->second;
}

bool FakeApi::queued(const std::string& path) const {
  auto it = entries_.find(path);
  return it != entries_.end() && !it->second.is_dir && it->second.chunks_count == 0;
}

void FakeApi::put_queued(const std::string& path, core::Bytes content, int64_t upload_date) {
  put_file(path, std::move(content), upload_date);
  // Overrides the count put_file worked out; the size stays the real one, so settle can derive the
  // chunks from it later.
  entries_[path].chunks_count = 0;
}

void FakeApi::put_dir(const std::string& path) { entries_[path] = {path, 0, 0, 1700000000, true}; }

std::optional<core::Bytes> FakeApi::content(const std::string& path) const {
  auto it = contents_.find(path);
  if (it == contents_.end()) return std::nullopt;
  return it->second;
}

std::vector<FakeApi::Call> FakeApi::calls_to(const std::string& op) const {
  std::vector<Call> out;
  for (const auto& c : calls)
    if (c.op == op) out.push_back(c);
  return out;
}

void FakeApi::record(Call call) {
  // The name is copied first because the call may be moved into the list on the next line.
  const std::string op = call.op;
  if (keep_calls) calls.push_back(std::move(call));
  auto it = failures_.find(op);
  if (it == failures_.end()) return;
  Failure& f = it->second;
  // Skips are used up before failures. With skip 2 and times 1, the first two calls pass, the
  // third throws and later ones pass again; the spent entry stays until clear_failure or a new
  // fail replaces it.
  if (f.skip > 0) {
    --f.skip;
    return;
  }
  if (f.times == 0) return;
  --f.times;
  if (f.status == kOutOfMemory) throw std::bad_alloc();
  if (f.status == 0) {
    // The error is thrown and caught here so that throw_context runs while an exception is being
    // handled. What leaves is not the StatusError of the last line, as no status was received.
    try {
      throw core::Error("connection refused");
    } catch (...) {
      core::throw_context("GET /" + op);
    }
  }
  throw StatusError(op + ": " + std::to_string(f.status), f.status);
}

void FakeApi::not_found(const std::string& op, const std::string& path) {
  throw StatusError(op + " '" + path + "': 404 Not Found", 404);
}

std::string FakeApi::unreachable(const std::string& path, bool file, const std::string& leaving) const {
  // Tests each ancestor, nearest the root first: for "a/b/c" that is "a", then "a/b". An ancestor
  // without an entry is no obstacle, since folders may exist only through deeper paths.
  for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    const std::string above = path.substr(0, slash);
    if (auto it = entries_.find(above); above != leaving && it != entries_.end() && !it->second.is_dir)
      return "Not a directory: " + above;
  }
  if (!file || path == leaving) return {};
  if (auto it = entries_.find(path); it != entries_.end()) return it->second.is_dir ? "Is a directory: " + path : "";
  // The map is sorted, so paths below this one sit together and start at the lower bound.
  // Searching with the slash keeps "ab" from counting as something below "a".
  for (auto it = entries_.lower_bound(path + "/"); it != entries_.end() && it->first.starts_with(path + "/"); ++it)
    if (it->first != leaving) return "Is a directory: " + path;
  return {};
}

core::api::QuotaInfo FakeApi::request_quota() {
  record({"quota"});
  return quota;
}

core::api::FileAttr FakeApi::request_attr(const std::string& path) {
  record({"attr", path});
  auto it = entries_.find(path);
  if (it == entries_.end()) not_found("get_attr", path);
  core::api::FileAttr attr;
  // Only the FileEntry part is assigned; the hash keeps its default for directories and queued
  // files.
  static_cast<core::api::FileEntry&>(attr) = it->second;
  if (auto c = contents_.find(path); c != contents_.end() && it->second.chunks_count > 0)
    attr.blake3_hash = content_hash(path);
  return attr;
}

std::vector<core::api::FileEntry> FakeApi::request_list_files(const std::string& dir) {
  record({"list", dir});
  // Direct children, and the first component of deeper paths as directories.
  std::vector<core::api::FileEntry> out;
  // The slash keeps "ab" out of a listing of "a". The root's empty prefix matches each path, and a
  // directory that is not known gives an empty list, not a 404.
  const std::string prefix = dir.empty() ? "" : dir + "/";
  for (const auto& [path, e] : entries_) {
    if (!path.starts_with(prefix) || path.size() == prefix.size()) continue;
    const std::string rest = path.substr(prefix.size());
    const size_t slash = rest.find('/');
    if (slash == std::string::npos) {
      out.push_back(e);
    } else {
      // Listing "a" with "a/b/c" stored leaves "b/c" as the rest, so the child reported is "a/b".
      const std::string first = prefix + rest.substr(0, slash);
      if (out.empty() || out.back().virtual_path != first) out.push_back({first, 0, 0, 0, true});
    }
  }
  return out;
}

void FakeApi::request_pull(const std::string& virtual_path, const std::string& dest_path) {
  record({"pull", virtual_path, dest_path});
  // Counted after record, so a programmed failure is not a pull, while a request for a missing
  // file is.
  ++pulls;
  auto it = contents_.find(virtual_path);
  if (it == contents_.end()) not_found("pull_file", virtual_path);
  write_private_file(dest_path, it->second);
}

core::api::HeldFileAttr FakeApi::request_hold(const std::string& path) {
  // Must come before the lookup below, so that the answer shows what the hook changed. The hook
  // runs even when the hold is programmed to fail.
  if (before_hold) before_hold(*this, path);
  record({"hold", path});
  auto it = entries_.find(path);
  if (it == entries_.end()) not_found("hold_file", path);
  core::api::HeldFileAttr attr;
  static_cast<core::api::FileEntry&>(attr) = it->second;
  // As the daemon: a stored file's version is held, a queued one's is not.
  if (auto c = contents_.find(path); c != contents_.end() && it->second.chunks_count > 0) {
    attr.blake3_hash = content_hash(path);
    // The counter only goes up, so an identifier is not given out twice, even after forget_holds.
    // The first is 31 zeros and a 1.
    attr.hold = fmt::format("{:032x}", ++next_hold_);
    holds_[attr.hold] = c->second;
  }
  return attr;
}

void FakeApi::request_pull_held(const std::string& virtual_path, const std::string& hold,
                                const std::string& dest_path) {
  record({"pull", virtual_path, dest_path, 0, {}, hold});
  ++pulls;
  auto it = holds_.find(hold);
  if (it == holds_.end()) throw StatusError("pull_file '" + virtual_path + "': 404 No such hold", 404);
  write_private_file(dest_path, it->second);
  // A hold serves one pull: a second with the same identifier gets the 404. It is dropped only
  // after the bytes are written.
  holds_.erase(it);
}

void FakeApi::request_release(const std::string& hold) {
  record({"release", {}, hold});
  if (!holds_.erase(hold)) throw StatusError("release_hold: 404 No such hold", 404);
}

void FakeApi::request_release_all(const std::vector<std::string>& holds) {
  record({"release", {}, fmt::format("{}", fmt::join(holds, " "))});
  // Unknown holds are passed over here, unlike in request_release, which answers 404 for one.
  for (const auto& hold : holds) holds_.erase(hold);
}

void FakeApi::request_create_dir(const std::string& virtual_path) {
  record({"create_dir", virtual_path});
  if (const auto why = unreachable(virtual_path, false); !why.empty())
    throw StatusError("create_dir '" + virtual_path + "': 400 " + why, 400);
  if (!entries_.count(virtual_path)) put_dir(virtual_path);
}

void FakeApi::request_queue_file(const std::string& local_path, const std::string& virtual_path) {
  // Read before record so that the logged call carries the content, even when a programmed failure
  // follows. A failed or refused request leaves the transfer file in place, because it is removed
  // only after both checks.
  core::Bytes bytes = read_transfer_file(local_path);
  record({"queue", virtual_path, local_path, 0, bytes});
  if (const auto why = unreachable(virtual_path, true); !why.empty())
    throw StatusError("queue_file '" + virtual_path + "': 409 " + why, 409);
  std::remove(local_path.c_str());  // taken into the inbox
  // Queued: no chunks yet, stamped with the time it arrived, as the daemon does.
  put_queued(virtual_path, std::move(bytes), static_cast<int64_t>(::time(nullptr)));
}

void FakeApi::settle(const std::string& path) {
  auto it = entries_.find(path);
  if (it == entries_.end() || it->second.is_dir || it->second.chunks_count > 0) return;
  // At least one chunk, or an empty file would still look queued after the pass.
  it->second.chunks_count = std::max<uint64_t>(1, (it->second.size + kSliceBytes - 1) / kSliceBytes);
  // Strictly later than before even within the same second: a file queued at 1700000000 and
  // settled at once gets 1700000001.
  it->second.upload_date = std::max<int64_t>(it->second.upload_date + 1, static_cast<int64_t>(::time(nullptr)));
}

void FakeApi::settle_all() {
  // Safe to call while iterating, as settle changes values in the map but adds and removes no
  // entries.
  for (auto& [path, e] : entries_) settle(path);
}

std::string FakeApi::request_patch_chunk(const std::string& virtual_path, uint64_t chunk_index,
                                         core::ByteView bytes, const std::string& base_hash) {
  record({"patch", virtual_path, "", chunk_index, core::Bytes(bytes.begin(), bytes.end()), base_hash});
  // The daemon's answers, in its order: a patch that names a version is
  // refused (409) when no such version is stored, a queued file having no
  // hash at all; without one a missing file is a failure (500). A chunk the
  // file does not have is a failure (500), a slice of another shape than
  // that chunk's a bad request (400): both are logged as failures there.
  auto it = entries_.find(virtual_path);
  if (it == entries_.end() && !base_hash.empty()) throw StatusError("patch_chunk: 409 Conflict", 409);
  if (it == entries_.end()) throw StatusError("patch_chunk: 500 Internal Server Error", 500);
  // The count is tested first because content_hash would give a queued file a hash, which could
  // then match.
  if (!base_hash.empty() && (it->second.chunks_count == 0 || content_hash(virtual_path) != base_hash))
    throw StatusError("patch_chunk: 409 Conflict", 409);
  const auto refuse = [&](long status, const std::string& why) {
    refusals.push_back(virtual_path + " chunk " + std::to_string(chunk_index) + ": " + why);
    throw StatusError("patch_chunk: " + std::to_string(status) + " " + why, status);
  };
  // Also keeps the subtraction below from wrapping, since the offset is then within the content. A
  // queued file has zero chunks, so a patch without a base hash ends here.
  if (chunk_index >= it->second.chunks_count)
    refuse(500, "chunk index " + std::to_string(chunk_index) + " out of range (file has " +
                    std::to_string(it->second.chunks_count) + ")");
  core::Bytes& content = contents_[virtual_path];
  const uint64_t at = chunk_index * kSliceBytes;
  const uint64_t old_len = std::min<uint64_t>(kSliceBytes, content.size() - at);
  const bool last = chunk_index + 1 == it->second.chunks_count;
  // The last chunk may shrink or grow up to a full slice; the others must be full before and
  // after, or later chunks would shift. In a file of two slices and one byte, chunk 2 replaces
  // that one byte.
  if (last ? bytes.size() > kSliceBytes : (old_len != kSliceBytes || bytes.size() != kSliceBytes))
    refuse(400, std::to_string(bytes.size()) + " bytes do not replace exactly that chunk");
  content.erase(content.begin() + static_cast<ptrdiff_t>(at), content.begin() + static_cast<ptrdiff_t>(at + old_len));
  content.insert(content.begin() + static_cast<ptrdiff_t>(at), bytes.begin(), bytes.end());
  it->second.size = content.size();
  // Without this, content_hash would return the hash from before the patch, and the caller would
  // use it as the base of its next one.
  hashes_.erase(virtual_path);
  return content_hash(virtual_path);
}

void FakeApi::request_rename(const std::string& old_path, const std::string& new_path) {
  record({"rename", old_path, new_path});
  // The daemon's manifest refuses a name it already holds, with the same 404.
  if (!entries_.count(old_path) || (old_path != new_path && entries_.count(new_path)))
    not_found("rename_file", old_path);
  if (const auto why = unreachable(new_path, !entries_.at(old_path).is_dir, old_path); !why.empty())
    throw StatusError("rename_file '" + old_path + "': 400 " + why, 400);
  // The path and, for a directory, everything below it.
  std::vector<std::string> moving;
  // Paths are collected first because the loop below erases and inserts entries. The slash keeps
  // "ab" in place when "a" moves.
  for (const auto& [path, e] : entries_)
    if (path == old_path || path.starts_with(old_path + "/")) moving.push_back(path);
  for (const auto& path : moving) {
    // Moving "a" to "x/y" turns "a/b/c" into "x/y" plus "/b/c".
    const std::string target = new_path + path.substr(old_path.size());
    auto entry = entries_[path];
    entries_.erase(path);
    entry.virtual_path = target;
    entries_[target] = entry;
    if (auto c = contents_.find(path); c != contents_.end()) {
      contents_[target] = std::move(c->second);
      contents_.erase(path);
    }
    hashes_.erase(path);
    hashes_.erase(target);
  }
}

void FakeApi::request_delete_file(const std::string& path) {
  record({"delete", path});
  if (!entries_.erase(path)) not_found("delete_file", path);
  contents_.erase(path);
  hashes_.erase(path);
}

core::Bytes read_transfer_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return {};
  // Opened at the end, so the position is the size; a failed query gives -1, which is raised to
  // zero. The later resize keeps only the bytes really read.
  core::Bytes out(static_cast<size_t>(std::max<std::streamoff>(0, in.tellg())));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
  out.resize(static_cast<size_t>(std::max<std::streamsize>(0, in.gcount())));
  return out;
}

core::Bytes pattern(size_t length, uint8_t seed) {
  core::Bytes out(length);
  // The seed changes only the low byte, so the state is never zero, from which the shifts could
  // not move it. Equal seeds give equal bytes, and a longer result begins with the shorter one.
  uint64_t x = 0x9E3779B97F4A7C15ULL ^ seed;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b = static_cast<uint8_t>(x);
  }
  return out;
}

}  // namespace morvane::mount::testing
