// The check of one stored file, chunk by chunk, and the repair of the shards
// found missing.
//
// A chunk whose cached ciphertext hashes to its chunk id is re-encoded, and
// each holder is asked only for a short random range of its shard (a
// challenge) whose expected bytes come from that re-encoding; a local shard
// is compared whole. Without such a cache entry every shard is fetched
// whole, the chunk rebuilt (checked against its id) and dropped after use
// (a check never fills the cache: reads do), and fetched shards that
// differ from its re-encoding count as missing. Missing shards
// are re-encoded from the ciphertext and placed on the best-scored peer that
// holds no other shard of the chunk, else kept locally (written and recorded
// with the other shards a batch of checks keeps here: CheckBatch). A chunk is
// unrecoverable only when neither the cache nor k shards give its bytes.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/db/manifest.h"
#include "core/result.h"
#include "daemon/maintenance/deps.h"
#include "daemon/runtime/runtime.h"

namespace morvane::daemon::pipeline::detail {
class PeerGates;
class StalledPeers;
}

namespace morvane::daemon::maintenance {

class CheckBatch;

// What a pass's checks came to, for its summary line.
struct CheckCounts {
  std::atomic<size_t> shards{0};      // shards asked for or read
  std::atomic<size_t> repaired{0};    // rebuilt and placed anew
  std::atomic<size_t> unanswered{0};  // whose holder gave no answer
  std::atomic<size_t> unreadable_chunks{0};  // with too few shards to read back
  std::atomic<size_t> unreadable_files{0};   // with such a chunk
};

// Checks and repairs the file at `virtual_path`; done, or the text of the
// error that ended the check early. A holder or target that waited out a
// time bound once is listed in `stalled`, and later exchanges with it fail
// at once: a pass shares one list over all its files, so a hung peer costs
// the pass one bound, not one per chunk.
awaitable<core::Result<core::Done>> check_and_repair_file(const Deps& deps, std::string virtual_path,
                                                          pipeline::detail::StalledPeers& stalled);
// The same with a list of its own.
awaitable<core::Result<core::Done>> check_and_repair_file(const Deps& deps, std::string virtual_path);

// What the store holds of one small chunk: its cached ciphertext (checked
// against its id), their re-encoding and the shards kept here.
struct LocalFindings {
  std::optional<core::Bytes> ciphertext;            // the chunk's bytes, checked against its id
  bool cached = false;                              // ... read from the cache
  std::vector<core::Bytes> expected;                // their re-encoding, when made
  std::string encode_error;
  std::vector<std::optional<core::Bytes>> fetched;  // per shard row, when shards are fetched whole
  std::vector<char> present;                        // per shard row
};

// The local part of the checks of many files, found ahead: for each record,
// for each of its chunks, what the store holds (null where not read ahead).
struct LocalChecks {
  std::vector<std::vector<std::unique_ptr<LocalFindings>>> found;
};

// Reads the local part of the small files among `records` in a few jobs on
// the store for the whole batch, rather than one job, and a hand-off there
// and back, per file. What is held ahead stays within a fixed budget; the
// rest, and whatever a failed job left, is read by each file's own check.
awaitable<LocalChecks> check_locally(const Deps& deps,
                                     const std::vector<core::Result<core::FileRecord>>& records,
                                     pipeline::detail::StalledPeers& stalled);

// The check of a file whose record was read already: the pass reads the
// records of many files in one manifest job. The record's failure is the
// check's. With `gates`, the exchanges with each holder wait for a place
// there: the pass checks several files at once and shares them. `ahead` is
// what check_locally found of this record's chunks. A file found unreadable,
// or readable again, is told once (MaintenanceState::note_readable) unless
// `part_of_file`: the record holds only some of the file's chunks. The
// checks of a batch share `batch` (shards kept here, which the caller writes
// out with CheckBatch::write_out; the large chunks checked at once); without
// one, the check has its own and writes it out at its end.
awaitable<core::Result<core::Done>> check_and_repair_record(
    const Deps& deps, core::Result<core::FileRecord> record, pipeline::detail::StalledPeers& stalled,
    pipeline::detail::PeerGates* gates, std::vector<std::unique_ptr<LocalFindings>> ahead = {},
    CheckCounts* counts = nullptr, bool part_of_file = false, CheckBatch* batch = nullptr);
// The records of the files at `paths`, in their order, in one manifest job;
// a path that is no longer a stored file has its lookup's error.
awaitable<std::vector<core::Result<core::FileRecord>>> read_file_records(const Deps& deps,
                                                                        std::vector<std::string> paths);

}  // namespace morvane::daemon::maintenance
