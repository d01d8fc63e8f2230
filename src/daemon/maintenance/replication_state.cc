/*
 * Decides which peers may be sent a manifest snapshot and when, from a record of what each one
 * acknowledged. A build passes through begin_snapshot() and set_built(); due() then picks the
 * peers, and pushed(), push_failed() or held() notes what came of each. The pivot of the shared
 * state is built_from, the change mark of the current snapshot: while it is empty nothing is due
 * and the manifest counts as changed. After restored(), a peer stays blocked until peer_holds()
 * records its answer, and adopt_restored() must run before settle_restore() clears the mark it
 * compares with.
 */
#include "daemon/maintenance/replication_state.h"

#include <algorithm>

namespace morvane::daemon::maintenance {

// The cheap ways out come first: a settled load or an expired wait lets the changes go whatever
// they cost. Otherwise, with the default pace, 3 MiB of changes wait while 1 MiB of file data has
// been stored since (2 MiB allowed) and go once it is 2 MiB (3 MiB allowed, the limit included).
bool changes_go(const ChangesPace& pace, const ChangesTurn& turn) {
  if (turn.settled) return true;
  if (turn.held_since && turn.now >= *turn.held_since + pace.longest_wait) return true;
  const double allowed = static_cast<double>(pace.allowance) + pace.per_data_byte * static_cast<double>(turn.data_since);
  return static_cast<double>(turn.bytes) <= allowed;
}

ManifestReplicationState ManifestReplicationTracker::state(const std::vector<std::string>& peers,
                                                           uint64_t change_mark) const {
  return data_.with([&](const Data& d) {
    ManifestReplicationState s;
    s.peers_total = peers.size();
    for (const auto& a : peers) {
      auto it = d.peers.find(a);
      // forget_peers() clears these two flags but leaves acked_created_at, so this test is what
      // keeps a forgotten peer's old time out of the figures.
      if (it == d.peers.end() || !(it->second.ever_pushed || it->second.adopted)) continue;
      const Peer& p = it->second;
      if (p.holds_current && d.built_from) ++s.peers_reached;
      // Takes the oldest acknowledged time, with 0 standing for none yet: peers at 100 and 160
      // give 100, the point both have reached.
      if (p.acked_created_at > 0 && (s.last_reached_at == 0 || p.acked_created_at < s.last_reached_at))
        s.last_reached_at = p.acked_created_at;
    }
    // Pending from any change until every listed peer holds a copy with it:
    // whatever holds the copy back (the interval, the pace, a back-off).
    // Pending too while some version lives only here: a queued file the
    // copy leaves out, or a replaced file whose copy names the version
    // before (its latest cannot be rebuilt elsewhere yet).
    s.unsent = !d.built_from || *d.built_from != change_mark;
    // The counts are those of the last finished build, so they can lag behind the manifest until
    // set_built() is called again.
    if (d.built) {
      s.queued = d.built->queued;
      s.held = d.built->held;
    }
    s.pending = s.unsent || s.queued > 0 || s.held > 0 || s.peers_reached < s.peers_total;
    return s;
  });
}

std::optional<int64_t> ManifestReplicationTracker::reached_files_upto() const {
  return data_.with([](const Data& d) { return d.reached_files_upto; });
}

bool ManifestReplicationTracker::changed_since_snapshot(uint64_t change_mark) const {
  return data_.with([&](const Data& d) { return !d.built_from || *d.built_from != change_mark; });
}

SnapshotMark ManifestReplicationTracker::begin_snapshot(uint64_t change_mark, int64_t now_unix, bool same_contents) {
  return data_.with([&](Data& d) {
    // Without built_from the holds_current flags refer to a snapshot that was given up or
    // replaced, so same_contents alone is not enough to keep them.
    if (!same_contents || !d.built_from) {
      for (auto& [addr, p] : d.peers) p.holds_current = false;
    }
    // Numbers only rise: with 5 used here and a restored snapshot of 7, the next one is 8.
    if (d.restored) d.generation = std::max(d.generation, d.restored->generation);
    ++d.generation;
    d.built_from = change_mark;
    return SnapshotMark{d.generation, now_unix};
  });
}

uint64_t ManifestReplicationTracker::generation() const {
  return data_.with([](const Data& d) { return d.generation; });
}

void ManifestReplicationTracker::seed_generation(uint64_t used) {
  data_.with([&](Data& d) {
    d.generation = std::max(d.generation, used);
    return 0;
  });
}

void ManifestReplicationTracker::set_built(std::optional<BuiltSnapshot> built) {
  data_.with([&](Data& d) {
    // Clearing built_from makes changed_since_snapshot() true and due() empty, so the next run
    // builds again. The generation begin_snapshot() gave out stays used.
    if (!built) d.built_from.reset();
    d.built = std::move(built);
    return 0;
  });
}

std::optional<BuiltSnapshot> ManifestReplicationTracker::built() const {
  return data_.with([](const Data& d) { return d.built; });
}

// Asks about a snapshot not built yet, so unlike due() it ignores holds_current. A peer with no
// entry is ready at once, except after a restore, when it must report first.
bool ManifestReplicationTracker::any_ready(const std::vector<std::string>& peers, TimePoint now) const {
  return data_.with([&](const Data& d) {
    return std::any_of(peers.begin(), peers.end(), [&](const std::string& a) {
      auto it = d.peers.find(a);
      if (it == d.peers.end()) return !d.restored;
      const Peer& p = it->second;
      if (p.newer || (d.restored && !p.reported) || now < p.retry_at) return false;
      return !p.ever_pushed || now >= p.last_push + timings_.min_interval;
    });
  });
}

std::vector<std::string> ManifestReplicationTracker::due(const std::vector<std::string>& peers, TimePoint now) {
  return data_.with([&](Data& d) {
    std::vector<std::string> out;
    if (!d.built_from) return out;
    for (const auto& addr : peers) {
      // Creates the entry of a peer seen for the first time. Its defaults pass both waits below,
      // but after a restore its unset `reported` still holds it back.
      const Peer& p = d.peers[addr];
      if (p.holds_current) continue;
      if (p.newer || (d.restored && !p.reported)) continue;
      if (p.ever_pushed && now < p.last_push + timings_.min_interval) continue;
      if (now < p.retry_at) continue;
      out.push_back(addr);
    }
    return out;
  });
}

bool ManifestReplicationTracker::pending(const std::vector<std::string>& peers) const {
  return data_.with([&](const Data& d) {
    if (!d.built_from) return true;
    return std::any_of(peers.begin(), peers.end(), [&](const std::string& a) {
      auto it = d.peers.find(a);
      return it == d.peers.end() || !it->second.holds_current;
    });
  });
}

// Records a success and wipes the traces of earlier trouble: the failure text, the back-off and
// the held-back wait all start afresh.
void ManifestReplicationTracker::pushed(const std::string& peer, const BuiltSnapshot& sent, TimePoint now) {
  data_.with([&](Data& d) {
    Peer& p = d.peers[peer];
    // What the peer took is what was sent: a snapshot built meanwhile is
    // not in its copy.
    p.acked_generation = sent.generation;
    // If generation 5 was sent while 6 was being built, the peer has acknowledged 5 but lacks the
    // current contents, so due() lists it again after the interval.
    p.holds_current = d.built_from && sent.generation == d.generation;
    p.ever_pushed = true;
    p.failure.clear();
    p.last_push = now;
    p.backoff = {};
    p.retry_at = {};
    p.held_since.reset();
    p.held_bytes = 0;
    p.acked_digest = sent.digest;
    p.acked_data = sent.data_bytes;
    p.acked_created_at = sent.created_at;
    // The maximum keeps a late acknowledgement of an older snapshot from lowering the figure.
    d.reached_files_upto = std::max(d.reached_files_upto.value_or(0), sent.files_upto);
    return 0;
  });
}

// Should a new snapshot begin between the two steps, `sent` still carries the generation read
// here, and the comparison in the other overload leaves the peer lacking the new one.
void ManifestReplicationTracker::pushed(const std::string& peer, TimePoint now, int64_t created_at) {
  BuiltSnapshot sent = data_.with([](const Data& d) {
    BuiltSnapshot s = d.built.value_or(BuiltSnapshot{});
    s.generation = d.generation;
    return s;
  });
  sent.created_at = created_at;
  pushed(peer, sent, now);
}

// Peers at 9 and 7 give 7. One that only adopted the restored copy has ever_pushed unset and
// brings the result to 0, so removals wait for it.
uint64_t ManifestReplicationTracker::acked_by_all(const std::vector<std::string>& peers) const {
  return data_.with([&](const Data& d) {
    uint64_t floor = UINT64_MAX;
    for (const auto& a : peers) {
      auto it = d.peers.find(a);
      if (it == d.peers.end() || !it->second.ever_pushed) return uint64_t{0};
      floor = std::min(floor, it->second.acked_generation);
    }
    return floor;
  });
}

std::optional<ManifestReplicationTracker::TimePoint> ManifestReplicationTracker::next_attempt(
    const std::vector<std::string>& peers, bool changed) const {
  return data_.with([&](const Data& d) -> std::optional<TimePoint> {
    std::optional<TimePoint> next;
    for (const auto& a : peers) {
      auto it = d.peers.find(a);
      if (it == d.peers.end()) continue;  // never tried: nothing holds it back
      const Peer& p = it->second;
      if (p.newer || (d.restored && !p.reported)) continue;
      // With built_from empty the flag says nothing about the next snapshot, so the peer counts as
      // lacking it.
      const bool lacks = !p.holds_current || !d.built_from;
      if (!lacks && !changed) continue;
      // Both waits must pass for a peer, so the later one counts; across peers the earliest wins.
      // A push at 100 s with a 30 s interval and a retry at 190 s gives 190 s. The result may
      // already lie in the past.
      TimePoint at = p.retry_at;
      if (p.ever_pushed) at = std::max(at, p.last_push + timings_.min_interval);
      if (!next || at < *next) next = at;
    }
    return next;
  });
}

void ManifestReplicationTracker::set_next_run(std::optional<TimePoint> at) {
  data_.with([&](Data& d) {
    d.next_run = at;
    return 0;
  });
}

std::optional<ManifestReplicationTracker::TimePoint> ManifestReplicationTracker::next_run() const {
  return data_.with([](const Data& d) { return d.next_run; });
}

bool ManifestReplicationTracker::acked_rose(uint64_t acked) {
  return data_.with([&](Data& d) {
    const bool rose = acked > d.acked_seen;
    // Stored even when it falls, so a dip is followed by a new rise: 5, then 0 when a new peer
    // joins the list, then 5 again returns true the second time too.
    d.acked_seen = acked;
    return rose;
  });
}

void ManifestReplicationTracker::push_failed(const std::string& peer, TimePoint now, std::string reason) {
  data_.with([&](Data& d) {
    Peer& p = d.peers[peer];
    p.failure = std::move(reason);
    // A zero back-off means no failure since the last success. With the default timings the waits
    // run 30, 60, 120, 240, 480, 960 and then 1800 seconds, where they stay.
    p.backoff = p.backoff == Duration{} ? timings_.retry_first : std::min(p.backoff * 2, timings_.retry_max);
    p.retry_at = now + p.backoff;
    return 0;
  });
}

std::vector<std::pair<std::string, std::string>> ManifestReplicationTracker::failures(
    const std::vector<std::string>& peers) const {
  return data_.with([&](const Data& d) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& addr : peers) {
      if (auto it = d.peers.find(addr); it != d.peers.end() && !it->second.failure.empty())
        out.emplace_back(addr, it->second.failure);
    }
    return out;
  });
}

