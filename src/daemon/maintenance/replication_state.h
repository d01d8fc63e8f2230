// What manifest replication knows between runs: which snapshot each peer
// acknowledged, when the next attempt at each is due, and whether pruning
// must wait because the manifest came back from a restore that may be older
// than what the peers hold.
//
// Owned by the node's shared state; the background cycle's replication
// writes it, the status route and the prune stage read it.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "daemon/maintenance/snapshot_known.h"
#include "daemon/runtime/runtime.h"

namespace morvane::daemon::maintenance {

// For the status: when the current manifest last reached a peer and how many
// hold it.
struct ManifestReplicationState {
  // Unix seconds at which the newest contents every peer holding a copy
  // holds were taken; 0 = no peer holds one.
  int64_t last_reached_at = 0;
  size_t peers_reached = 0;  // listed peers holding the latest snapshot's contents
  size_t peers_total = 0;    // peers in the live list
  // Some change to the manifest has not reached every listed peer, or some
  // version lives only on this machine (below).
  bool pending = false;
  // What keeps the peers' copies from being what this machine holds: a
  // change made since the latest copy was built, files queued here that
  // copy leaves out, and files it names by their version before because
  // the latest cannot be rebuilt without this machine yet.
  bool unsent = false;
  uint64_t queued = 0;
  uint64_t held = 0;
  bool operator==(const ManifestReplicationState&) const = default;
};

// A snapshot's identity as a peer keeps it beside the bytes.
struct SnapshotMark {
  uint64_t generation = 0;  // 0 = none (stored by a single message)
  int64_t created_at = 0;   // unix seconds
  bool operator==(const SnapshotMark&) const = default;
};

// The sealed snapshot waiting beside the manifest for the peers that have
// not taken it yet.
struct BuiltSnapshot {
  uint64_t generation = 0;
  int64_t created_at = 0;
  uint64_t size = 0;
  std::string digest;
  // The highest file id the snapshot was taken over (see core::RecoveryCheck).
  int64_t files_upto = 0;
  // The file bytes this node had stored (in this run) when it was built:
  // see ManifestReplicationTracker::data_total().
  uint64_t data_bytes = 0;
  // Queued files the snapshot left out: their changes are not in it.
  uint64_t queued = 0;
  // Files it names by their version before (the latest is only here).
  uint64_t held = 0;
};

struct ReplicationTimings {
  using Duration = std::chrono::steady_clock::duration;
  // Least time between two snapshots sent to one peer.
  Duration min_interval = std::chrono::seconds(30);
  // Back-off after a failed push: doubles from `retry_first` up to `retry_max`.
  Duration retry_first = std::chrono::seconds(30);
  Duration retry_max = std::chrono::minutes(30);
};

// How fast a snapshot's changes go to a peer that holds an earlier one.
// While many files arrive, every snapshot rewrites pages all over the
// manifest's indexes: sent every interval, the changes cost many times the
// files' own bytes. So changes go to a peer when they cost at most
// `per_data_byte` bytes per byte of file data stored since the snapshot it
// holds, plus `allowance` (a small change goes at once); when no file has
// arrived for an interval (the load has settled); or when they have waited
// `longest_wait`. A peer without a usable base gets the whole at once.
struct ChangesPace {
  double per_data_byte = 1.0;
  uint64_t allowance = uint64_t{1} << 20;
  std::chrono::steady_clock::duration longest_wait = std::chrono::minutes(10);
};

// The manifest as a restore installed it: its change mark then (see
// ManifestReplicationTracker::changed_since_snapshot) and its highest file
// id, which the restored snapshot names.
struct RestoredCopy {
  uint64_t change_mark = 0;
  int64_t files_upto = 0;
};

// What decides whether a peer's changes go now.
struct ChangesTurn {
  uint64_t bytes = 0;       // what they cost on the wire
  uint64_t data_since = 0;  // file bytes stored since the peer's snapshot
  bool settled = false;     // no file arrived for an interval
  std::optional<std::chrono::steady_clock::time_point> held_since;  // first held back
  std::chrono::steady_clock::time_point now{};
};
bool changes_go(const ChangesPace& pace, const ChangesTurn& turn);

class ManifestReplicationTracker {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  explicit ManifestReplicationTracker(ReplicationTimings timings = {}) : timings_(timings) {}

  // `peers`: the live list; `change_mark`: the manifest's change mark now
  // (see changed_since_snapshot).
  ManifestReplicationState state(const std::vector<std::string>& peers, uint64_t change_mark) const;
  // The highest file id of the newest snapshot a peer acknowledged since the
  // manifest was last replaced; nothing when none has reached a peer.
  std::optional<int64_t> reached_files_upto() const;
  // Set before the background cycle starts (start-up, tests).
  void set_timings(const ReplicationTimings& timings) { timings_ = timings; }
  const ReplicationTimings& timings() const { return timings_; }

