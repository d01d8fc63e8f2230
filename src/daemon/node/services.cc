/*
 * Keeps the node's shared in-memory state behind guards: the session key, the shutdown sender, the
 * queue of serial jobs and the peer book. A check and the change it allows share one call on the
 * guard, so no other caller can slip in between. Jobs are run and senders fired after the guard is
 * released, on values taken out of it.
 */
#include "daemon/node/services.h"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/protocol/checks.h"

namespace morvane::daemon {

void SessionKeys::set(const core::Key& key) {
  slot_.with([&](Slot& s) {
    s.bytes = key;  // over the old bytes, in place
    s.held = true;
    s.clear_when_stored = false;
  });
}

void SessionKeys::clear() {
  slot_.with([](Slot& s) {
    core::secure_zero(s.bytes.data(), s.bytes.size());
    s.held = false;
    s.clear_when_stored = false;
  });
}

void SessionKeys::clear_when_stored() {
  // With no key held this stores false, so a key set later does not inherit a waiting clearing.
  slot_.with([](Slot& s) { s.clear_when_stored = s.held; });
}

bool SessionKeys::clear_pending() const {
  return slot_.with([](const Slot& s) { return s.held && s.clear_when_stored; });
}

// Test and wipe share one guard call: a key set just before has already dropped the flag and is
// kept.
bool SessionKeys::clear_if_pending() {
  return slot_.with([](Slot& s) {
    if (!s.held || !s.clear_when_stored) return false;
    core::secure_zero(s.bytes.data(), s.bytes.size());
    s.held = false;
    s.clear_when_stored = false;
    return true;
  });
}

std::optional<core::SecretKey> SessionKeys::copy() const {
  return slot_.with([](const Slot& s) -> std::optional<core::SecretKey> {
    if (!s.held) return std::nullopt;
    return core::SecretKey(s.bytes);
  });
}

void ShutdownSignal::install(OneShotSender sender) {
  sender_.with([&](std::optional<OneShotSender>& slot) { slot = std::move(sender); });
}

OneShotReceiver SerialRuns::request(asio::any_io_executor ex, Job job) {
  auto [sender, receiver] = make_oneshot(ex);
  const bool start = queue_.with([&](Queue& q) {
    q.waiting.push_back(std::move(sender));
    q.next = std::move(job);
    // The exchange yields the old flag, so only a request that finds the queue idle starts a
    // drive. If B and C arrive during A's run, both wait and C's job replaces B's; one further run
    // of C's job then fires both.
    return !std::exchange(q.running, true);
  });
  if (start) asio::co_spawn(ex, drive(nullptr), asio::detached);
  return std::move(receiver);
}

awaitable<void> SerialRuns::drive(Job job) {
  for (;;) {
    std::vector<OneShotSender> served;
    queue_.with([&](Queue& q) {
      // Senders are taken before the job starts, so a request made during the run lands in the
      // emptied list and waits for the next one.
      served.swap(q.waiting);
      if (served.empty()) {
        // Cleared under the same guard that saw the list empty; otherwise a request could queue
        // while this loop is ending and never be served.
        q.running = false;
        q.next = nullptr;
      } else {
        // Taken, not copied: a job left in the queue holds the node's state,
        // and a run cut off at shutdown would keep it alive for good.
        job = std::exchange(q.next, nullptr);
      }
    });
    if (served.empty()) co_return;
    co_await job();
    for (auto& s : served) s.fire();
  }
}

bool ShutdownSignal::fire() {
  auto sender = sender_.with([](std::optional<OneShotSender>& slot) {
    std::optional<OneShotSender> taken;
    // Swapping empties the slot, whereas moving from the optional would leave it engaged and a
    // second fire() would not return false.
    taken.swap(slot);
    return taken;
  });
  if (!sender) return false;
  sender->fire();
  return true;
}

void PeerDirectory::restore(std::vector<std::string> live,
                            std::map<std::string, std::string> addr_by_id) {
  book_.write([&](Book& b) {
    b.live = std::move(live);
    // The book's map has another comparator type, so the entries are moved across one by one.
    b.addr_by_id = {std::make_move_iterator(addr_by_id.begin()),
                    std::make_move_iterator(addr_by_id.end())};
  });
}

std::vector<std::string> PeerDirectory::list() const {
  return book_.read([](const Book& b) { return b.live; });
}

size_t PeerDirectory::count() const {
  return book_.read([](const Book& b) { return b.live.size(); });
}

std::optional<std::string> PeerDirectory::addr_of(std::string_view peer_id) const {
  return book_.read([&](const Book& b) -> std::optional<std::string> {
    auto it = b.addr_by_id.find(peer_id);
    if (it == b.addr_by_id.end()) return std::nullopt;
    return it->second;
  });
}

bool PeerDirectory::contains(std::string_view addr) const {
  return book_.read([&](const Book& b) {
    return std::find(b.live.begin(), b.live.end(), addr) != b.live.end();
  });
}

PeerDirectory::AddOutcome PeerDirectory::add(const std::string& addr, size_t cap, size_t host_cap) {
  const std::string_view host = std::string_view(addr).substr(0, std::min(addr.rfind(':'), addr.size()));
  return book_.write([&](Book& b) {
    // Checked before both caps, so a listed address reports AlreadyListed even when the list is
    // full.
    if (std::find(b.live.begin(), b.live.end(), addr) != b.live.end()) return AddOutcome::AlreadyListed;
    if (b.live.size() >= cap) return AddOutcome::Full;
    const auto on_host = std::count_if(b.live.begin(), b.live.end(),
                                       [&](const std::string& e) { return core::address_host_is(e, host); });
    if (static_cast<size_t>(on_host) >= host_cap) return AddOutcome::HostFull;
    b.live.push_back(addr);
    return AddOutcome::Added;
  });
}

size_t PeerDirectory::remove(std::string_view addr) {
  return book_.write([&](Book& b) {
    // Second addresses go too but stay out of the returned count.
    std::erase_if(b.second, [&](const std::string& e) { return e == addr; });
    return static_cast<size_t>(std::erase_if(b.live, [&](const std::string& e) { return e == addr; }));
  });
}

void PeerDirectory::add_second_address(const std::string& addr, size_t cap) {
  book_.write([&](Book& b) {
    if (b.second.size() >= cap || std::find(b.second.begin(), b.second.end(), addr) != b.second.end()) return;
    b.second.push_back(addr);
  });
}

std::vector<std::string> PeerDirectory::senders() const {
  return book_.read([](const Book& b) {
    std::vector<std::string> all = b.live;
    all.insert(all.end(), b.second.begin(), b.second.end());
    return all;
  });
}

void PeerDirectory::remember_addr(std::string_view peer_id, std::string addr) {
  book_.write([&](Book& b) { b.addr_by_id.insert_or_assign(std::string(peer_id), std::move(addr)); });
}

}  // namespace morvane::daemon
