#include "daemon/routes/status_routes.h"

#include <sys/statvfs.h>

#include "core/db/manifest.h"
#include "core/db/quota_db.h"
#include "core/store/store_usage.h"
#include "core/keys/identity_file.h"
#include "core/keys/identity_toml.h"
#include "core/mount_table.h"
#include "daemon/api/extract.h"
#include "daemon/config/config.h"
#include "daemon/pipeline/staging.h"
#include "core/env/file_reads.h"
#include "daemon/maintenance/replication.h"
#include "daemon/p2p/store_space.h"
#include "daemon/routes/check_routes.h"
#include "daemon/routes/quota_routes.h"

namespace morvane::daemon {

IdentityValues read_identity_values(std::string_view identity_text) {
  return core::read_identity_toml(identity_text).value_or(IdentityValues{});
}

std::vector<std::filesystem::path> node_write_dirs(const core::env::NodeLayout& layout) {
  return {layout.inbox_dir(), layout.chunks_dir(), layout.manifest_db_path().parent_path(),
          layout.quota_db_path().parent_path()};
}

std::optional<DiskRoom> tightest_disk(const std::vector<std::filesystem::path>& dirs) {
  std::optional<DiskRoom> tightest;
  for (const auto& dir : dirs) {
    // A folder not made yet is on its parent's disk.
    struct statvfs disk {};
    if (::statvfs(dir.c_str(), &disk) != 0 && ::statvfs(dir.parent_path().c_str(), &disk) != 0) continue;
    const DiskRoom room{static_cast<uint64_t>(disk.f_bavail) * disk.f_frsize,
                        static_cast<uint64_t>(disk.f_blocks) * disk.f_frsize};
    if (!tightest || room.free_bytes < tightest->free_bytes) tightest = room;
  }
  return tightest;
}

awaitable<api::Response> handle_status(const routes::Deps& deps) {
  core::api::NodeStatus s;
  s.version = std::string(kDaemonVersion);
  s.peer_id = deps.identity.peer_id;
  s.uptime_secs = deps.uptime_secs();
  // The peers `peers list` shows: the live list may also hold a relay or an
  // address no peer is recorded under.
  auto count_peers = [](core::QuotaDb& q) -> uint64_t {
    try {
      return q.list_peers().size();
    } catch (const std::exception&) {
      return 0;
    }
  };
  auto counting = deps.databases.with_quota(count_peers);
  s.peers_count = co_await std::move(counting);
  s.session_key_loaded = deps.session_keys.copy().has_value();
  s.session_key_until_stored = deps.session_keys.clear_pending();
  // The figures /quota gives; a failing quota database shows zeros.
  auto figuring = contributed_space_figures(deps);
  if (auto figures = co_await std::move(figuring)) {
    s.quota_total = figures->contributed_bytes;
    s.quota_used = figures->used_bytes;
    s.quota_own = figures->own_bytes;
  }
  // How far the manifest has travelled; a manifest that cannot be counted
  // leaves the status without it rather than failing it.
  struct Counted {
    uint64_t files = 0;
    uint64_t change_mark = 0;
  };
  auto count_files = [&s, store = deps.store](core::Manifest& m) mutable -> std::optional<Counted> {
    try {
      const core::PendingRemovals pending =
          m.pending_removals([&store](std::string_view chunk) { return store.holds_local_chunk(chunk); });
      s.pending_removals = pending.copies;
      s.pending_removal_bytes = pending.bytes;
      return Counted{m.count_files(), maintenance::manifest_change_mark(m)};
    } catch (const std::exception&) {
      return std::nullopt;
    }
  };
  std::optional<Counted> counted;
  try {
    auto counting_files = deps.databases.with_manifest(count_files);
    counted = co_await std::move(counting_files);
  } catch (const std::exception&) {
    // no manifest open: nothing to say about its copies
  }
  const auto peers = deps.peers.list();
  if (counted) s.manifest = manifest_reach(deps.sync.replication, peers, counted->change_mark, counted->files);
  for (auto& [peer, reason] : deps.sync.replication.failures(peers)) {
    const bool no_room = reason.starts_with(p2p::kNoSpace);
    s.manifest_misses.push_back({std::move(peer), std::move(reason), no_room});
  }
  for (auto& [peer, mark] : deps.sync.replication.newer_peers(peers))
    s.newer_copies.push_back({std::move(peer), mark.generation, mark.created_at});
  s.p2p_addr = deps.p2p_addr;
  s.api_addr = deps.api_addr;
  s.instance_id = deps.instance_id;
  s.mountpoint = deps.config.read([](const Config& c) { return c.mount.mountpoint; });

  if (const core::StoreUsage* usage = deps.store.usage()) {
    const core::StoreFigures figures = usage->figures();
    s.cache_bytes = figures.cache_bytes;
    s.cache_limit_bytes = usage->cache_limit();
    s.disk_bytes = figures.disk_bytes;
  }

  struct FileFacts {
    IdentityValues identity;
    bool mounted = false;
    pipeline::StagingFigures staging;
    uint64_t database_disk = 0;
    std::optional<uint64_t> disk_free, disk_size;
    bool set_aside = false;
  };
  auto job = [&env = deps.env, mountpoint = s.mountpoint, peer_id = s.peer_id, &layout = deps.layout] {
    FileFacts f;
    // The databases beside the store: a few names, not a walk.
    for (const auto& db : {layout.manifest_db_path(), layout.quota_db_path()}) {
      for (const char* suffix : {"", "-wal", "-shm"}) {
        try {
          if (auto info = env.stat(db.string() + suffix)) f.database_disk += core::disk_blocks_bytes(info->size);
        } catch (const std::system_error&) {
          // dropped: a file that cannot be looked at counts as nothing
        }
      }
    }
    try {
      const core::SecretString text = core::read_identity_conf(env, layout);
      f.identity = read_identity_values(text.view());
    } catch (const std::system_error&) {
      // no identity file (or none readable): the status shows the defaults
    }
    // Not /proc/mounts: that name is a link, and links are not read.
    // The node's own mount only, found as the client finds it: through
    // links in the path, and an unnamed mount of an earlier build counted.
    if (auto mounts = read_file(env, "/proc/self/mounts"))
      f.mounted = core::mount_owner(core::parse_mount_table(*mounts), mountpoint, peer_id,
                                    /*node_mountpoint=*/true)
                      .owner == core::MountOwner::Own;
    f.staging = pipeline::measure_staging(env, layout.inbox_dir());
    // Every disk the node writes (config.conf may put the chunk store and
    // the databases apart from the inbox): the one with the least room is
    // where a queued file stops first.
    if (const auto tightest = tightest_disk(node_write_dirs(layout))) {
      f.disk_free = tightest->free_bytes;
      f.disk_size = tightest->size_bytes;
    }
    // Files moved out of the mount point so that the mount could come back:
    // shown until the owner has taken them.
    std::error_code ec;
    f.set_aside = !std::filesystem::is_empty(layout.set_aside_dir(), ec) && !ec;
    return f;
  };
  auto facts = co_await run_on(deps.runtime.blocking, std::move(job));
  s.mounted = facts.mounted;
  s.argon2_salt_hex = facts.identity.argon2_salt_hex;
  s.argon2_memory_kb = facts.identity.argon2_memory_kb;
  s.argon2_iterations = facts.identity.argon2_iterations;
  s.argon2_parallelism = facts.identity.argon2_parallelism;
  s.passphrase_verifier_hex = facts.identity.passphrase_verifier_hex;
  s.wrapped_data_key_hex = facts.identity.wrapped_data_key_hex;
  s.staging_files = facts.staging.files;
  s.staging_bytes = facts.staging.bytes;
  if (s.staging_files > 0) s.staging_blocked = deps.sync.maintenance_state.inbox_blocked();
  s.disk_free_bytes = facts.disk_free;
  s.disk_size_bytes = facts.disk_size;
  if (facts.set_aside) s.set_aside_dir = deps.layout.set_aside_dir().string();
  s.disk_bytes += facts.database_disk + core::disk_blocks_bytes(facts.staging.bytes);
  co_return api::json_response(s);
}

}  // namespace morvane::daemon