  // ---- the manifest's versions ----

  // The manifest's change mark as last seen (a value that differs whenever
  // the database was written); returns true when it differs from the one the
  // latest snapshot was built from.
  bool changed_since_snapshot(uint64_t change_mark) const;
  // A snapshot was built from the manifest at `change_mark`; returns its mark
  // (the next generation). `same_contents`: nothing changed since the
  // previous snapshot but the snapshot's own record, so a peer holding that
  // one holds these contents too and is not sent them again.
  SnapshotMark begin_snapshot(uint64_t change_mark, int64_t now_unix, bool same_contents = false);
  // The generation the node's snapshots continue from.
  uint64_t generation() const;
  // A generation this node is known to have used before (the manifest's
  // record of its latest snapshot, a peer's report): the next snapshot is
  // numbered above it, so the order of snapshots survives a restart and a
  // restore.
  void seed_generation(uint64_t used);
  // The sealed file of the current snapshot is ready (or, with nothing, was
  // not made: the next run builds again).
  void set_built(std::optional<BuiltSnapshot> built);
  std::optional<BuiltSnapshot> built() const;

  // ---- peers ----

  // Peers due a push of the current snapshot at `now`: the list's peers
  // that have not acknowledged it, whose interval and back-off have passed.
  // Records the list's size for the status.
  std::vector<std::string> due(const std::vector<std::string>& peers, TimePoint now);
  // Whether a push to some listed peer could start at `now` if there were a
  // new snapshot: its interval and back-off have passed. A snapshot is only
  // built when one could go out.
  bool any_ready(const std::vector<std::string>& peers, TimePoint now) const;
  // Whether some peer of the list has not acknowledged the current snapshot.
  bool pending(const std::vector<std::string>& peers) const;
  // The peer acknowledged `sent`, whatever was built meanwhile.
  void pushed(const std::string& peer, const BuiltSnapshot& sent, TimePoint now);
  // The same for the current snapshot, taken at `created_at`.
  void pushed(const std::string& peer, TimePoint now, int64_t created_at);
  // The generation every peer of the list has acknowledged in this run of
  // the daemon since the manifest was last replaced: 0 while some peer has
  // none, the largest value for an empty list. What was released before a
  // snapshot of this generation was built is named by no peer's copy.
  uint64_t acked_by_all(const std::vector<std::string>& peers) const;
  // When a run could next send something the per-peer interval or a
  // back-off holds back now: the current snapshot to a peer that lacks it,
  // or, with `changed`, a new snapshot to any peer. Nothing when no wait
  // would help.
  std::optional<TimePoint> next_attempt(const std::vector<std::string>& peers, bool changed) const;
  // When the background cycle is to run replication again of its own
  // accord (as a run left it), whatever its own interval.
  void set_next_run(std::optional<TimePoint> at);
  std::optional<TimePoint> next_run() const;
  // Whether `acked` (acked_by_all of the list) is above what the last call
  // saw: released copies may go now.
  bool acked_rose(uint64_t acked);
  // `reason`: the failure's text (a peer's refusal, say), shown until a
  // push to that peer succeeds.
  void push_failed(const std::string& peer, TimePoint now, std::string reason = {});
  // The listed peers whose latest push failed, with why, in list order.
  std::vector<std::pair<std::string, std::string>> failures(const std::vector<std::string>& peers) const;
  // Forgets every peer's acknowledgement, e.g. when the manifest was
  // replaced underneath.
  void forget_peers();

  // ---- the pace of changes (ChangesPace) ----

  // The file bytes stored in this run, as counted off the manifest's new
  // file rows: the highest file id counted (nothing before the first
  // count, which is the baseline), and a count's result.
  std::optional<int64_t> data_upto() const;
  void note_data(int64_t upto, uint64_t added, TimePoint now);
  uint64_t data_total() const;
  // No file arrived for an interval (nor since the count began).
  bool data_settled(TimePoint now) const;
  // File bytes `s` holds beyond the snapshot the peer acknowledged in this
  // run; 0 when it acknowledged none.
  uint64_t data_since(const std::string& peer, const BuiltSnapshot& s) const;
  // The peer's changes of `bytes` were held back at `now`.
  void held(const std::string& peer, TimePoint now, uint64_t bytes);
  std::optional<TimePoint> held_since(const std::string& peer) const;
  // Whether every peer that could be sent a new snapshot now waits for
  // more data anyway: held back last time, the bytes then still above what
  // the data since allows, not settled, not past the longest wait. Such a
  // run builds no snapshot (changes from a fixed base only grow).
  bool all_ready_held(const std::vector<std::string>& peers, TimePoint now, const ChangesPace& pace) const;
  // Digests of the snapshots the listed peers acknowledged: their maps are
  // kept, so a peer held back long still gets changes.
  std::vector<std::string> acked_digests(const std::vector<std::string>& peers) const;

