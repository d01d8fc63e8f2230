/*
 * Start-up publishes the node, then sets two workers going, joined by a BrowseQueue. The browse
 * loop blocks on the stack's receiver and pushes into the queue; the handler coroutine pops one
 * event at a time, turns a resolved record into checked peers and lists or adds each. Closing the
 * receiver and the queue ends both. The helpers before them clean and judge what a record claims,
 * and build the names the node announces.
 */
#include "daemon/discovery/local_discovery.h"

#include <arpa/inet.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <spdlog/spdlog.h>

#include <cctype>
#include <chrono>

#include "core/db/quota_db.h"
#include "core/env/clock.h"
#include "core/protocol/checks.h"
#include "daemon/discovery/browse_queue.h"
#include "daemon/discovery/local_address.h"
#include "daemon/logging/logging.h"
#include "daemon/node/peer_move.h"

namespace morvane::daemon::discovery {

namespace {

std::shared_ptr<spdlog::logger> log() { return logger(kTargetDiscovery); }

// Length of the UTF-8 sequence that starts with `lead` (1 for a stray byte).
size_t utf8_length(unsigned char lead) {
  if (lead >= 0xF0 && lead < 0xF8) return 4;
  // Values from 0xF8 up also arrive here and count as single bytes, so a scan moves on by at least
  // one.
  if (lead >= 0xE0) return lead < 0xF0 ? 3 : 1;
  if (lead >= 0xC0) return 2;
  return 1;
}

// `text` cut to at most `limit` bytes without splitting a character.
std::string_view cut_utf8(std::string_view text, size_t limit) {
  size_t end = 0;
  while (end < text.size()) {
    const size_t n = utf8_length(static_cast<unsigned char>(text[end]));
    // Stops before a sequence that would cross the limit: seven ASCII letters and a two-byte
    // character, cut to 8, give 7 bytes. A sequence that the text itself breaks off is dropped
    // too.
    if (end + n > limit || end + n > text.size()) break;
    end += n;
  }
  return text.substr(0, end);
}

bool usable_v4(const uint8_t* a) {
  if (a[0] == 0 || a[0] == 127) return false;       // "this network", loopback
  if (a[0] == 169 && a[1] == 254) return false;     // link-local, the metadata address among them
  if (a[0] >= 224 && a[0] <= 239) return false;     // multicast
  return true;
}

bool usable_v6(const uint8_t* a) {
  static const uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::equal(a, a + 12, kMappedPrefix)) return usable_v4(a + 12);
  static const uint8_t kZero[16] = {};
  if (std::equal(a, a + 15, kZero) && (a[15] == 0 || a[15] == 1)) return false;  // ::, ::1
  // The mask keeps the top two bits of the second byte, so fe80 to febf match and fec0 does not.
  if (a[0] == 0xFE && (a[1] & 0xC0) == 0x80) return false;                       // fe80::/10
  if (a[0] == 0xFF) return false;                                                // multicast
  static const uint8_t kAwsMetadata[16] = {0xFD, 0x00, 0x0E, 0xC2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02, 0x54};
  return !std::equal(a, a + 16, kAwsMetadata);
}

// The text of `ip` as the record gave it, when it is an IP address.
std::optional<std::string> standard_ip(std::string_view ip, bool* v6) {
  uint8_t raw[16];
  const std::string text(ip);
  char out[INET6_ADDRSTRLEN] = {};
  // The result is rewritten by inet_ntop, not copied: 2001:DB8:0::1 comes out as 2001:db8::1.
  // Addresses are later compared as strings, so one address needs one spelling.
  if (::inet_pton(AF_INET, text.c_str(), raw) == 1) {
    *v6 = false;
    ::inet_ntop(AF_INET, raw, out, sizeof out);
    return std::string(out);
  }
  if (::inet_pton(AF_INET6, text.c_str(), raw) == 1) {
    *v6 = true;
    ::inet_ntop(AF_INET6, raw, out, sizeof out);
    return std::string(out);
  }
  return std::nullopt;
}

// Runs on the blocking pool for the daemon's life; it holds the stack, and
// with it the registration.
void run_browse_loop(std::shared_ptr<MdnsService> mdns, std::shared_ptr<BrowseReceiver> receiver,
                     std::shared_ptr<BrowseQueue> queue) {
  // Ends when the receiver has no more events or the queue was closed. push() blocks while the
  // queue is full, which holds this thread back until the handler catches up.
  while (auto event = receiver->next()) {
    if (!queue->push(std::move(*event))) break;
  }
  // Lets the handler read what is still queued and then finish, instead of waiting for more.
  queue->close();
}

awaitable<void> handle_discovery_events(std::shared_ptr<BrowseQueue> queue, std::string own_peer_id,
                                        Deps deps, bool auto_add) {
  // The next event is popped only after this one is dealt with, so events take effect in the order
  // they arrived.
  while (auto event = co_await queue->pop()) {
    co_await handle_discovery_event(std::move(*event), deps, own_peer_id, auto_add);
  }
}

// Lists one discovered node, or adds it as a storage peer.
awaitable<void> take_discovered(DiscoveredPeer peer, const Deps& deps, bool auto_add) {
  // The cheapest test comes first: an address already in the live list needs no database query.
  if (deps.peers.contains(peer.addr)) {
    log()->debug("mDNS: {} already in peer list", peer.addr);
    co_return;
  }
  if (!auto_add) {
    // A known peer answering on another address is not a new one.
    auto known = is_known_peer(deps.databases, peer.peer_id);
    if (co_await std::move(known)) {
      log()->debug("mDNS: {} is known peer {:.16}", peer.addr, peer.peer_id);
      co_return;
    }
    // Copied because the call below moves peer away before the log line needs them.
    const std::string addr = peer.addr, peer_id = peer.peer_id;
    // Known and Full end without a message, so repeated announcements do not fill the log.
    if (deps.discovery.add_discovered(std::move(peer)) == Discovery::AddOutcome::Added) {
      log()->info("mDNS: discovered {} (peer_id {:.16}…)", addr, peer_id);
    }
    co_return;
  }
  // Heard under another address, a known peer moves there: still one peer.
  auto moving = move_known_peer(deps.databases, deps.peers, peer.peer_id, peer.addr);
  co_await std::move(moving);
  // Any outcome but Added ends here, and no row is written for the peer.
  if (deps.peers.add(peer.addr, core::kPeerListLimit) != PeerDirectory::AddOutcome::Added) co_return;
  log()->info("mDNS: auto-added {} (peer_id {:.16}…)", peer.addr, peer.peer_id);
  const core::PeerRecord row{peer.peer_id, peer.addr, 100.0, core::env::unix_seconds(deps.env), 0, 0, core::kDefaultThresholdDays};
  auto upsert = [row](core::QuotaDb& q) { q.upsert_peer(row); };
  try {
    auto upserting = deps.databases.with_quota(std::move(upsert));
    co_await std::move(upserting);
  } catch (const std::exception&) {
    // dropped: the peer stays in the live list for this run
  }
}

}  // namespace