// Retry times and failure texts survive, so an unreachable peer is still not tried early. If a
// restore is still unsettled, clearing `reported` means each peer must be heard again before a
// push.
void ManifestReplicationTracker::forget_peers() {
  data_.with([](Data& d) {
    for (auto& [addr, p] : d.peers) {
      p.ever_pushed = false;
      p.adopted = false;
      p.holds_current = false;
      p.reported = false;
      p.newer = false;
      p.reported_mark.reset();
      p.holds_restored = false;
      p.acked_digest.clear();
      p.held_since.reset();
    }
    // File ids of another manifest: counted from a new baseline.
    d.data_upto.reset();
    d.data_grew_at.reset();
    // Forces a new build: the current snapshot was made from the manifest that is gone.
    d.built_from.reset();
    // File ids of another manifest mean nothing for this one.
    d.reached_files_upto.reset();
    return 0;
  });
}

// Goes further than forget_peers(): each entry is blanked, back-off included, and stays blocked
// until peer_holds() is called for it. The generation is kept at the higher of the two, so
// numbering never steps back.
void ManifestReplicationTracker::restored(SnapshotMark mark, std::optional<RestoredCopy> copy) {
  data_.with([&](Data& d) {
    d.restored = mark;
    d.restored_copy = copy;
    // What was known described files as they were before the restore; without it the next build
    // has to compare them whole.
    d.files_known.reset();
    d.generation = std::max(d.generation, mark.generation);
    d.built_from.reset();
    d.reached_files_upto.reset();
    // The next note_data() call sets a new baseline. data_total keeps counting, which does no harm
    // since the blanked peers have no digest to measure from.
    d.data_upto.reset();
    d.data_grew_at.reset();
    for (auto& [addr, p] : d.peers) {
      p = Peer{};
    }
    return 0;
  });
}

