#include "daemon/maintenance/replication.h"

#include <cerrno>
#include <system_error>

#include "core/crypto/crypto.h"
#include "core/db/manifest_snapshot.h"
#include "core/db/manifest.h"
#include "core/protocol/checks.h"
#include "core/protocol/codec.h"
#include "daemon/logging/logging.h"
#include "daemon/maintenance/deps.h"
#include "daemon/p2p/frame.h"
#include "daemon/p2p/requests.h"

namespace morvane::daemon::maintenance {
namespace {

// A manifest larger than a frame's body can never travel in one (each byte
// takes at least one character of the frame), so it is not read at all.
constexpr size_t kMaxSnapshotSource = p2p::kMaxFrameBody;

void log_too_large(uint64_t file_bytes, uint64_t frame_bytes) {
  logger(kTargetDaemon)
      ->error("[manifest] snapshot cannot be replicated: manifest.db holds {} bytes, its frame {} bytes, "
              "above the {} bytes a peer accepts",
              file_bytes, frame_bytes, p2p::kMaxFrameBody);
}

// Sends the snapshot to one peer: done, or the failure text.
awaitable<core::Result<core::Done>> push_to(const p2p::Network& net, const std::string& addr,
                                            const core::P2pMessage& request) {
  auto exchange = p2p::exchange_direct(net, addr, request, net.timings().connect);
  auto reply = co_await std::move(exchange);
  if (!reply.ok()) co_return core::failure_of<core::Done>(std::move(reply));
  co_return core::read_store_manifest_reply(*reply);
}

}  // namespace

awaitable<ManifestFile> read_manifest_consistently(const Deps& deps) {
  auto job = [&env = deps.env, path = deps.layout.manifest_db_path()](core::Manifest& m) {
    ManifestFile out;
    try {
      auto checkpoint = m.connection().prepare("PRAGMA wal_checkpoint(TRUNCATE);");
      // (busy, WAL frames, frames checkpointed): busy means the main file
      // alone is not a whole state of the database.
      if (checkpoint.step() && checkpoint.column_int64(0) != 0) {
        out.failure = "the manifest's journal could not be checkpointed (database busy)";
        return out;
      }
    } catch (const std::exception& e) {
      out.failure = e.what();
      return out;
    }
    try {
      std::string text = env.read_file(path, kMaxSnapshotSource);
      out.bytes = core::Bytes(text.begin(), text.end());
    } catch (const std::system_error& e) {
      out.failure = e.code().message();
      if (e.code() == std::errc::file_too_large) {
        auto info = env.stat(path, true);
        out.too_large = info ? info->size : kMaxSnapshotSource + 1;
      }
    }
    return out;
  };
  auto reading = deps.databases.with_manifest(std::move(job));
  co_return co_await std::move(reading);
}

awaitable<void> replicate_manifest(Deps deps) {
  auto log = logger(kTargetDaemon);
  ManifestFile file;
  try {
    auto reading = read_manifest_consistently(deps);
    file = co_await std::move(reading);
  } catch (const std::exception& e) {
    file.failure = e.what();  // the manifest is not open
  }
  if (file.too_large) {
    log_too_large(file.too_large, file.too_large);
    co_return;
  }
  if (!file.bytes) {
    log->warn("[manifest] read failed: {}", file.failure);
    co_return;
  }

  auto key = deps.session_keys.copy();
  if (!key) {
    log->info("[manifest] session key not set — skipping replication until mount");
    co_return;
  }
  core::Bytes snapshot;
  try {
    snapshot = core::seal_manifest_snapshot(*file.bytes, key->get());
  } catch (const std::exception& e) {
    log->warn("[manifest] encryption failed: {}", e.what());
    co_return;
  }
  key.reset();

  const core::P2pMessage request{core::p2p::StoreManifest{deps.peer_id, std::move(snapshot)}};
  // A peer refuses a frame above the limit and drops the connection: say so
  // on every run instead of sending what cannot arrive.
  const size_t frame_body = core::serialized_size(request);
  if (frame_body > p2p::kMaxFrameBody) {
    log_too_large(file.bytes->size(), frame_body);
    co_return;
  }
  file.bytes.reset();

  const auto peers = deps.peers.list();
  const auto& net = deps.network.get();
  for (const auto& addr : peers) {
    auto pushing = push_to(net, addr, request);
    auto pushed = co_await std::move(pushing);
    if (!pushed) {
      log->warn("[manifest] push to {} failed: {}", addr, pushed.failure);
    } else {
      log->info("[manifest] snapshot pushed to {}", addr);
    }
  }
}

}  // namespace morvane::daemon::maintenance
