// A daemon in memory for the filesystem's tests: stored files and
// directories, every call recorded, failures programmed per operation.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "mount/daemon_api.h"

namespace morvane::mount::testing {

class FakeApi : public DaemonApi {
 public:
  struct Call {
    std::string op = {};  // "attr", "hold", "release", "list", "pull", "create_dir", "queue", "patch", "rename", "delete", "quota"
    std::string path = {};
    std::string other = {};  // rename's new path, queue's transfer file
    uint64_t index = 0;
    core::Bytes bytes = {};  // a patch's slice, a queued file's content
    std::string base = {};   // a patch's base hash
  };

  // Stored state.
  void put_file(const std::string& path, core::Bytes content, int64_t upload_date = 1700000000);
  // As the daemon holds a file taken into its inbox: no chunks, no hash yet.
  void put_queued(const std::string& path, core::Bytes content, int64_t upload_date);
  void put_dir(const std::string& path);
  // As the sync pass leaves a queued file: chunked, with a hash, and the
  // time of its upload, later than the time it was queued (the pass stamps
  // the file it stores). A file already stored is left as it is.
  void settle(const std::string& path);
  // The sync pass over every queued file.
  void settle_all();
  std::optional<core::Bytes> content(const std::string& path) const;
  // Still queued: the sync pass has not stored it yet.
  bool queued(const std::string& path) const;

  // Later calls of `op` fail, with this status, without an answer (status
  // 0) or with a failed allocation (kOutOfMemory): all of them, or the
  // `times` calls after the next `skip`. `clear_failure` ends that.
  static constexpr long kOutOfMemory = -1;
  void fail(const std::string& op, long status, size_t skip = 0, size_t times = SIZE_MAX) {
    failures_[op] = {status, skip, times};
  }
  void clear_failure(const std::string& op) { failures_.erase(op); }

  // Runs as each hold is asked for, before the answer: a change elsewhere
  // that lands while an open looks at the file.
  std::function<void(FakeApi&, const std::string& path)> before_hold;

  std::vector<Call> calls;
  // Requests the daemon refuses as faults of the caller (a patch of a chunk
  // the file does not have, or of another shape than that chunk's) and logs
  // as failures: a careful caller never makes one. Programmed failures are
  // not counted.
  std::vector<std::string> refusals;
  bool keep_calls = true;  // off for long runs: calls are then only checked for failures
  size_t pulls = 0;        // by name or through a hold, whatever keep_calls says
  std::vector<Call> calls_to(const std::string& op) const;
  core::api::QuotaInfo quota{};

  core::api::QuotaInfo request_quota() override;
  core::api::FileAttr request_attr(const std::string& path) override;
  std::vector<core::api::FileEntry> request_list_files(const std::string& dir) override;
  void request_pull(const std::string& virtual_path, const std::string& dest_path) override;
  core::api::HeldFileAttr request_hold(const std::string& path) override;
  void request_pull_held(const std::string& virtual_path, const std::string& hold,
                         const std::string& dest_path) override;
  void request_release(const std::string& hold) override;
  // One "release" call, `other` the holds joined by spaces.
  void request_release_all(const std::vector<std::string>& holds) override;
  // Holds the daemon keeps now: each a version's bytes.
  size_t holds() const { return holds_.size(); }
  // The daemon forgets every hold (a restart, or their time ran out).
  void forget_holds() { holds_.clear(); }
  void request_create_dir(const std::string& virtual_path) override;
  void request_queue_file(const std::string& local_path, const std::string& virtual_path) override;
  std::string request_patch_chunk(const std::string& virtual_path, uint64_t chunk_index, core::ByteView bytes,
                                  const std::string& base_hash) override;
  void request_rename(const std::string& old_path, const std::string& new_path) override;
  void request_delete_file(const std::string& path) override;

 private:
  void record(Call call);  // then throws the programmed failure, if any
  [[noreturn]] void not_found(const std::string& op, const std::string& path);
  // Why the daemon refuses a new entry at the path, as its manifest says:
  // "Not a directory: {}" for a stored file above it; for a file that does
  // not replace a stored file, "Is a directory: {}" for a folder there or
  // entries below it. `leaving`: a rename's source, which counts for
  // neither. Empty when it takes the entry.
  std::string unreachable(const std::string& path, bool file, const std::string& leaving = {}) const;

  std::map<std::string, core::api::FileEntry> entries_;
  std::map<std::string, core::Bytes> contents_;
  // Content hashes as computed, dropped when the content changes: long runs
  // hold files of several MiB and ask for their records often.
  std::map<std::string, std::string> hashes_;
  const std::string& content_hash(const std::string& path);
  struct Failure {
    long status;
    size_t skip, times;
  };
  std::map<std::string, Failure> failures_;
  std::map<std::string, core::Bytes> holds_;
  uint64_t next_hold_ = 0;
};

// The whole file at `path` (empty when it cannot be read), in one read: the
// transfer files of long runs are several MiB.
core::Bytes read_transfer_file(const std::string& path);

// Pseudo-random bytes from a seed: no two slices alike, so a misplaced slice shows.
core::Bytes pattern(size_t length, uint8_t seed = 0);

}  // namespace morvane::mount::testing