// An empty mark is an answer too: the peer holds nothing, and may be pushed to. Against a restored
// mark of generation 7 taken at 1000, generation 8 is newer whatever its time, 7 taken at 1200 is
// newer, and 6 is not, however late it was taken.
void ManifestReplicationTracker::peer_holds(const std::string& peer, std::optional<SnapshotMark> mark) {
  data_.with([&](Data& d) {
    // Whatever it holds came from this node: later snapshots go above it.
    if (mark) d.generation = std::max(d.generation, mark->generation);
    Peer& p = d.peers[peer];
    p.reported = true;
    p.reported_mark = mark;
    p.holds_restored = d.restored && mark && mark->generation > 0 && *mark == *d.restored;
    // A snapshot without a generation was stored by a single message, by a
    // build that numbered none: older than any numbered one, and of an
    // order nobody can tell among its kind.
    p.newer = d.restored && mark && mark->generation > 0 &&
              (mark->generation > d.restored->generation ||
               (mark->generation == d.restored->generation && mark->created_at > d.restored->created_at));
    return 0;
  });
}

void ManifestReplicationTracker::adopt_restored(uint64_t change_mark) {
  data_.with([&](Data& d) {
    if (!d.restored || !d.restored_copy) return 0;
    // Both must hold: the manifest is still as installed, and no snapshot was built from another
    // state of it. Otherwise the peers are counted as having a copy, but not the current one.
    const bool unchanged = change_mark == d.restored_copy->change_mark && (!d.built_from || *d.built_from == change_mark);
    if (unchanged) d.built_from = change_mark;
    for (auto& [addr, p] : d.peers) {
      if (!p.holds_restored) continue;
      // A peer already sent a snapshot keeps the time of that acknowledgement instead of falling
      // back to the restored copy's.
      if (!p.ever_pushed && !p.adopted) {
        p.adopted = true;
        p.acked_created_at = d.restored->created_at;
        d.reached_files_upto = std::max(d.reached_files_upto.value_or(0), d.restored_copy->files_upto);
      }
      if (unchanged) p.holds_current = true;
    }
    return 0;
  });
}