  // ---- after a restore ----

  // The manifest was replaced by a restored snapshot of `mark`: pruning waits
  // until every peer's snapshot is known to be no newer (held()).
  // `copy`: the manifest as the restore installed it, when known (not when
  // the restore is read back from the manifest's record after it may have
  // been written).
  void restored(SnapshotMark mark, std::optional<RestoredCopy> copy = std::nullopt);
  // A peer's stored snapshot, as it reported it; `ours` when it is the one
  // this node last sent it.
  void peer_holds(const std::string& peer, std::optional<SnapshotMark> mark);
  // After a restore whose installed copy is known: the peers that reported
  // the restored snapshot hold a copy naming the files it named; while the
  // manifest is still that copy (at `change_mark`) and nothing was built
  // since, they hold what the manifest is, and are not sent it again. What
  // may be removed still waits for a copy this node sent (acked_by_all).
  void adopt_restored(uint64_t change_mark);
  // The manifest at `from` was written only in its snapshot record (now at
  // `to`): whoever holds its contents still does.
  void record_written(uint64_t from, uint64_t to);
  // The listed peers known to hold a snapshot newer than the restored one,
  // with what they reported.
  std::vector<std::pair<std::string, SnapshotMark>> newer_peers(const std::vector<std::string>& peers) const;
  // After a restore: whether every listed peer has reported its snapshot
  // and none is newer than the restored one. Then the restore is settled
  // and the node's manifest can be trusted again.
  bool restore_settled(const std::vector<std::string>& peers) const;
  void settle_restore();
  // Peers known to hold a snapshot newer than the restored one: not to be
  // overwritten with the older manifest.
  bool holds_newer(const std::string& peer) const;
  // Whether the peer has said what it holds since the restore. Until it
  // has, nothing is pushed to it; once it has, it is not asked again (what
  // it holds afterwards is this node's own).
  bool reported(const std::string& peer) const;
  std::optional<SnapshotMark> restored_mark() const;

  // ---- the cut ----

  // A cut failed with `reason` (nothing: a cut succeeded). Returns whether
  // it is news: not the reason of the failure before.
  bool cut_failed(std::optional<std::string> reason);

  // What the last build left known of its files (snapshot_known.h). Taken
  // by a build and kept again only once it has sealed: a build that fails
  // part way leaves nothing known. A restore forgets it.
  std::optional<SnapshotFilesKnown> take_files_known();
  void keep_files_known(SnapshotFilesKnown known);

 private:
  struct Peer {
    uint64_t acked_generation = 0;
    TimePoint last_push{};
    bool ever_pushed = false;
    TimePoint retry_at{};
    Duration backoff{};
    // After a restore: what the peer reported it holds (nullopt: not asked
    // yet or unreachable), and whether that is newer than the restore.
    bool reported = false;
    bool newer = false;
    std::optional<SnapshotMark> reported_mark;
    bool holds_restored = false;  // reported the restored snapshot itself
    // Counted as holding the restored copy (adopt_restored): for the
    // figures only, never for removals, which wait for a copy this node sent.
    bool adopted = false;
    // The peer holds the contents of the current snapshot (acknowledged it,
    // or one of the same contents).
    bool holds_current = false;
    int64_t acked_created_at = 0;  // when the contents it acknowledged were taken
    std::string failure;  // why the latest push failed; empty after a success
    // The snapshot acknowledged in this run (empty digest: none).
    std::string acked_digest;
    uint64_t acked_data = 0;
    // Changes held back since, and their bytes at the latest try.
    std::optional<TimePoint> held_since;
    uint64_t held_bytes = 0;
  };
  struct Data {
    uint64_t generation = 0;
    std::optional<uint64_t> built_from;  // change mark of the current snapshot
    std::map<std::string, Peer> peers;
    std::optional<int64_t> reached_files_upto;
    std::optional<SnapshotMark> restored;
    std::optional<RestoredCopy> restored_copy;
    std::optional<BuiltSnapshot> built;
    std::optional<TimePoint> next_run;
    uint64_t acked_seen = 0;
    std::optional<int64_t> data_upto;
    uint64_t data_total = 0;
    std::optional<TimePoint> data_grew_at;
    std::optional<std::string> cut_failure;
    std::optional<SnapshotFilesKnown> files_known;
  };
  ReplicationTimings timings_;
  mutable Guarded<Data> data_;
};

}  // namespace morvane::daemon::maintenance
