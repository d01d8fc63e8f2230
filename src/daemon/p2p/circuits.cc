/*
 * Caps relayed connections with a shared atomic count and keeps a registry of parked circuits,
 * where a requester can reach a waiting registration. add() makes a one-shot channel, stores its
 * sending end in the registry entry and returns the receiving end, on which the registration's
 * task calls receive(). A requester calls take(), then sends through the entry, puts it back, or
 * drops it, which ends the wait empty-handed. Registry state changes inside registry_.with(), and
 * channel state under the channel's own mutex.
 */
#include "daemon/p2p/circuits.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <mutex>

namespace morvane::daemon::p2p {

void RelaySlot::release() {
  // The pointer doubles as the "held" flag: a moved-from or already released slot has none, so
  // releasing twice subtracts once.
  if (counter_) {
    counter_->fetch_sub(1);
    counter_.reset();
  }
}

// The hand-over itself waits in `value` under the mutex; a timer on the
// channel's strand wakes the receiver. The receiver checks the state and
// starts its wait in one step on the strand, and a sender's wake-up runs on
// the same strand after the state changed, so no wake-up is lost. Whether a
// late hand-over is taken or given back is settled under the mutex.
struct HandoverChannel {
  HandoverChannel(Clock& clock, const asio::any_io_executor& ex)
      : clock(clock), strand(asio::make_strand(ex)), timer(clock.timer(strand)) {}

  void wake(const std::shared_ptr<HandoverChannel>& self) {
    // The posted task owns a share of the channel, because the sender lets go of its own right
    // after calling this.
    asio::post(strand, [self] { self->timer->cancel(); });
  }

