// The value store: announcements kept under their peer id until they expire
// (monotonic clock, injectable). In memory only, empty at start-up.
//
// Bounded: at most `max_entries` values and `max_bytes` of keys and values
// in all, and a value from another node counts against its address's share
// (`per_address_entries`), so no single address fills the store. Replacing a
// key's value is always possible within the byte bound; the node's own
// values (empty origin) are exempt from the bounds. Expired entries are
// purged before a put is refused.
//
// DhtStore is the plain store (the caller holds the lock); ValueStore is the
// service in AppState that keeps it behind a mutex.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/bytes.h"
#include "core/result.h"
#include "daemon/runtime/runtime.h"

namespace morvane::daemon::kademlia {

using MonoClock = std::function<std::chrono::steady_clock::time_point()>;

struct DhtLimits {
  size_t max_entries = 8192;
  size_t max_bytes = 16u << 20;
  size_t per_address_entries = 256;
};

// Refusal texts of a put over the bounds.
inline constexpr std::string_view kValueStoreFull = "Value store full";
inline constexpr std::string_view kValueStoreShareFull = "Value store share of this address full";

class DhtStore {
 public:
  explicit DhtStore(DhtLimits limits = {}, MonoClock now = &std::chrono::steady_clock::now)
      : limits_(limits), now_(std::move(now)) {}

  // The value when present and not yet expired (an entry whose expiry has
  // come reads as absent even before the sweep removes it).
  std::optional<core::Bytes> get(std::string_view key) const;
  // Stores the value until now + ttl_secs, replacing an earlier one. `origin`
  // is the sending node's IP address, empty for the node's own values.
  // Done, or the refusal text.
  core::Result<core::Done> put(std::string_view key, core::Bytes value, uint64_t ttl_secs,
                                 std::string_view origin = {});
  // Removes every entry whose expiry is at or before now; returns how many.
  size_t expire();

  size_t size() const { return entries_.size(); }
  size_t bytes() const { return bytes_; }

 private:
  struct Entry {
    core::Bytes value;
    std::chrono::steady_clock::time_point expiry;
    std::string origin;
  };
  void erase(std::unordered_map<std::string, Entry>::iterator it);

  DhtLimits limits_;
  MonoClock now_;
  std::unordered_map<std::string, Entry> entries_;
  std::unordered_map<std::string, size_t> per_origin_;
  size_t bytes_ = 0;
};

// The store's operations under their usual names.
inline std::optional<core::Bytes> get_dht_value(const DhtStore& store, std::string_view key) {
  return store.get(key);
}
inline core::Result<core::Done> put_dht_value(DhtStore& store, std::string_view key, core::Bytes value,
                                              uint64_t ttl_secs, std::string_view origin = {}) {
  return store.put(key, std::move(value), ttl_secs, origin);
}

class ValueStore {
 public:
  explicit ValueStore(DhtLimits limits = {}, MonoClock now = &std::chrono::steady_clock::now)
      : store_(DhtStore(limits, std::move(now))) {}

  std::optional<core::Bytes> get(std::string_view key) const;
  // DhtStore::put under the guard: done, or the refusal text.
  core::Result<core::Done> store(std::string_view key, core::Bytes value, uint64_t ttl_secs,
                                 std::string_view origin = {});
  size_t expire();
  size_t size() const;

 private:
  mutable Guarded<DhtStore> store_;
};

// The expiry sweep: a pass at once, then one every `every`, for as long as
// the runtime runs.
// The caller keeps the store alive.
awaitable<void> run_value_sweep(ValueStore& store, Clock& clock, std::chrono::steady_clock::duration every);

}  // namespace morvane::daemon::kademlia
