// Local-network discovery: the node publishes itself as an instance of
// "_morvane._tcp.local." whose TXT record carries its peer id, and browses
// for the other instances. Each one that resolves to a usable address is
// listed as discovered (GET /discovery/peers) or, with auto_add, added as a
// storage peer at once.
//
// Everything in a resolved record comes from whoever answers on the local
// network, so a record is used only when its peer id is well formed and not
// our own, and only its unicast addresses that another node can dial are
// kept (no unspecified, loopback, link-local, multicast or cloud metadata
// address, IPv4-mapped forms included); host names are stripped of control
// characters before they reach a log, the API or the owner's terminal.
//
// Logs (target morvane_daemon::discovery): INFO "mDNS: discovery disabled by
// config", "mDNS: registered {} at {}:{} ({})", "mDNS: discovery active
// (mode={}, auto_add={})", "mDNS: discovered {} (peer_id {:.16}…)", "mDNS:
// auto-added {} (peer_id {:.16}…)"; WARN "mDNS: cannot start daemon: {}",
// "mDNS: ServiceInfo error: {}", "mDNS: register failed: {}", "mDNS: browse
// failed: {}"; DEBUG "mDNS: removed {}", "mDNS: {} already in peer list".
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/discovery/deps.h"
#include "daemon/discovery/discovery.h"
#include "daemon/discovery/mdns.h"
#include "daemon/runtime/runtime.h"

namespace morvane::daemon {

// Start-up: sets discovery up (off when scan_mode is exactly "disabled")
// and returns.
void start_discovery(asio::any_io_executor ex, const std::string& peer_id, uint16_t p2p_port,
                     const discovery::Deps& deps, const std::string& scan_mode, bool auto_add);

}  // namespace morvane::daemon

namespace morvane::daemon::discovery {

inline constexpr std::string_view kServiceType = "_morvane._tcp.local.";
// Browse events waiting for the handler at most; the browse loop waits
// beyond.
inline constexpr size_t kEventQueueCapacity = 64;
// Longest host name kept from a record (a DNS name's limit).
inline constexpr size_t kMaxHostNameBytes = 255;

// "morvane-" and the first 8 bytes of the peer id (cut back to a whole
// UTF-8 character), the whole id when shorter.
std::string instance_name_for(std::string_view peer_id);
// The trimmed content of /etc/hostname and ".local.", or
// "morvane-node.local." when there is none.
std::string host_name_for(const std::optional<std::string>& etc_hostname);

// The host label a node takes when another holds the one of `host_name`:
// the label, cut so the whole stays a valid label (63 bytes), a '-' and the
// first 8 letters and digits of the peer id. Empty when the id has none.
std::string host_label_on_conflict(std::string_view host_name, std::string_view peer_id);

// Whether another node could reach a discovered node at `ip`: a unicast
// address that is not unspecified, loopback, link-local, multicast or a
// cloud metadata address (IPv4-mapped IPv6 judged as its IPv4 address).
bool usable_discovered_ip(std::string_view ip);
// The text with every control character replaced by '?', cut to `limit`
// bytes at a character boundary.
std::string printable(std::string_view text, size_t limit = kMaxHostNameBytes);

// The DiscoveredPeers of one resolved record: none when its peer_id is
// missing, malformed or `own_peer_id`; one per usable address otherwise.
std::vector<DiscoveredPeer> discovered_peers_of(const ResolvedService& service, std::string_view own_peer_id);

// Whether the quota database records a peer under this id (at whatever
// address): such a node is no new find.
awaitable<bool> is_known_peer(Databases& databases, std::string peer_id);

// Lists or adds the peers of one event (see the file comment).
awaitable<void> handle_discovery_event(BrowseEvent event, Deps deps,
                                       std::string own_peer_id, bool auto_add);

struct DiscoverySetup {
  std::string peer_id;
  uint16_t p2p_port = 0;
  std::string scan_mode;
  bool auto_add = false;
  MdnsFactory start_mdns = &start_avahi_mdns;
  std::function<std::string()> local_ip;  // the real probe when empty
  std::filesystem::path hostname_file = "/etc/hostname";
};

// Starts discovery unless scan_mode is exactly "disabled": publishes the
// node, starts the browse loop on the blocking pool and the event handler
// on the runtime. Returns at once; failures are logged, never thrown.
void start_local_discovery(asio::any_io_executor ex, const DiscoverySetup& setup, const Deps& deps);

}  // namespace morvane::daemon::discovery