awaitable<bool> is_known_peer(Databases& databases, std::string peer_id) {
  auto look_up = [peer_id](core::QuotaDb& q) { return q.addr_for_peer_id(peer_id).has_value(); };
  try {
    auto looking = databases.with_quota(std::move(look_up));
    co_return co_await std::move(looking);
  } catch (const std::exception&) {
    co_return false;  // dropped: listed as found, which the owner can still decline
  }
}

std::string instance_name_for(std::string_view peer_id) {
  // For example, the id "3f9ac2d17b44" gives "morvane-3f9ac2d1".
  return "morvane-" + std::string(cut_utf8(peer_id, 8));
}

std::string host_name_for(const std::optional<std::string>& etc_hostname) {
  std::string_view name = etc_hostname ? std::string_view(*etc_hostname) : std::string_view();
  const auto first = name.find_first_not_of(" \t\r\n\f\v");
  // A file of nothing but whitespace counts as no name.
  if (first == std::string_view::npos) return "morvane-node.local.";
  // For "  node7\n" the first kept byte is at 2 and the last at 6, so the length is 6 - 2 + 1 = 5.
  // The second search cannot fail once the first has found something.
  name = name.substr(first, name.find_last_not_of(" \t\r\n\f\v") - first + 1);
  return std::string(name) + ".local.";
}

