#include "daemon/p2p/circuits.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <mutex>

namespace morvane::daemon::p2p {

void RelaySlot::release() {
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
  explicit HandoverChannel(const asio::any_io_executor& ex) : strand(asio::make_strand(ex)), timer(strand) {}

  void wake(const std::shared_ptr<HandoverChannel>& self) {
    asio::post(strand, [self] { self->timer.cancel(); });
  }

  std::mutex m;
  std::optional<Handover> value;
  bool sender_gone = false;
  bool receiver_gone = false;
  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer timer;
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
  auto wait_on_strand = [](std::shared_ptr<HandoverChannel> ch,
                           Deadline deadline) -> awaitable<std::optional<Handover>> {
    for (;;) {
      {
        std::lock_guard g(ch->m);
        std::optional<Handover> v;
        v.swap(ch->value);
        if (v || ch->sender_gone) co_return v;
        if (std::chrono::steady_clock::now() >= deadline) {
          ch->receiver_gone = true;  // from now on a hand-over goes back to its sender
          co_return std::nullopt;
        }
      }
      ch->timer.expires_at(deadline);
      co_await ch->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  };
  co_return co_await asio::co_spawn(
      channel_->strand, wait_on_strand(channel_, std::chrono::steady_clock::now() + wait),
      asio::use_awaitable);
}

Circuits::Circuits() : relay_active_(std::make_shared<std::atomic<size_t>>(0)) {}

std::optional<RelaySlot> Circuits::take_relay_slot(size_t limit) {
  const size_t before = relay_active_->fetch_add(1);
  RelaySlot slot(relay_active_);
  if (before >= limit) return std::nullopt;  // the slot's drop takes the 1 back
  return slot;
}

size_t Circuits::relay_active() const { return relay_active_->load(); }

std::optional<Registration> Circuits::add(const std::string& peer_id, std::string addr, size_t limit,
                                          const asio::any_io_executor& ex) {
  auto channel = std::make_shared<HandoverChannel>(ex);
  // A replaced entry is dropped after the lock is released.
  std::optional<CircuitEntry> replaced;
  auto generation = registry_.with([&](Registry& r) -> std::optional<uint64_t> {
    if (r.entries.size() >= limit) return std::nullopt;
    const uint64_t gen = r.next_generation++;
    CircuitEntry entry{std::move(addr), gen, HandoverSender(channel)};
    auto it = r.entries.find(peer_id);
    if (it != r.entries.end()) {
      replaced.emplace(std::move(it->second));
      it->second = std::move(entry);
    } else {
      r.entries.emplace(peer_id, std::move(entry));
    }
    return gen;
  });
  if (!generation) return std::nullopt;
  return Registration{*generation, HandoverReceiver(std::move(channel))};
}

std::optional<CircuitEntry> Circuits::take(const std::string& peer_id) {
  return registry_.with([&](Registry& r) -> std::optional<CircuitEntry> {
    auto it = r.entries.find(peer_id);
    if (it == r.entries.end()) return std::nullopt;
    CircuitEntry e = std::move(it->second);
    r.entries.erase(it);
    return e;
  });
}

void Circuits::put_back(const std::string& peer_id, CircuitEntry entry) {
  std::optional<CircuitEntry> stale;
  registry_.with([&](Registry& r) {
    if (!r.entries.contains(peer_id)) {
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
    if (it == r.entries.end() || it->second.generation != generation) return;
    removed.emplace(std::move(it->second));
    r.entries.erase(it);
  });
  return removed.has_value();
}

size_t Circuits::registered() const {
  return registry_.with([](const Registry& r) { return r.entries.size(); });
}

bool Circuits::is_registered(const std::string& peer_id) const {
  return registry_.with([&](const Registry& r) { return r.entries.contains(peer_id); });
}

}  // namespace morvane::daemon::p2p
