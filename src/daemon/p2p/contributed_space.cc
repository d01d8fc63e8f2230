#include "daemon/p2p/contributed_space.h"

#include <sys/statvfs.h>

#include <fmt/format.h>

#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "core/api/quota_limits.h"
#include "core/db/manifest.h"
#include "core/db/quota_db.h"
#include "core/toml_text.h"
#include "daemon/logging/logging.h"
#include "daemon/p2p/store_space.h"
#include "core/env/file_reads.h"

namespace morvane::daemon::p2p {
namespace {

constexpr uint64_t kGiB = 1073741824;

double as_gb(uint64_t bytes) { return static_cast<double>(bytes) / static_cast<double>(kGiB); }

// The size of the file system that holds `dir` (or its nearest existing
// parent); nothing when it cannot be measured.
std::optional<uint64_t> disk_size(std::filesystem::path dir) {
  struct statvfs st {};
  for (;;) {
    if (::statvfs(dir.c_str(), &st) == 0) {
      return static_cast<uint64_t>(st.f_blocks) * static_cast<uint64_t>(st.f_frsize);
    }
    if (!dir.has_parent_path() || dir.parent_path() == dir) return std::nullopt;
    dir = dir.parent_path();
  }
}

// What the chunk store holds, by file name (a later name wins, as listed).
struct Stored {
  std::map<std::string, uint64_t> files;
  std::optional<uint64_t> disk;
};

// The store as measured: the shards hosted for others as a peer's store is
// judged (store_space.h), the owner's own shards, and the hosted ones that
// may be evicted: only those recorded for an owner, so a shard of the owner's
// being written before its manifest row is never taken for a peer's.
struct Measure {
  uint64_t hosted = 0;
  uint64_t snapshots = 0;  // of those, peers' snapshots
  uint64_t own_bytes = 0;
  std::optional<uint64_t> disk;
  std::vector<std::pair<std::string, uint64_t>> candidates;
};

core::Result<Resized, ResizeStop> stopped(bool refused, std::string text) {
  return core::failure<Resized, ResizeStop>(ResizeStop{refused, std::move(text)});
}

awaitable<core::Result<Measure, ResizeStop>> measure(SpaceDeps& deps) {
  auto list = [store = deps.store]() mutable {
    Stored s;
    const auto dir = store.layout().chunks_dir();
    for (auto& [name, size] : store.list_stored_files(dir)) s.files[name] = size;
    s.disk = disk_size(dir);
    return s;
  };
  Stored stored = co_await run_on(deps.blocking, std::move(list));
  auto read_local = [](core::Manifest& m) { return m.list_local_fragment_ids(); };
  std::set<std::string> local;
  try {
    auto reading = deps.databases.with_manifest(std::move(read_local));
    auto ids = co_await std::move(reading);
    local.insert(ids.begin(), ids.end());
  } catch (const std::exception& e) {
    co_return core::failure<Measure, ResizeStop>(ResizeStop{false, e.what()});
  }
  auto read_hosted = [](core::QuotaDb& q) { return q.list_all_hosted_shards(); };
  std::set<std::string> hosted;
  try {
    auto reading = deps.databases.with_quota(std::move(read_hosted));
    auto ids = co_await std::move(reading);
    hosted.insert(ids.begin(), ids.end());
  } catch (const std::exception& e) {
    co_return core::failure<Measure, ResizeStop>(ResizeStop{false, e.what()});
  }

  Measure out;
  out.disk = stored.disk;
  for (const auto& [name, size] : stored.files) {
    // Peers' snapshots count as hosted; they are not evicted by a resize.
    if (is_snapshot_file_name(name)) {
      out.hosted += size;
      out.snapshots += size;
    }
    if (!is_shard_file_name(name)) continue;
    if (local.contains(name)) {
      out.own_bytes += size;
      continue;
    }
    out.hosted += size;
    if (hosted.contains(name)) out.candidates.emplace_back(name, size);
  }
  co_return core::success<Measure, ResizeStop>(std::move(out));
}

// Removes hosted shards, in the order given, until `excess` bytes are gone;
// the bytes freed.
awaitable<uint64_t> evict(SpaceDeps& deps, std::vector<std::pair<std::string, uint64_t>> candidates,
                          uint64_t excess) {
  auto job = [store = deps.store, candidates = std::move(candidates), excess,
              log = logger(kTargetApi)]() mutable {
    uint64_t freed = 0;
    for (const auto& [name, size] : candidates) {
      if (excess == 0) break;
      try {
        store.delete_shard(name, core::ShardOwner::Hosted);
      } catch (const std::exception& e) {
        log->warn("Resize: failed to evict peer shard {}: {}", name, e.what());
        continue;
      }
      freed += size;
      excess -= std::min(excess, size);
      log->info("Resize: evicted peer shard ({}b freed)", size);
    }
    return freed;
  };
  const uint64_t freed = co_await run_on(deps.blocking, std::move(job));
  deps.hosted.forget();
  co_return freed;
}

// The quota and the usage as now measured, in quota.db.
awaitable<core::Result<core::Done>> record(SpaceDeps& deps, uint64_t quota) {
  auto measuring = measure_store_space(deps.databases, deps.store, deps.blocking);
  const uint64_t used = (co_await std::move(measuring)).hosted;
  auto job = [quota, used](core::QuotaDb& q) -> core::Result<core::Done> {
    try {
      q.set_contributed_bytes(quota);
    } catch (const std::exception& e) {
      return core::failure<core::Done>(e.what());
    }
    try {
      q.set_used_bytes(used);
    } catch (const std::exception&) {
      // ignored: the usage is measured again by the next upload or collection
    }
    return core::done();
  };
  auto recording = deps.databases.with_quota(std::move(job));
  co_return co_await std::move(recording);
}

// The running configuration and config.conf, in whole GiB.
awaitable<void> configure(SpaceDeps& deps, uint64_t quota) {
  const uint64_t gb = bytes_to_gib_ceil(quota);
  deps.config.update([gb](Config& c) { c.storage.contributed_gb = gb; });
  auto rewrite = [&env = deps.env, path = deps.config_path, gb] {
    auto text = read_config_text(env, path);
    if (!text) return;  // unreadable: left as it is
    try {
      env.replace_file(path, rewrite_contributed_gb(*text, gb), file_mode_or(env, path, 0644));
    } catch (const std::exception&) {
      // ignored: the running configuration has the new value; the file keeps the old one
    }
  };
  co_await run_on(deps.blocking, std::move(rewrite));
}

}  // namespace

uint64_t bytes_to_gib_ceil(uint64_t bytes) { return bytes / kGiB + (bytes % kGiB != 0 ? 1 : 0); }

std::string rewrite_contributed_gb(std::string_view text, uint64_t gb) {
  return core::replace_toml_key_lines(text, "contributed_gb", fmt::format("contributed_gb = {}", gb));
}

awaitable<core::Result<Resized, ResizeStop>> resize_contributed_space(SpaceDeps deps, uint64_t quota) {
  if (quota > core::api::kMaxQuotaBytes) {
    co_return stopped(true, fmt::format("Taille demandée ({} octets) trop grande : le quota est au plus de {} octets.",
                                        quota, core::api::kMaxQuotaBytes));
  }
  auto measuring = measure(deps);
  auto measured = co_await std::move(measuring);
  if (!measured) co_return core::failure_of<Resized>(std::move(measured));
  Measure& m = *measured;

  // Refused: more than the disk holds. The owner's own shards take none of
  // the offered space (status and `quota show` set them apart), so they
  // stand in no resize's way, down to 0.
  if (m.disk && quota > *m.disk) {
    co_return stopped(true, fmt::format("Taille demandée ({:.2f} GB) supérieure à la taille du disque ({:.2f} GB).",
                                        as_gb(quota), as_gb(*m.disk)));
  }

  // Hosted shards go until they fit the new space. The owner's own shards,
  // here and at peers, stay: they take none of the offered space. Peers'
  // snapshots are never evicted, so no shard goes to pay for them: where the
  // shards alone fit, none goes (new stores are then refused until the
  // snapshots fit too).
  uint64_t evicted = 0;
  const uint64_t shards = m.hosted - m.snapshots;
  if (shards > quota) {
    auto evicting = evict(deps, std::move(m.candidates), shards - quota);
    evicted = co_await std::move(evicting);
  }
  auto recording = record(deps, quota);
  if (auto recorded = co_await std::move(recording); !recorded) {
    co_return stopped(false, std::move(recorded.failure));
  }
  auto configuring = configure(deps, quota);
  co_await std::move(configuring);

  logger(kTargetApi)->info("Quota resized to {} bytes (evicted {}b from peers, removed {} own shards from peers)",
                           quota, evicted, 0);
  co_return core::success<Resized, ResizeStop>(Resized{quota, evicted});
}

}  // namespace morvane::daemon::p2p
