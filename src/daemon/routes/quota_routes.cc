#include "daemon/routes/quota_routes.h"

#include <sys/statvfs.h>

#include <fmt/format.h>

#include <map>
#include <optional>
#include <set>

#include "core/db/manifest.h"
#include "core/result.h"
#include "core/db/quota_db.h"
#include "core/toml_text.h"
#include "daemon/api/extract.h"
#include "daemon/api/validation.h"
#include "daemon/logging/logging.h"
#include "daemon/node/app_state.h"
#include "daemon/node/fs_util.h"

namespace morvane::daemon {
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

}  // namespace

uint64_t bytes_to_gib_ceil(uint64_t bytes) { return bytes / kGiB + (bytes % kGiB != 0 ? 1 : 0); }

std::string rewrite_contributed_gb(std::string_view text, uint64_t gb) {
  return core::replace_toml_key_lines(text, "contributed_gb", fmt::format("contributed_gb = {}", gb));
}

awaitable<api::Response> handle_resize_quota(AppState& state, const core::api::ResizeQuotaRequest& body) {
  const uint64_t quota = body.bytes;
  auto log = logger(kTargetApi);

  // 1. Measure: the stored files, the owner's local shards, the hosted ones.
  auto measure = [store = state.shard_store()]() mutable {
    Stored s;
    const auto dir = store.layout().chunks_dir();
    for (auto& [name, size] : store.list_stored_files(dir)) s.files[name] = size;
    s.disk = disk_size(dir);
    return s;
  };
  Stored stored = co_await run_on(state.blocking(), std::move(measure));
  auto read_local = [](core::Manifest& m) { return m.list_local_fragment_ids(); };
  std::set<std::string> local;
  try {
    auto reading = state.databases().with_manifest(std::move(read_local));
    auto ids = co_await std::move(reading);
    local.insert(ids.begin(), ids.end());
  } catch (const std::exception& e) {
    throw api::manifest_error_to_internal(e);
  }
  auto read_hosted = [](core::QuotaDb& q) { return q.list_all_hosted_shards(); };
  std::set<std::string> hosted;
  try {
    auto reading = state.databases().with_quota(std::move(read_hosted));
    auto ids = co_await std::move(reading);
    hosted.insert(ids.begin(), ids.end());
  } catch (const std::exception& e) {
    throw api::quota_error_to_internal(e);
  }

  uint64_t own_bytes = 0;
  uint64_t total = 0;
  std::vector<std::pair<std::string, uint64_t>> candidates;
  for (const auto& [name, size] : stored.files) {
    total += size;
    if (local.contains(name)) {
      own_bytes += size;
    } else if (hosted.contains(name)) {
      candidates.emplace_back(name, size);
    }
  }

  // 2. Refusals: below the owner's own shards, or more than the disk holds.
  if (quota < own_bytes) {
    throw api::ApiFailure(
        422, fmt::format("Taille demandée ({:.2f} GB) inférieure à l'espace occupé par vos propres fichiers "
                         "({:.2f} GB). Supprimez des fichiers avant de réduire le quota.",
                         as_gb(quota), as_gb(own_bytes)));
  }
  if (stored.disk && quota > *stored.disk) {
    throw api::ApiFailure(422, fmt::format("Taille demandée ({:.2f} GB) supérieure à la taille du disque ({:.2f} GB).",
                                           as_gb(quota), as_gb(*stored.disk)));
  }

  // 3. Evict shards hosted for other nodes until the store fits. The owner's
  // own shards, here and at peers, stay: they take none of the offered space.
  uint64_t evicted = 0;
  if (total > quota) {
    auto evict = [store = state.shard_store(), candidates = std::move(candidates), excess = total - quota,
                  log]() mutable {
      uint64_t freed = 0;
      for (const auto& [name, size] : candidates) {
        if (excess == 0) break;
        try {
          store.delete_shard(name);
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
    evicted = co_await run_on(state.blocking(), std::move(evict));
    state.hosted_space().forget();
  }

  // 4. The quota and the usage as now measured.
  auto measure_used = [store = state.shard_store()]() mutable {
    return store.dir_size(store.layout().chunks_dir());
  };
  const uint64_t used = co_await run_on(state.blocking(), std::move(measure_used));
  auto record = [quota, used](core::QuotaDb& q) -> core::Result<core::Done> {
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
  auto recording = state.databases().with_quota(std::move(record));
  if (auto recorded = co_await std::move(recording); !recorded) {
    throw api::ApiFailure(500, std::move(recorded.failure));
  }

  // 5. The running configuration and config.conf, in whole GiB.
  const uint64_t gb = bytes_to_gib_ceil(quota);
  state.config().update([gb](Config& c) { c.storage.contributed_gb = gb; });
  auto rewrite = [&env = state.env(), path = state.layout().config_path(), gb] {
    auto text = read_config_text(env, path);
    if (!text) return;  // unreadable: left as it is
    try {
      env.replace_file(path, rewrite_contributed_gb(*text, gb), file_mode_or(env, path, 0644));
    } catch (const std::exception&) {
      // ignored: the running configuration has the new value; the file keeps the old one
    }
  };
  co_await run_on(state.blocking(), std::move(rewrite));

  log->info("Quota resized to {} bytes (evicted {}b from peers, removed {} own shards from peers)", quota,
            evicted, 0);
  co_return api::json_response(core::api::ResizeResponse{quota, evicted, 0});
}

}  // namespace morvane::daemon
