#include "daemon/maintenance/snapshot_transfer.h"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "core/db/snapshot_blocks.h"
#include "core/db/snapshot_handover.h"
#include "core/db/write_watch.h"
#include "core/error.h"
#include "core/keys/base64url.h"
#include "core/protocol/checks.h"
#include "core/protocol/codec.h"
#include "core/protocol/frame.h"
#include "daemon/p2p/requests.h"
#include "daemon/p2p/snapshot_delta.h"
#include "daemon/p2p/snapshot_store.h"
#include "daemon/p2p/transport.h"

namespace morvane::daemon::maintenance {
namespace {

namespace fs = std::filesystem;
namespace msg = core::p2p;
using core::Result;

fs::path with_suffix(const fs::path& p, std::string_view suffix) { return fs::path(p.string() + std::string(suffix)); }

}  // namespace

std::vector<std::vector<core::ByteRange>> split_changes(const std::vector<core::ByteRange>& ranges) {
  std::vector<std::vector<core::ByteRange>> out(1);
  uint64_t room = p2p::kManifestPartBytes;
  for (auto r : ranges) {
    while (r.length > 0) {
      if (room <= p2p::kDeltaRangeHeader) {
        out.emplace_back();
        room = p2p::kManifestPartBytes;
      }
      const uint64_t take = std::min<uint64_t>(r.length, room - p2p::kDeltaRangeHeader);
      out.back().push_back({r.offset, take});
      room -= take + p2p::kDeltaRangeHeader;
      r.offset += take;
      r.length -= take;
    }
  }
  return out;
}

namespace {

struct Plan {
  std::string base_digest;
  std::vector<std::vector<core::ByteRange>> batches;
  uint64_t bytes = 0;
  // Nearly all of the snapshot changed (a compaction, a new key): the whole
  // costs no more. (A snapshot that grew a lot still goes as changes: its
  // new blocks cost what the whole's would, the old ones that stayed
  // nothing.)
  bool whole = false;
};

// About what the changes of `p` cost on the wire (their bytes in base64).
uint64_t wire_estimate(const Plan& p, uint64_t snapshot_size) {
  if (p.whole) return snapshot_size / 3 * 4;
  size_t ranges = 0;
  for (const auto& b : p.batches) ranges += b.size();
  return (p.bytes + ranges * p2p::kDeltaRangeHeader) / 3 * 4;
}

ChangesPush outcome(ChangesPush::Kind kind, uint64_t bytes, std::string failure = {}) {
  return ChangesPush{kind, bytes, std::move(failure)};
}

}  // namespace

uint64_t wire_bytes(const core::P2pMessage& m) { return core::serialize_p2p_message(m).size() + core::kFrameHeaderSize; }

core::SealedFile seal_snapshot(core::env::Env& env, const fs::path& copy, const fs::path& sealed_path,
                               const core::Key& key, const std::vector<std::string>& keep,
                               const core::BlockHashes* copy_hashes, SnapshotFilesKnown* known,
                               const std::vector<uint64_t>* touched) {
  // The copy a recovery fetched counts as the snapshot built last.
  bool handed = false;
  if (auto map = core::take_handed_snapshot(env, sealed_path)) {
    keep_snapshot_map(env, sealed_path, nullptr, *map, keep);
    handed = true;
  }
  const auto previous = last_snapshot_map(env, sealed_path);
  core::SealedPieces pieces;
  std::optional<core::SnapshotBlockMap> resealed;
  // Where the sealed file is the one the last build left (same file, same
  // digest as its map), only what changed is read.
  if (previous && known && touched && !handed && known->digest == previous->digest &&
      core::sqlite::file_id(env, sealed_path) == std::optional(known->sealed)) {
    resealed =
        core::reseal_known_snapshot_blocks(env, copy, sealed_path, key, *previous, known->pieces, *touched, pieces);
  }
  // Sealed over the last snapshot where it lies, so that a small change
  // writes a few blocks; wholly afresh beside it when that one is not what
  // its map says (a failure or crash part way through the last sealing: no
  // record of it is trusted), its map does not check out, or it was sealed
  // under another key.
  if (!resealed && previous)
    resealed = core::reseal_snapshot_blocks(env, copy, sealed_path, key, *previous, copy_hashes,
                                            core::kResealHeldBytes, &pieces);
  const bool in_place = resealed.has_value();
  if (!resealed) {
    const fs::path next = with_suffix(sealed_path, ".next");
    resealed = core::seal_snapshot_blocks(env, copy, next, key, nullptr, sealed_path, core::kSnapshotBlockSize,
                                          &pieces);
    env.rename(next, sealed_path);
  }
  keep_snapshot_map(env, sealed_path, in_place ? &*previous : nullptr, *resealed, keep);
  if (known) {
    const auto id = core::sqlite::file_id(env, sealed_path);
    if (!id) throw core::Error("the sealed snapshot vanished as it was built");
    known->sealed = *id;
    known->digest = resealed->digest;
    known->pieces = std::move(pieces);
  }
  return core::SealedFile{resealed->sealed_size, resealed->digest};
}

awaitable<ChangesPush> push_changes(const Deps& deps, const std::string& addr, const BuiltSnapshot& s,
                                    fs::path sealed_path) {
  using Kind = ChangesPush::Kind;
  if (!deps.maintenance_state.takes_snapshot_changes(addr)) co_return outcome(Kind::whole, 0);
  const auto& net = deps.network.get();
  uint64_t sent = 0;

  const core::P2pMessage ask{msg::FetchManifestPart{deps.peer_id, UINT64_MAX}};
  sent += wire_bytes(ask);
  auto asking = p2p::exchange_direct(net, addr, ask, net.timings().connect);
  auto held = co_await std::move(asking);
  if (!held.ok()) co_return outcome(Kind::failed, sent, std::move(held.failure));
  if (auto* e = std::get_if<msg::Error>(&*held.value)) co_return outcome(Kind::failed, sent, e->message);
  auto* part = std::get_if<msg::ManifestPart>(&*held.value);
  if (part == nullptr) co_return outcome(Kind::whole, sent);  // holds nothing
  if (part->digest == s.digest && part->total_size == s.size) co_return outcome(Kind::held, sent);
  // Generations only grow, and every one a peer reported since the restore
  // is below the next: a copy not older than this one that is not this one
  // was made before the machine was lost and names what this manifest may
  // not. It is never overwritten.
  if (deps.replication.restored_mark() && part->generation > 0 && part->generation >= s.generation) {
    co_return outcome(Kind::failed, sent,
                      fmt::format("it keeps a copy of generation {} (taken at {}), not older than this one ({}): "
                                  "not overwritten",
                                  part->generation, part->created_at, s.generation));
  }

  auto planning = [&env = deps.env, sealed_path, base_digest = part->digest, base_size = part->total_size,
                   s]() -> std::optional<Plan> {
    const auto ranges = snapshot_changes(env, sealed_path, base_digest, base_size, s.digest, s.size);
    if (!ranges) return std::nullopt;
    uint64_t bytes = 0;
    for (const auto& r : *ranges) bytes += r.length;
    if (bytes > s.size - s.size / 16) return Plan{base_digest, {}, bytes, true};
    return Plan{base_digest, split_changes(*ranges), bytes};
  };
  auto planned = run_on(deps.runtime.blocking, std::move(planning));
  const auto plan = co_await std::move(planned);
  if (!plan) co_return outcome(Kind::whole, sent);
  // The peer holds a usable base: what replaces it waits for its turn.
  const auto now = deps.runtime.clock.now();
  ChangesTurn turn;
  turn.bytes = wire_estimate(*plan, s.size);
  turn.data_since = deps.replication.data_since(addr, s);
  turn.settled = deps.replication.data_settled(now);
  turn.held_since = deps.replication.held_since(addr);
  turn.now = now;
  if (!changes_go(deps.maintenance_state.changes_pace(), turn)) {
    deps.replication.held(addr, now, turn.bytes);
    co_return outcome(Kind::deferred, sent);
  }
  if (plan->whole) co_return outcome(Kind::whole, sent);

  auto connecting = p2p::connect_direct(net, addr, net.timings().connect);
  auto conn = co_await std::move(connecting);
  if (!conn.ok()) co_return outcome(Kind::failed, sent, std::move(conn.failure));
  p2p::StreamPtr stream = std::move(*conn.value);
  msg::StoreManifestDelta head{deps.peer_id, plan->base_digest, s.generation, s.created_at, s.size, s.digest,
                               0, false, {}};
  ChangesPush result = outcome(Kind::sent, 0);
  // The first message carries no bytes: it checks the base, and a peer of
  // an earlier build refuses it cheaply.
  for (uint64_t seq = 0; seq <= plan->batches.size(); ++seq) {
    msg::StoreManifestDelta m = head;
    m.seq = seq;
    if (seq > 0) {
      auto reading = [&env = deps.env, sealed_path, ranges = plan->batches[seq - 1]]() -> Result<std::string> {
        try {
          auto f = env.open(sealed_path, core::env::OpenOptions::read());
          core::Bytes raw;
          core::Bytes piece;
          for (const auto& r : ranges) {
            piece.resize(r.length);
            size_t got = 0;
            while (got < piece.size()) {
              const size_t n = f->read_at(r.offset + got, std::span<uint8_t>(piece.data() + got, piece.size() - got));
              if (n == 0) return core::failure<std::string>("the sealed snapshot is shorter than recorded");
              got += n;
            }
            p2p::append_delta_range(raw, r.offset, piece);
          }
          return core::success(core::base64url_encode(raw));
        } catch (const std::system_error& e) {
          return core::failure<std::string>(e.code().message());
        }
      };
      auto read = run_on(deps.runtime.blocking, std::move(reading));
      auto data = co_await std::move(read);
      if (!data.ok()) {
        result = outcome(Kind::whole, 0, std::move(data.failure));
        break;
      }
      m.data = std::move(*data.value);
      m.last = seq == plan->batches.size();
    }
    const core::P2pMessage request{std::move(m)};
    sent += wire_bytes(request);
    auto exchanging = p2p::exchange_on(net, *stream, request);
    auto reply = co_await std::move(exchanging);
    if (!reply.ok()) {
      if (seq == 0 && reply.failure == p2p::IoError::unexpected_eof().what())
        deps.maintenance_state.snapshot_changes_unknown(addr);
      result = outcome(Kind::whole, 0, std::move(reply.failure));
      break;
    }
    if (auto done = core::read_store_manifest_reply(*reply.value); !done.ok()) {
      result = outcome(Kind::whole, 0, std::move(done.failure));
      break;
    }
  }
  stream->close();
  result.bytes = sent;
  co_return result;
}

}  // namespace morvane::daemon::maintenance