  Clock& clock;
  std::mutex m;
  std::optional<Handover> value;
  bool sender_gone = false;
  bool receiver_gone = false;
  asio::strand<asio::any_io_executor> strand;
  std::unique_ptr<Timer> timer;
};

HandoverSender::HandoverSender(std::shared_ptr<HandoverChannel> channel) : channel_(std::move(channel)) {}

HandoverSender& HandoverSender::operator=(HandoverSender&& o) noexcept {
  if (this != &o) {
    drop();
    channel_ = std::move(o.channel_);
  }
  return *this;
}

HandoverSender::~HandoverSender() { drop(); }

void HandoverSender::drop() {
  if (!channel_) return;
  {
    std::lock_guard g(channel_->m);
    channel_->sender_gone = true;
  }
  channel_->wake(channel_);
  channel_.reset();
}

std::optional<Handover> HandoverSender::send(Handover h) {
  if (!channel_) return h;
  {
    std::lock_guard g(channel_->m);
    // A refused send leaves channel_ set, so dropping the sender later still marks it gone.
    if (channel_->receiver_gone || channel_->value) return h;
    channel_->value.emplace(std::move(h));
    channel_->sender_gone = true;  // one value only
  }
  channel_->wake(channel_);
  channel_.reset();
  return std::nullopt;
}

HandoverReceiver::HandoverReceiver(std::shared_ptr<HandoverChannel> channel) : channel_(std::move(channel)) {}

HandoverReceiver& HandoverReceiver::operator=(HandoverReceiver&& o) noexcept {
  if (this != &o) {
    drop();
    channel_ = std::move(o.channel_);
  }
  return *this;
}

HandoverReceiver::~HandoverReceiver() { drop(); }

void HandoverReceiver::drop() {
  if (!channel_) return;
  // Swapped out under the mutex but closed after it; the relay slot inside is given back when this
  // local dies.
  std::optional<Handover> unclaimed;
  {
    std::lock_guard g(channel_->m);
    channel_->receiver_gone = true;
    unclaimed.swap(channel_->value);
  }
  if (unclaimed) unclaimed->stream->close();  // nobody will bridge it
  channel_.reset();
}

awaitable<std::optional<Handover>> HandoverReceiver::receive(Duration wait) {
  // The channel comes in as a parameter, so the coroutine's frame keeps it alive by itself.
  auto wait_on_strand = [](std::shared_ptr<HandoverChannel> ch,
                           Deadline deadline) -> awaitable<std::optional<Handover>> {
    for (;;) {
      {
        std::lock_guard g(ch->m);
        std::optional<Handover> v;
        v.swap(ch->value);
        // The value is tested before sender_gone, since a successful send sets both. It is also
        // tested before the deadline, so a hand-over that is already there wins over a timeout.
        if (v || ch->sender_gone) co_return v;
        if (ch->clock.now() >= deadline) {
          ch->receiver_gone = true;  // from now on a hand-over goes back to its sender
          co_return std::nullopt;
        }
      }
      // The deadline is absolute, so an early wake does not lengthen the wait. The mutex was
      // released above and is not held across the suspension.
      ch->timer->expires_at(deadline);
      try {
        co_await ch->timer->wait();
      } catch (const boost::system::system_error&) {
        // woken (or stopped): the state says which
      }
    }
  };
  co_return co_await spawn_and_wait(
      channel_->strand, wait_on_strand(channel_, channel_->clock.now() + wait));
}

Circuits::Circuits(Clock& clock) : clock_(clock), relay_active_(std::make_shared<std::atomic<size_t>>(0)) {}

// With a limit of 2, callers reading 0 and 1 pass; a third reads 2 and is refused, and the count
// goes from 3 back to 2. relay_active() may briefly show that 3.
std::optional<RelaySlot> Circuits::take_relay_slot(size_t limit) {
  const size_t before = relay_active_->fetch_add(1);
  RelaySlot slot(relay_active_);
  if (before >= limit) return std::nullopt;  // the slot's drop takes the 1 back
  return slot;
}

size_t Circuits::relay_active() const { return relay_active_->load(); }

void Circuits::Registry::hold(const std::string& peer_id, const std::string& ip, Clock::TimePoint now) {
  held.insert_or_assign(peer_id, Held{ip, now});
  // An id trimmed here loses its hold early, whatever time it had left.
  while (held.size() > kMaxHeldIds) {
    auto oldest = std::min_element(held.begin(), held.end(), [](const auto& a, const auto& b) {
      return a.second.since < b.second.since;
    });
    held.erase(oldest);
  }
}

RegisterOutcome Circuits::add(const std::string& peer_id, Registrant who, size_t limit, Duration hold,
                              const asio::any_io_executor& ex) {
  using Refusal = RegisterOutcome::Refusal;
  auto channel = std::make_shared<HandoverChannel>(clock_, ex);
  // A replaced or displaced entry is dropped after the lock is released.
  std::optional<CircuitEntry> replaced, displaced;
  RegisterOutcome out;
  auto generation = registry_.with([&](Registry& r) -> std::optional<uint64_t> {
    const auto now = clock_.now();
    // No timer ends holds; they are cleared here, by the `hold` of the current call. With 90 s,
    // one aged exactly 90 s is gone.
    std::erase_if(r.held, [&](const auto& h) { return now - h.second.since >= hold; });
    auto it = r.entries.find(peer_id);
    if (it != r.entries.end() ? it->second.ip != who.ip
                              : r.held.contains(peer_id) && r.held.at(peer_id).ip != who.ip) {
      out.refusal = Refusal::IdHeldElsewhere;
      return std::nullopt;
    }
    // The id's own entry is left out so that a renewal passes: an IP holding a and b counts 1 when
    // renewing a, but 2 for a third id, which is refused.
    const auto others_from_ip = std::count_if(r.entries.begin(), r.entries.end(), [&](const auto& e) {
      return e.first != peer_id && e.second.ip == who.ip;
    });
    if (static_cast<size_t>(others_from_ip) >= kRegistrationsPerAddress) {
      out.refusal = Refusal::AddressShareFull;
      return std::nullopt;
    }
    if (r.entries.size() >= limit) {
      // A listed peer's registration may take the place of the newest
      // unlisted one (or replace its own entry without growing the registry).
      bool room = false;
      // Equality matters: with 3 entries and a limit now of 2, swapping one would still leave 3,
      // so even a listed peer is refused.
      if (who.listed && r.entries.size() == limit) {
        if (it != r.entries.end()) {
          room = true;
        } else {
          auto newest = r.entries.end();
          for (auto e = r.entries.begin(); e != r.entries.end(); ++e) {
            if (!e->second.listed &&
                (newest == r.entries.end() || e->second.generation > newest->second.generation)) {
              newest = e;
            }
          }
          if (newest != r.entries.end()) {
            out.displaced = newest->first;
            // The id and IP are read before the entry is moved from and erased.
            r.hold(newest->first, newest->second.ip, now);
            displaced.emplace(std::move(newest->second));
            r.entries.erase(newest);
            room = true;
          }
        }
      }
      if (!room) {
        out.refusal = Refusal::AtCapacity;
        return std::nullopt;
      }
    }
    // Drawn only after the checks have passed. A renewal gets a new number too, so it counts as
    // newest when an entry must give way.
    const uint64_t gen = r.next_generation++;
    CircuitEntry entry{std::move(who.addr), gen, HandoverSender(channel), std::move(who.ip), who.listed};
    if (it != r.entries.end()) {
      // Moving the old entry out first empties its sender, so the assignment below has nothing to
      // drop, and the old receiver is woken when `replaced` dies.
      replaced.emplace(std::move(it->second));
      it->second = std::move(entry);
    } else {
      r.entries.emplace(peer_id, std::move(entry));
    }
    r.held.erase(peer_id);
    return gen;
  });
  if (generation) out.registration = Registration{*generation, HandoverReceiver(std::move(channel))};
  return out;
}

std::optional<CircuitEntry> Circuits::take(const std::string& peer_id) {
  return registry_.with([&](Registry& r) -> std::optional<CircuitEntry> {
    auto it = r.entries.find(peer_id);
    if (it == r.entries.end()) return std::nullopt;
    CircuitEntry e = std::move(it->second);
    r.entries.erase(it);
    // Uses e.ip because the map's entry has been moved from and erased.
    r.hold(peer_id, e.ip, clock_.now());
    return e;
  });
}

// The entry keeps its generation, so its task can still remove it. No limit is checked: if another
// id filled the gap meanwhile, the registry ends up one larger.
void Circuits::put_back(const std::string& peer_id, CircuitEntry entry) {
  std::optional<CircuitEntry> stale;
  registry_.with([&](Registry& r) {
    if (!r.entries.contains(peer_id)) {
      r.held.erase(peer_id);
      r.entries.emplace(peer_id, std::move(entry));
    } else {
      stale.emplace(std::move(entry));
    }
  });
}

bool Circuits::remove(const std::string& peer_id, uint64_t generation) {
  std::optional<CircuitEntry> removed;
  registry_.with([&](Registry& r) {
    auto it = r.entries.find(peer_id);
    // If generation 1 was replaced by 2, remove(id, 1) changes nothing and returns false, as it
    // does while the entry is taken out.
    if (it == r.entries.end() || it->second.generation != generation) return;
    r.hold(peer_id, it->second.ip, clock_.now());
    removed.emplace(std::move(it->second));
    r.entries.erase(it);
  });
  return removed.has_value();
}

size_t Circuits::registered() const {
  // Entries taken out for a hand-over and ids merely on hold are not counted.
  return registry_.with([](const Registry& r) { return r.entries.size(); });
}

bool Circuits::is_registered(const std::string& peer_id) const {
  return registry_.with([&](const Registry& r) { return r.entries.contains(peer_id); });
}

}  // namespace morvane::daemon::p2p