void ManifestReplicationTracker::record_written(uint64_t from, uint64_t to) {
  data_.with([&](Data& d) {
    // Moves the mark only if the snapshot was built at exactly `from`. If other changes came
    // before the record was written, the marks already differ and the manifest rightly stays
    // unsent.
    if (d.built_from == from) d.built_from = to;
    return 0;
  });
}

std::vector<std::pair<std::string, SnapshotMark>> ManifestReplicationTracker::newer_peers(
    const std::vector<std::string>& peers) const {
  return data_.with([&](const Data& d) {
    std::vector<std::pair<std::string, SnapshotMark>> out;
    for (const auto& a : peers) {
      auto it = d.peers.find(a);
      if (it != d.peers.end() && it->second.newer && it->second.reported_mark)
        out.emplace_back(a, *it->second.reported_mark);
    }
    return out;
  });
}

// One silent peer is enough to keep the restore open. An empty list settles at once.
bool ManifestReplicationTracker::restore_settled(const std::vector<std::string>& peers) const {
  return data_.with([&](const Data& d) {
    if (!d.restored) return true;
    return std::all_of(peers.begin(), peers.end(), [&](const std::string& a) {
      auto it = d.peers.find(a);
      return it != d.peers.end() && it->second.reported && !it->second.newer;
    });
  });
}

// Dropping the mark lifts the wait for `reported` in due(), any_ready() and next_attempt(), and
// turns adopt_restored() into a no-op.
void ManifestReplicationTracker::settle_restore() {
  data_.with([](Data& d) {
    d.restored.reset();
    return 0;
  });
}

bool ManifestReplicationTracker::holds_newer(const std::string& peer) const {
  return data_.with([&](const Data& d) {
    auto it = d.peers.find(peer);
    return it != d.peers.end() && it->second.newer;
  });
}

bool ManifestReplicationTracker::reported(const std::string& peer) const {
  return data_.with([&](const Data& d) {
    auto it = d.peers.find(peer);
    return it != d.peers.end() && it->second.reported;
  });
}

bool ManifestReplicationTracker::cut_failed(std::optional<std::string> reason) {
  return data_.with([&](Data& d) {
    // The same reason twice in a row is news once. A success clears the stored reason, so the same
    // failure after it is news again.
    const bool news = reason && reason != d.cut_failure;
    d.cut_failure = std::move(reason);
    return news;
  });
}

std::optional<SnapshotFilesKnown> ManifestReplicationTracker::take_files_known() {
  return data_.with([](Data& d) {
    auto known = std::move(d.files_known);
    // A moved-from optional still counts as holding a value, so it is emptied explicitly; a second
    // take then gets nothing.
    d.files_known.reset();
    return known;
  });
}

