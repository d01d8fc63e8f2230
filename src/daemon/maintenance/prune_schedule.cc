/*
 * Decides which peers are due, from per-peer times and flags under one mutex. Notes set flags,
 * take_due turns them into a list and clears them, and the caller then reports back through
 * pruned_before, too_large, sent or not_done. Entries are never erased, so a peer that leaves the
 * live list keeps its state.
 */
#include "daemon/maintenance/prune_schedule.h"

namespace morvane::daemon::maintenance {

PruneSchedule::Settings PruneSchedule::settings() const {
  std::lock_guard g(m_);
  return settings_;
}

void PruneSchedule::set_settings(const Settings& s) {
  std::lock_guard g(m_);
  settings_ = s;
}

int64_t PruneSchedule::released_mark() const {
  std::lock_guard g(m_);
  return released_mark_;
}

void PruneSchedule::set_released_mark(int64_t mark) {
  std::lock_guard g(m_);
  released_mark_ = mark;
}

void PruneSchedule::note_changed(const std::vector<std::string>& holders) {
  std::lock_guard g(m_);
  for (const auto& addr : holders) {
    Peer& p = peers_[addr];
    p.changed = true;
    p.noted = true;
  }
}

void PruneSchedule::note_all_changed() {
  std::lock_guard g(m_);
  // A peer not met yet has never been pruned: due anyway.
  for (auto& [addr, peer] : peers_) peer.changed = true;
}

std::vector<std::string> PruneSchedule::take_due(const std::vector<std::string>& live, TimePoint now,
                                                 std::set<std::string>* unseen) {
  std::lock_guard g(m_);
  std::vector<std::string> due;
  for (const auto& addr : live) {
    Peer& p = peers_[addr];
    // A change inside the spacing stays flagged: with the defaults, one noted 10 minutes after a
    // prune comes due at 60.
    const bool is_due = !p.last || now - *p.last >= settings_.sweep_every ||
                        (p.changed && !p.too_large && now - *p.last >= settings_.min_spacing);
    if (!is_due) continue;
    if (unseen && !p.last && !p.noted) unseen->insert(addr);
    p.last = now;
    p.changed = false;
    p.noted = false;
    due.push_back(addr);
  }
  return due;
}

void PruneSchedule::pruned_before(const std::string& addr, TimePoint when) {
  std::lock_guard g(m_);
  // Replaces the time take_due set: a prune 23 hours back leaves a 24-hour sweep one hour away.
  peers_[addr].last = when;
}

void PruneSchedule::not_done(const std::string& addr) {
  std::lock_guard g(m_);
  Peer& p = peers_[addr];
  // `last` stays as it is, so the retry waits out min_spacing.
  p.changed = true;
  p.noted = true;
}

bool PruneSchedule::too_large(const std::string& addr, TimePoint now) {
  std::lock_guard g(m_);
  Peer& p = peers_[addr];
  p.too_large = true;
  // A silent call leaves `warned` alone, so the period runs from the last warning.
  if (p.warned && now - *p.warned < settings_.warn_every) return false;
  p.warned = now;
  return true;
}

void PruneSchedule::sent(const std::string& addr) {
  std::lock_guard g(m_);
  peers_[addr].too_large = false;
}

}  // namespace morvane::daemon::maintenance