std::string host_label_on_conflict(std::string_view host_name, std::string_view peer_id) {
  constexpr size_t kMaxLabelBytes = 63;
  constexpr size_t kTagChars = 8;
  std::string tag;
  for (const char c : peer_id) {
    // Other characters are skipped without counting: "AB-12cd34ef" gives "ab12cd34".
    if (tag.size() == kTagChars) break;
    if (std::isalnum(static_cast<unsigned char>(c))) tag += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (tag.empty()) return {};
  for (const std::string_view suffix : {".local.", ".local"}) {
    // The strict size test keeps a name that is only the suffix from becoming empty, and the break
    // takes off one suffix at most.
    if (host_name.size() > suffix.size() && host_name.substr(host_name.size() - suffix.size()) == suffix) {
      host_name.remove_suffix(suffix.size());
      break;
    }
  }
  // With a full tag of 8 the label keeps at most 63 - 1 - 8 = 54 bytes. "office.local." and the
  // tag "ab12cd34" give "office-ab12cd34".
  return std::string(cut_utf8(host_name, kMaxLabelBytes - 1 - tag.size())) + "-" + tag;
}

bool usable_discovered_ip(std::string_view ip) {
  uint8_t raw[16];
  const std::string text(ip);
  if (::inet_pton(AF_INET, text.c_str(), raw) == 1) return usable_v4(raw);
  if (::inet_pton(AF_INET6, text.c_str(), raw) == 1) return usable_v6(raw);
  return false;
}

std::string printable(std::string_view text, size_t limit) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    // C1 controls are U+0080..U+009F: 0xC2 0x80..0x9F in UTF-8.
    const bool c1 = c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(text[i + 1]) <= 0x9F;
    // A C1 control takes two bytes and becomes one '?', so both must be skipped. Bytes of other
    // characters are copied one by one, which leaves multi-byte text whole.
    if (c < 0x20 || c == 0x7F || c1) {
      out += '?';
      i += c1 ? 2 : 1;
    } else {
      out += text[i++];
    }
  }
  // Cut after replacing, because the limit applies to the result.
  return std::string(cut_utf8(out, limit));
}

std::vector<DiscoveredPeer> discovered_peers_of(const ResolvedService& service, std::string_view own_peer_id) {
  const auto id = service.txt.find("peer_id");
  // The id is validated before anything else in the record is used, and our own announcement is
  // dropped here.
  if (id == service.txt.end() || !core::is_valid_peer_id(id->second) || id->second == own_peer_id) return {};
  std::vector<DiscoveredPeer> out;
  for (const auto& address : service.addresses) {
    bool v6 = false;
    auto ip = standard_ip(address, &v6);
    if (!ip || !usable_discovered_ip(*ip)) continue;
    // Every entry of a record shares its id and port. An IPv6 address gets no brackets, so the
    // port is what follows the last colon: "fd12::5:4100" means port 4100.
    out.push_back(DiscoveredPeer{*ip + ":" + std::to_string(service.port), id->second,
                                 printable(service.host_name)});
  }
  return out;
}

// The parameters are taken by value so that the coroutine's frame owns them across each co_await.
awaitable<void> handle_discovery_event(BrowseEvent event, Deps deps,
                                       std::string own_peer_id, bool auto_add) {
  switch (event.kind) {
    case BrowseEvent::Kind::ServiceRemoved:
      log()->debug("mDNS: removed {}", printable(event.full_name));
      co_return;
    case BrowseEvent::Kind::ServiceResolved:
      // Addresses are taken in turn, not at once: with auto_add, the database write for one has
      // been tried before the next is looked up under the same id.
      for (auto& peer : discovered_peers_of(event.service, own_peer_id)) {
        co_await take_discovered(std::move(peer), deps, auto_add);
      }
      co_return;
    default:
      co_return;
  }
}

