#include "daemon/p2p/hosted_space.h"

namespace morvane::daemon::p2p {

HostedSpace::Verdict HostedSpace::take(int64_t grow, uint64_t limit) {
  std::lock_guard g(m_);
  if (!figure_) return Verdict::Measure;
  const int64_t after = *figure_ + grow;
  if (grow <= 0 || (after >= 0 && static_cast<uint64_t>(after) <= limit)) {
    *figure_ = after;
    in_flight_ += grow;
    return Verdict::Taken;
  }
  if (clock_.now() - measured_at_ >= refresh_) return Verdict::Measure;
  return Verdict::Refused;
}

void HostedSpace::settle(int64_t grow, bool ok) {
  std::lock_guard g(m_);
  in_flight_ -= grow;
  if (!ok && figure_) *figure_ -= grow;
}

void HostedSpace::measured(uint64_t bytes) {
  std::lock_guard g(m_);
  // Stores still on their way may or may not be on disk yet: counted once
  // more rather than not at all.
  figure_ = static_cast<int64_t>(bytes) + in_flight_;
  measured_at_ = clock_.now();
}

// The figure stays (it can only be high now): a store it still admits is
// safe, and one it would refuse measures first, as after the refresh bound.
void HostedSpace::forget() {
  std::lock_guard g(m_);
  measured_at_ = clock_.now() - refresh_;
}

uint64_t HostedSpace::figure() {
  std::lock_guard g(m_);
  return figure_ && *figure_ > 0 ? static_cast<uint64_t>(*figure_) : 0;
}

}  // namespace morvane::daemon::p2p
