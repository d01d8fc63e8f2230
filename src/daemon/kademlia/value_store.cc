/*
 * Keeps values by key with an expiry and refuses puts from other nodes that would break the
 * limits. The entries, their byte total and the count per origin must stay in step: put adds to
 * them, and erase takes away for both replacement and expiry. ValueStore runs the same operations
 * inside its guard, and run_value_sweep frees entries that get already hides.
 */
#include "daemon/kademlia/value_store.h"


namespace morvane::daemon::kademlia {
namespace {

using TimePoint = std::chrono::steady_clock::time_point;

// now + ttl, saturating: a huge ttl means "until the process ends".
TimePoint expiry_after(TimePoint now, uint64_t ttl_secs) {
  // The ttl is compared with the seconds left on the clock before anything is added, since now +
  // ttl could overflow.
  const auto room = std::chrono::duration_cast<std::chrono::seconds>(TimePoint::max() - now);
  if (ttl_secs >= static_cast<uint64_t>(room.count())) return TimePoint::max();
  return now + std::chrono::seconds(static_cast<int64_t>(ttl_secs));
}

}  // namespace

std::optional<core::Bytes> DhtStore::get(std::string_view key) const {
  auto it = entries_.find(std::string(key));
  if (it == entries_.end() || !(now_() < it->second.expiry)) return std::nullopt;
  return it->second.value;
}

void DhtStore::erase(std::unordered_map<std::string, Entry>::iterator it) {
  bytes_ -= it->first.size() + it->second.value.size();
  if (!it->second.origin.empty()) {
    // An origin whose count reaches zero is dropped, so the map holds only addresses with entries.
    auto o = per_origin_.find(it->second.origin);
    if (o != per_origin_.end() && --o->second == 0) per_origin_.erase(o);
  }
  entries_.erase(it);
}

// Own values skip the checks but still count in entries_ and bytes_, leaving less room for others.
core::Result<core::Done> DhtStore::put(std::string_view key, core::Bytes value, uint64_t ttl_secs,
                                       std::string_view origin) {
  const TimePoint now = now_();
  auto it = entries_.find(std::string(key));
  if (!origin.empty()) {
    // What the store would hold without the entry being replaced.
    auto fits = [&] {
      const bool replacing = it != entries_.end();
      const size_t old_bytes = replacing ? key.size() + it->second.value.size() : 0;
      const size_t entries = entries_.size() - (replacing ? 1 : 0);
      if (entries + 1 > limits_.max_entries) return core::failure<core::Done>(std::string(kValueStoreFull));
      if (bytes_ - old_bytes + key.size() + value.size() > limits_.max_bytes)
        return core::failure<core::Done>(std::string(kValueStoreFull));
      // Replacing an entry of the same origin leaves its count unchanged, so with 256 of 256 held
      // a new key is refused but an old one is not.
      const bool same_origin = replacing && it->second.origin == origin;
      auto o = per_origin_.find(std::string(origin));
      const size_t held = o == per_origin_.end() ? 0 : o->second;
      if (!same_origin && held + 1 > limits_.per_address_entries)
        return core::failure<core::Done>(std::string(kValueStoreShareFull));
      return core::done();
    };
    if (!fits().ok()) {
      expire();
      // expire may have removed this very entry, which would leave the old iterator dangling.
      it = entries_.find(std::string(key));
      if (auto fitting = fits(); !fitting.ok()) return fitting;
    }
  }
  // emplace does not overwrite an existing key, so the old entry must go first.
  if (it != entries_.end()) erase(it);
  bytes_ += key.size() + value.size();
  if (!origin.empty()) ++per_origin_[std::string(origin)];
  entries_.emplace(std::string(key),
                   Entry{std::move(value), expiry_after(now, ttl_secs), std::string(origin)});
  return core::done();
}

size_t DhtStore::expire() {
  const TimePoint now = now_();
  size_t removed = 0;
  for (auto it = entries_.begin(); it != entries_.end();) {
    // Erasing invalidates the erased iterator, so the successor is taken beforehand.
    auto next = std::next(it);
    if (it->second.expiry <= now) {
      erase(it);
      ++removed;
    }
    it = next;
  }
  return removed;
}

std::optional<core::Bytes> ValueStore::get(std::string_view key) const {
  return store_.with([&](DhtStore& s) { return s.get(key); });
}

core::Result<core::Done> ValueStore::store(std::string_view key, core::Bytes value, uint64_t ttl_secs,
                                           std::string_view origin) {
  return store_.with([&](DhtStore& s) { return s.put(key, std::move(value), ttl_secs, origin); });
}


size_t ValueStore::expire() {
  return store_.with([](DhtStore& s) { return s.expire(); });
}

size_t ValueStore::size() const {
  return store_.with([](DhtStore& s) { return s.size(); });
}

// Deadlines advance from the first one, not from the end of a pass, so slow passes do not shift
// the schedule. The clock given here only times the passes; the store's own clock decides what has
// expired.
awaitable<void> run_value_sweep(ValueStore& store, Clock& clock, std::chrono::steady_clock::duration every) {
  auto timer = clock.timer(co_await asio::this_coro::executor);
  auto next = clock.now();
  for (;;) {
    timer->expires_at(next);
    co_await timer->wait();
    store.expire();
    next += every;
  }
}

}  // namespace morvane::daemon::kademlia
