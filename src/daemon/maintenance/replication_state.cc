#include "daemon/maintenance/replication_state.h"

#include <algorithm>

namespace morvane::daemon::maintenance {

ManifestReplicationState ManifestReplicationTracker::state() const {
  return data_.with([](const Data& d) {
    ManifestReplicationState s;
    s.last_reached_at = d.last_reached_at;
    s.peers_total = d.peers_total;
    for (const auto& [addr, p] : d.peers) {
      if (p.ever_pushed && d.built_from && p.acked_generation == d.generation) ++s.peers_reached;
    }
    s.peers_reached = std::min(s.peers_reached, s.peers_total);
    s.pending = !d.built_from || s.peers_reached < s.peers_total;
    return s;
  });
}

std::optional<int64_t> ManifestReplicationTracker::reached_files_upto() const {
  return data_.with([](const Data& d) { return d.reached_files_upto; });
}

bool ManifestReplicationTracker::changed_since_snapshot(uint64_t change_mark) const {
  return data_.with([&](const Data& d) { return !d.built_from || *d.built_from != change_mark; });
}

SnapshotMark ManifestReplicationTracker::begin_snapshot(uint64_t change_mark, int64_t now_unix) {
  return data_.with([&](Data& d) {
    if (d.restored) d.generation = std::max(d.generation, d.restored->generation);
    ++d.generation;
    d.built_from = change_mark;
    return SnapshotMark{d.generation, now_unix};
  });
}

uint64_t ManifestReplicationTracker::generation() const {
  return data_.with([](const Data& d) { return d.generation; });
}

void ManifestReplicationTracker::set_built(std::optional<BuiltSnapshot> built) {
  data_.with([&](Data& d) {
    if (!built) d.built_from.reset();
    d.built = std::move(built);
    return 0;
  });
}

std::optional<BuiltSnapshot> ManifestReplicationTracker::built() const {
  return data_.with([](const Data& d) { return d.built; });
}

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
    d.peers_total = peers.size();
    std::vector<std::string> out;
    if (!d.built_from) return out;
    for (const auto& addr : peers) {
      const Peer& p = d.peers[addr];
      if (p.ever_pushed && p.acked_generation == d.generation) continue;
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
      return it == d.peers.end() || !it->second.ever_pushed || it->second.acked_generation != d.generation;
    });
  });
}

void ManifestReplicationTracker::pushed(const std::string& peer, TimePoint now, int64_t now_unix) {
  data_.with([&](Data& d) {
    Peer& p = d.peers[peer];
    p.acked_generation = d.generation;
    p.ever_pushed = true;
    p.failure.clear();
    p.last_push = now;
    p.backoff = {};
    p.retry_at = {};
    d.last_reached_at = now_unix;
    if (d.built) d.reached_files_upto = std::max(d.reached_files_upto.value_or(0), d.built->files_upto);
    return 0;
  });
}

void ManifestReplicationTracker::push_failed(const std::string& peer, TimePoint now, std::string reason) {
  data_.with([&](Data& d) {
    Peer& p = d.peers[peer];
    p.failure = std::move(reason);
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

void ManifestReplicationTracker::forget_peers() {
  data_.with([](Data& d) {
    for (auto& [addr, p] : d.peers) {
      p.ever_pushed = false;
      p.reported = false;
      p.newer = false;
    }
    d.built_from.reset();
    // File ids of another manifest mean nothing for this one.
    d.reached_files_upto.reset();
    return 0;
  });
}

void ManifestReplicationTracker::restored(SnapshotMark mark) {
  data_.with([&](Data& d) {
    d.restored = mark;
    d.generation = std::max(d.generation, mark.generation);
    d.built_from.reset();
    d.reached_files_upto.reset();
    for (auto& [addr, p] : d.peers) {
      p = Peer{};
    }
    return 0;
  });
}

void ManifestReplicationTracker::peer_holds(const std::string& peer, std::optional<SnapshotMark> mark) {
  data_.with([&](Data& d) {
    Peer& p = d.peers[peer];
    p.reported = true;
    // A snapshot without a generation was stored by a single message, by a
    // build that numbered none: older than any numbered one, and of an
    // order nobody can tell among its kind.
    p.newer = d.restored && mark && mark->generation > 0 &&
              (mark->generation > d.restored->generation ||
               (mark->generation == d.restored->generation && mark->created_at > d.restored->created_at));
    return 0;
  });
}

bool ManifestReplicationTracker::restore_settled(const std::vector<std::string>& peers) const {
  return data_.with([&](const Data& d) {
    if (!d.restored) return true;
    return std::all_of(peers.begin(), peers.end(), [&](const std::string& a) {
      auto it = d.peers.find(a);
      return it != d.peers.end() && it->second.reported && !it->second.newer;
    });
  });
}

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

std::optional<SnapshotMark> ManifestReplicationTracker::restored_mark() const {
  return data_.with([](const Data& d) { return d.restored; });
}

}  // namespace morvane::daemon::maintenance
