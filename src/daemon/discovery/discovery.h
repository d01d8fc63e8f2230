// The discovery service in AppState: the nodes that local-network discovery
// has seen, and the external address the STUN probe learned.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/api/records.h"
#include "daemon/runtime/runtime.h"

namespace morvane::daemon::discovery {

// A node seen on the local network (addr: "ip:port", an IPv6 address without
// brackets; peer_id; the host name it announced). Its JSON is the API's.
using core::api::DiscoveredPeer;

// Entries the discovered list holds at most: the local network cannot grow
// it without bound.
inline constexpr size_t kMaxDiscoveredPeers = 256;

class Discovery {
 public:
  explicit Discovery(size_t max_discovered = kMaxDiscoveredPeers) : max_discovered_(max_discovered) {}

  std::vector<DiscoveredPeer> discovered() const;
  enum class AddOutcome { Added, Known, Full };
  // Appends `peer` unless an entry has its addr or the list is full.
  AddOutcome add_discovered(DiscoveredPeer peer);

  std::optional<std::string> external_addr() const;
  void set_external_addr(std::string addr);

  // Keeps `owner` (the running multicast-DNS stack) alive as long as the
  // service, so its registration stays published.
  void keep_alive(std::shared_ptr<void> owner);

  // `stop` ends discovery work that runs outside the runtime (the browse
  // loop on the blocking pool, and with it the stack's thread).
  void on_stop(std::function<void()> stop);
  // Runs what on_stop() gave, once: the daemon is stopping.
  void stop();

 private:
  const size_t max_discovered_;
  SharedGuarded<std::vector<DiscoveredPeer>> discovered_;
  SharedGuarded<std::optional<std::string>> external_addr_;
  Guarded<std::vector<std::shared_ptr<void>>> kept_;
  Guarded<std::vector<std::function<void()>>> stops_;
};

}  // namespace morvane::daemon::discovery
