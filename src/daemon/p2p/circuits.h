// The relay side's shared state: the count of relayed and circuit-bridged
// connections this node carries, and the registry of circuits that nodes
// which cannot be reached directly have parked here.
//
// Relay slots are held as values: a slot gives its count back when it is
// dropped, so the count returns to its earlier value on every road out of a
// relay or circuit (refusal, failed connect or write, failed hand-over, end
// of a bridge) without each road having to remember it.
//
// A registration is keyed by the peer id it names. Each one gets a
// generation number, so a registration that ends removes its own entry only
// and never a newer registration of the same id that replaced it.
//
// Peer ids prove nothing, so the registry is first come, first served by
// remote IP: an id registered from one IP cannot be taken over from another
// while its registration lives, nor for a short hold after it ended (the
// gap before the node registers again). One IP holds only a few
// registrations, so a single machine cannot fill the registry.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "daemon/p2p/transport.h"

namespace morvane::daemon::p2p {

// One counted relayed or circuit-bridged connection.
class RelaySlot {
 public:
  RelaySlot() = default;
  RelaySlot(RelaySlot&& o) noexcept : counter_(std::move(o.counter_)) {}
  RelaySlot& operator=(RelaySlot&& o) noexcept {
    if (this != &o) {
      release();
      counter_ = std::move(o.counter_);
    }
    return *this;
  }
  RelaySlot(const RelaySlot&) = delete;
  RelaySlot& operator=(const RelaySlot&) = delete;
  ~RelaySlot() { release(); }

  bool held() const { return counter_ != nullptr; }
  void release();

 private:
  friend class Circuits;
  explicit RelaySlot(std::shared_ptr<std::atomic<size_t>> counter) : counter_(std::move(counter)) {}
  std::shared_ptr<std::atomic<size_t>> counter_;
};

// What a circuit requester's task hands to the task holding the registered
// connection: the requester's connection, its peer id, and the relay slot
// counted for the bridge to come.
struct Handover {
  StreamPtr stream;
  std::string from_peer_id;
  RelaySlot slot;
};

struct HandoverChannel;

// The sending end of a registration's one-shot hand-over. Dropping it
// unsent tells the waiting side that no hand-over will come.
class HandoverSender {
 public:
  explicit HandoverSender(std::shared_ptr<HandoverChannel> channel);
  HandoverSender(HandoverSender&&) noexcept = default;
  HandoverSender& operator=(HandoverSender&& o) noexcept;
  HandoverSender(const HandoverSender&) = delete;
  HandoverSender& operator=(const HandoverSender&) = delete;
  ~HandoverSender();

  // Delivers `h`; gives it back when the waiting side is gone.
  std::optional<Handover> send(Handover h);

 private:
  void drop();
  std::shared_ptr<HandoverChannel> channel_;
};

// The receiving end, held by the task of the registered connection.
class HandoverReceiver {
 public:
  explicit HandoverReceiver(std::shared_ptr<HandoverChannel> channel);
  HandoverReceiver(HandoverReceiver&&) noexcept = default;
  HandoverReceiver& operator=(HandoverReceiver&& o) noexcept;
  HandoverReceiver(const HandoverReceiver&) = delete;
  HandoverReceiver& operator=(const HandoverReceiver&) = delete;
  ~HandoverReceiver();

  // The hand-over, or nothing once `wait` passed or the sender was dropped.
  awaitable<std::optional<Handover>> receive(Duration wait);

 private:
  void drop();
  std::shared_ptr<HandoverChannel> channel_;
};

// Who registers: the connection's address and IP text, and whether this
// relay lists that IP as a peer.
struct Registrant {
  std::string addr;
  std::string ip;
  bool listed = false;
};

// Registrations one remote IP may hold at once.
inline constexpr size_t kRegistrationsPerAddress = 2;
// Ended registrations whose hold is remembered at most (the oldest go first).
inline constexpr size_t kMaxHeldIds = 1024;

// A parked circuit: the registering connection's address and the way to
// hand it a requester.
struct CircuitEntry {
  std::string addr;
  uint64_t generation = 0;
  HandoverSender sender;
  std::string ip;
  bool listed = false;
};

// A registration as its own task holds it.
struct Registration {
  uint64_t generation = 0;
  HandoverReceiver receiver;
};

// The answer to a registration: the registration, or why there is none.
struct RegisterOutcome {
  enum class Refusal { None, AtCapacity, IdHeldElsewhere, AddressShareFull };
  std::optional<Registration> registration;
  Refusal refusal = Refusal::None;
  // The peer id of an unlisted registration that gave way to this listed one.
  std::optional<std::string> displaced;
};

class Circuits {
 public:
  // `clock`: the node's, which holds and hand-over waits are measured on.
  explicit Circuits(Clock& clock);

  // ---- relay slots ----
  // Counts one more connection unless `limit` were already counted (the test
  // uses the count before the addition, so two requests cannot both take the
  // last slot).
  std::optional<RelaySlot> take_relay_slot(size_t limit);
  size_t relay_active() const;

  // ---- the registry ----
  // Parks a registration under `peer_id`, replacing (and so closing) an entry
  // of that id from the same IP. Refused when the id is registered from
  // another IP, or was within `hold` of now; when the IP holds
  // kRegistrationsPerAddress others; and when `limit` entries or more are
  // held (an entry of the same id counts), unless the registrant is listed
  // and an unlisted entry can give way (the newest one does). `ex` runs the
  // hand-over's wait.
  RegisterOutcome add(const std::string& peer_id, Registrant who, size_t limit, Duration hold,
                      const asio::any_io_executor& ex);
  // Takes the entry of `peer_id` out, for a hand-over. The id stays held
  // for the entry's IP from now on, as after `remove`.
  std::optional<CircuitEntry> take(const std::string& peer_id);
  // Puts a taken entry back, unless a newer registration has taken its place
  // meanwhile (the taken one is then dropped).
  void put_back(const std::string& peer_id, CircuitEntry entry);
  // Removes the entry of `peer_id` when it is still the one of `generation`;
  // the id stays held for the entry's IP from now on.
  bool remove(const std::string& peer_id, uint64_t generation);

  size_t registered() const;
  bool is_registered(const std::string& peer_id) const;

 private:
  // An ended registration's id and the IP it was held for.
  struct Held {
    std::string ip;
    Clock::TimePoint since;
  };
  struct Registry {
    std::map<std::string, CircuitEntry> entries;
    std::map<std::string, Held> held;
    uint64_t next_generation = 1;

    void hold(const std::string& peer_id, const std::string& ip, Clock::TimePoint now);
  };
  Clock& clock_;
  std::shared_ptr<std::atomic<size_t>> relay_active_;
  mutable Guarded<Registry> registry_;
};

}  // namespace morvane::daemon::p2p