void ManifestReplicationTracker::keep_files_known(SnapshotFilesKnown known) {
  data_.with([&](Data& d) {
    d.files_known = std::move(known);
    return 0;
  });
}

std::optional<SnapshotMark> ManifestReplicationTracker::restored_mark() const {
  return data_.with([](const Data& d) { return d.restored; });
}

std::optional<int64_t> ManifestReplicationTracker::data_upto() const {
  return data_.with([](const Data& d) { return d.data_upto; });
}

void ManifestReplicationTracker::note_data(int64_t upto, uint64_t added, TimePoint now) {
  data_.with([&](Data& d) {
    // The first count only sets the baseline: its `added` is ignored, since those files were not
    // seen arriving in this run.
    if (d.data_upto && added > 0) {
      d.data_total += added;
      d.data_grew_at = now;
    }
    d.data_upto = upto;
    return 0;
  });
}

uint64_t ManifestReplicationTracker::data_total() const {
  return data_.with([](const Data& d) { return d.data_total; });
}

bool ManifestReplicationTracker::data_settled(TimePoint now) const {
  return data_.with([&](const Data& d) { return !d.data_grew_at || now >= *d.data_grew_at + timings_.min_interval; });
}

uint64_t ManifestReplicationTracker::data_since(const std::string& peer, const BuiltSnapshot& s) const {
  return data_.with([&](const Data& d) -> uint64_t {
    auto it = d.peers.find(peer);
    if (it == d.peers.end() || it->second.acked_digest.empty()) return 0;
    // Measured to the moment `s` was built, not to now. The comparison guards the unsigned
    // subtraction when `s` is older than what the peer acknowledged.
    return s.data_bytes > it->second.acked_data ? s.data_bytes - it->second.acked_data : 0;
  });
}

void ManifestReplicationTracker::held(const std::string& peer, TimePoint now, uint64_t bytes) {
  data_.with([&](Data& d) {
    Peer& p = d.peers[peer];
    // Keeps the first time across repeated holds, so the longest wait runs from there, while the
    // bytes follow the latest try.
    if (!p.held_since) p.held_since = now;
    p.held_bytes = bytes;
    return 0;
  });
}

std::optional<ManifestReplicationTracker::TimePoint> ManifestReplicationTracker::held_since(
    const std::string& peer) const {
  return data_.with([&](const Data& d) -> std::optional<TimePoint> {
    auto it = d.peers.find(peer);
    if (it == d.peers.end()) return std::nullopt;
    return it->second.held_since;
  });
}

bool ManifestReplicationTracker::all_ready_held(const std::vector<std::string>& peers, TimePoint now,
                                                const ChangesPace& pace) const {
  return data_.with([&](const Data& d) {
    if (!d.built_from) return false;
    // The same test as data_settled(), made on the state already at hand.
    const bool settled = !d.data_grew_at || now >= *d.data_grew_at + timings_.min_interval;
    bool any = false;
    for (const auto& a : peers) {
      auto it = d.peers.find(a);
      if (it == d.peers.end()) return false;
      const Peer& p = it->second;
      // A peer that could not be sent anything now is no reason to build, and none to hold off
      // either.
      if (p.newer || (d.restored && !p.reported) || now < p.retry_at) continue;
      if (p.ever_pushed && now < p.last_push + timings_.min_interval) continue;
      any = true;  // ready
      // Never held back, or without a base to send changes from: this peer could take a new
      // snapshot now, so one is worth building.
      if (!p.held_since || p.acked_digest.empty()) return false;
      ChangesTurn turn;
      turn.bytes = p.held_bytes;
      // Uses the running total, as no new snapshot exists to measure. With 5 MiB held and the
      // default pace, 3 MiB stored since allows 4 MiB and the run is skipped; at 4 MiB stored the
      // changes fit and a build goes ahead.
      turn.data_since = d.data_total > p.acked_data ? d.data_total - p.acked_data : 0;
      turn.settled = settled;
      turn.held_since = p.held_since;
      turn.now = now;
      if (changes_go(pace, turn)) return false;
    }
    // False when no peer was ready: nobody is then being held back by the pace.
    return any;
  });
}

// Peers that acknowledged the same snapshot yield the same digest more than once.
std::vector<std::string> ManifestReplicationTracker::acked_digests(const std::vector<std::string>& peers) const {
  return data_.with([&](const Data& d) {
    std::vector<std::string> out;
    for (const auto& a : peers) {
      auto it = d.peers.find(a);
      if (it != d.peers.end() && !it->second.acked_digest.empty()) out.push_back(it->second.acked_digest);
    }
    return out;
  });
}

}  // namespace morvane::daemon::maintenance