void start_local_discovery(asio::any_io_executor ex, const DiscoverySetup& setup,
                           const Deps& deps) {
  if (setup.scan_mode == "disabled") {
    log()->info("mDNS: discovery disabled by config");
    return;
  }
  std::shared_ptr<MdnsService> mdns;
  try {
    mdns = setup.start_mdns();
  } catch (const std::exception& e) {
    log()->warn("mDNS: cannot start daemon: {}", e.what());
    return;
  }
  std::optional<std::string> etc_hostname;
  try {
    // A system file, no secret: followed when it is a link.
    etc_hostname = deps.env.read_file(setup.hostname_file, 4096, /*follow_links=*/true);
  } catch (const std::exception&) {
    // dropped: the fallback host name serves
  }
  ServiceRegistration reg;
  reg.type = kServiceType;
  reg.instance_name = instance_name_for(setup.peer_id);
  reg.host_name = host_name_for(etc_hostname);
  reg.host_label_on_conflict = host_label_on_conflict(reg.host_name, setup.peer_id);
  reg.address = setup.local_ip ? setup.local_ip() : probe_local_ip();
  reg.port = setup.p2p_port;
  reg.txt["peer_id"] = setup.peer_id;
  // A registration refused with MdnsError leaves the node unannounced, yet browsing goes on and it
  // can still find others.
  try {
    mdns->register_service(reg);
    log()->info("mDNS: registered {} at {}:{} ({})", reg.instance_name, reg.address, reg.port, reg.host_name);
  } catch (const MdnsError& e) {
    if (e.kind() == MdnsError::Kind::InvalidRecord) {
      log()->warn("mDNS: ServiceInfo error: {}", e.what());
    } else {
      log()->warn("mDNS: register failed: {}", e.what());
    }
  }
  std::shared_ptr<BrowseReceiver> receiver;
  try {
    receiver = mdns->browse(std::string(kServiceType));
  } catch (const std::exception& e) {
    log()->warn("mDNS: browse failed: {}", e.what());
    return;
  }
  // The executor makes pop() usable by the handler; the browse loop needs only the blocking
  // push().
  auto queue = std::make_shared<BrowseQueue>(kEventQueueCapacity, ex);
  // The posted task holds its own references, so the stack and the receiver outlive this function.
  asio::post(deps.runtime.blocking, [mdns, receiver, queue] { run_browse_loop(mdns, receiver, queue); });
  // At the daemon's stop the loop ends, and with its last hold on the stack
  // the stack's thread.
  deps.discovery.on_stop([receiver, queue] {
    // The loop may be blocked at either end, in receiver->next() or, with 64 events queued, in
    // queue->push(). Closing both ends either wait, and also releases a handler awaiting an event.
    receiver->close();
    queue->close();
  });
  // The handler gets copies, since setup may be gone once this function returns, as the local one
  // in start_discovery() is.
  asio::co_spawn(ex, handle_discovery_events(queue, setup.peer_id, deps, setup.auto_add), asio::detached);
  log()->info("mDNS: discovery active (mode={}, auto_add={})", setup.scan_mode, setup.auto_add);
}

}  // namespace morvane::daemon::discovery

namespace morvane::daemon {

void start_discovery(asio::any_io_executor ex, const std::string& peer_id, uint16_t p2p_port,
                     const discovery::Deps& deps, const std::string& scan_mode, bool auto_add) {
  // Fields not set here keep their defaults: the Avahi stack, the probed local address and
  // /etc/hostname.
  discovery::DiscoverySetup setup;
  setup.peer_id = peer_id;
  setup.p2p_port = p2p_port;
  setup.scan_mode = scan_mode;
  setup.auto_add = auto_add;
  discovery::start_local_discovery(std::move(ex), setup, deps);
}

}  // namespace morvane::daemon
