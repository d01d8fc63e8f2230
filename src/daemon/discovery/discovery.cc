/*
 * Shared state of discovery, each part behind its own guard: the list of found nodes, the external
 * address, objects held for their lifetime and callbacks for shutdown. Readers get copies, so
 * nothing they hold changes under them.
 */
#include "daemon/discovery/discovery.h"

#include <algorithm>
#include <utility>

namespace morvane::daemon::discovery {

std::vector<DiscoveredPeer> Discovery::discovered() const { return discovered_.copy(); }

Discovery::AddOutcome Discovery::add_discovered(DiscoveredPeer peer) {
  // Lookup and append share one write, so two callers cannot both add an address. A known address
  // reports Known even when the list is full.
  return discovered_.write([&](std::vector<DiscoveredPeer>& list) {
    const bool known = std::any_of(list.begin(), list.end(),
                                   [&](const DiscoveredPeer& p) { return p.addr == peer.addr; });
    if (known) return AddOutcome::Known;
    if (list.size() >= max_discovered_) return AddOutcome::Full;
    list.push_back(std::move(peer));
    return AddOutcome::Added;
  });
}

std::optional<std::string> Discovery::external_addr() const { return external_addr_.copy(); }

void Discovery::set_external_addr(std::string addr) {
  external_addr_.write([&](std::optional<std::string>& a) { a = std::move(addr); });
}

void Discovery::keep_alive(std::shared_ptr<void> owner) {
  kept_.with([&](std::vector<std::shared_ptr<void>>& v) { v.push_back(std::move(owner)); });
}

void Discovery::on_stop(std::function<void()> stop) {
  stops_.with([&](std::vector<std::function<void()>>& v) { v.push_back(std::move(stop)); });
}

void Discovery::stop() {
  // Swapping the list out lets the callbacks run outside the guard, and a second call finds none.
  auto stops = stops_.with([](std::vector<std::function<void()>>& v) { return std::exchange(v, {}); });
  for (auto& stop : stops) stop();
}

}  // namespace morvane::daemon::discovery
