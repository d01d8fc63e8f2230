// What the manifest costs on the wire as the store grows, with the snapshot
// sealed and sent as the daemon does (whole, or as what changed since the
// snapshot a peer holds), without a network or a daemon:
//
//   manifest_changes <dir> [steps] [every]
//                        (default "1000 5000 10000 20000 50000 100000", 2000)
//
// Grows a manifest in <dir> with generated files (one chunk of 4+2 shards
// each, as bench/manifest_fill.cc makes them) to each step's count. After
// each step it seals the snapshot against the previous step's, as
// replication does, and prints the bytes an owner writes to one peer:
//   whole    the snapshot sent whole, in parts (what a peer without a base gets)
//   step     the step's growth sent as changes against the previous step's snapshot
//   loaded   the step sent as a load is: a snapshot every `every` files (a
//            pass's worth), each as changes against the one before, summed
//   paced    the same at the daemon's pace (maintenance::ChangesPace, one
//            snapshot taken as an interval of 30 s): changes go once the
//            data since the peer's copy pays for them, after ten minutes,
//            and what is left at the step's end (the load settles)
//   +1 file  one 3 KB file stored, sent as changes
//   owner w  the bytes the owner's disk took for it: the manifest's own
//            writes, the plain copy kept between snapshots and the sealing
//   owner r  the bytes the owner's build of that snapshot read (manifest.db,
//            the plain copy, the sealed file and the maps; not what the
//            manifest's own connection read), as a running daemon builds it
//   r whole  the same for a build that knows nothing of the last one (the
//            first after a start): the files compared and read whole
//   peer w   the bytes a peer's disk took to store those changes
//   replace  one file replaced (removed and stored again), sent as changes
// Every file is written through a counting seam, so the two disk figures
// stand next to the wire's.
//
// A short run for CI: manifest_changes <dir> "2000" 1000
// and at the end removes a third of the files, which passes the compaction
// bound: the manifest's size before and after, and what the next snapshot
// costs.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/crypto/crypto.h"
#include "core/db/manifest.h"
#include "core/db/manifest_compaction.h"
#include "core/db/manifest_snapshot.h"
#include "core/db/snapshot_blocks.h"
#include "core/env/env.h"
#include "core/keys/base64url.h"
#include "core/keys/manifest_key.h"
#include "core/store/shard_store.h"
#include "daemon/maintenance/replication.h"
#include "daemon/maintenance/snapshot_transfer.h"
#include "daemon/p2p/snapshot_delta.h"
#include "daemon/p2p/snapshot_store.h"
#include "testing/io_counting_env.h"

using namespace morvane;
using core::Bytes;
namespace fs = std::filesystem;

namespace {

const std::string kPeer(64, 'a');

core::FileRecord record(long i, const std::string& tag = "") {
  const std::string name = "/bench/d" + std::to_string(i / 1000) + "/file-" + std::to_string(i) + tag + ".txt";
  core::FileRecord r;
  r.virtual_path = name;
  r.real_size = 3000;
  r.blake3_hash = core::blake3_hex(std::string_view(name));
  r.upload_date = 1700000000 + i;
  const std::string chunk = core::blake3_hex(std::string_view(name + "#0"));
  r.chunks.push_back({chunk, 0, 3000, true, std::string(24, '0'), 1500, 4, 2});
  for (uint8_t s = 0; s < 6; ++s)
    r.shards.push_back({core::format_fragment_id(chunk, s), chunk, s, "192.0.2." + std::to_string(2 + s % 2) + ":7474",
                        std::string(64, 'b')});
  return r;
}

struct Snap {
  core::SealedFile sealed;
};

// What the last build left known of its files, as the daemon keeps it
// between builds (nothing: the next build compares and reads them whole,
// as after a restart).
std::optional<daemon::maintenance::SnapshotFilesKnown> known;
// Bytes the builds read (the copy step and the seal; not the manifest's own
// connection), so far.
uint64_t build_reads = 0;

// One build as replication makes it: the record, a checkpoint, the kept
// plain copy brought up to the file, sealed over the snapshot before;
// `held` are the snapshots the peer may still hold.
Snap build(core::env::Env& env, core::Manifest& m, const fs::path& dir, const core::Key& key, int64_t gen,
           const std::vector<std::optional<Snap>>& held = {}) {
  core::write_snapshot_info(m.connection(), {static_cast<uint64_t>(gen), 1700000000 + gen, false});
  m.connection().exec("PRAGMA wal_checkpoint(TRUNCATE);");
  const fs::path copy = dir / "manifest.snapshot.db";
  testing::IoCountingEnv counted(env);
  auto step = daemon::maintenance::refresh_manifest_copy(counted, dir / "manifest.db", copy, std::move(known));
  std::vector<std::string> keep;
  for (const auto& h : held) {
    if (h) keep.push_back(h->sealed.digest);
  }
  Snap s{daemon::maintenance::cut_and_seal(counted, dir / "manifest.snapshot", "", key, false, keep, &step)};
  known = std::move(step.files);
  build_reads += counted.read_under(dir);
  return s;
}

// The messages that carry the snapshot whole, in parts.
template <class F>
void for_each_part(const fs::path& sealed, const Snap& s, F&& fn) {
  std::vector<uint8_t> buf(daemon::p2p::kManifestPartBytes);
  FILE* f = std::fopen(sealed.c_str(), "rb");
  for (uint64_t off = 0; off < s.sealed.size;) {
    const size_t n = std::fread(buf.data(), 1, buf.size(), f);
    fn(core::p2p::StoreManifestPart{kPeer, 1, 1, s.sealed.size, s.sealed.digest, off,
                                    core::base64url_encode(core::ByteView(buf.data(), n))});
    off += n;
  }
  std::fclose(f);
}

// The messages that carry what changed from `base` to `next`.
template <class F>
void for_each_change(const fs::path& sealed, const Snap& base, const Snap& next, F&& fn) {
  const auto ranges = daemon::maintenance::snapshot_changes(core::env::default_env(), sealed, base.sealed.digest,
                                                           base.sealed.size, next.sealed.digest, next.sealed.size);
  if (!ranges) std::abort();
  core::p2p::StoreManifestDelta head{kPeer, base.sealed.digest, 2, 2, next.sealed.size, next.sealed.digest,
                                     0, false, {}};
  const auto batches = daemon::maintenance::split_changes(*ranges);
  fn(head);
  FILE* f = std::fopen(sealed.c_str(), "rb");
  uint64_t seq = 0;
  for (const auto& batch : batches) {
    Bytes raw, piece;
    for (const auto& r : batch) {
      piece.resize(r.length);
      std::fseek(f, static_cast<long>(r.offset), SEEK_SET);
      if (std::fread(piece.data(), 1, piece.size(), f) != piece.size()) std::abort();
      daemon::p2p::append_delta_range(raw, r.offset, piece);
    }
    auto m = head;
    m.seq = ++seq;
    m.last = seq == batches.size();
    m.data = core::base64url_encode(raw);
    fn(m);
  }
  std::fclose(f);
}

uint64_t whole_bytes(const fs::path& sealed, const Snap& s) {
  uint64_t total = 0;
  for_each_part(sealed, s, [&](auto m) { total += daemon::maintenance::wire_bytes(core::P2pMessage{std::move(m)}); });
  return total;
}

uint64_t change_bytes(const fs::path& sealed, const Snap& base, const Snap& next) {
  uint64_t total = 0;
  for_each_change(sealed, base, next,
                  [&](auto m) { total += daemon::maintenance::wire_bytes(core::P2pMessage{std::move(m)}); });
  return total;
}

// A peer that stores the owner's snapshots as the daemon does, its disk
// counted.
struct Peer {
  Peer(core::env::Env& base, const fs::path& dir)
      : env(base), store(env, core::env::NodeLayout::under(dir)) {}
  void check(const std::optional<std::string>& refused) {
    if (!refused) return;
    std::fprintf(stderr, "the peer refused: %s\n", refused->c_str());
    std::exit(1);
  }
  // Brings the peer's copy to `next`: as changes from what it holds, or whole.
  void take(const fs::path& sealed, const std::optional<Snap>& held, const Snap& next) {
    daemon::p2p::SnapshotStore snapshots(env, store);
    if (held) {
      for_each_change(sealed, *held, next, [&](const auto& m) { check(snapshots.accept_delta(m)); });
    } else {
      for_each_part(sealed, next, [&](const auto& m) { check(snapshots.accept_part(m)); });
    }
  }
  testing::IoCountingEnv env;
  core::ShardStore store;
};

std::string kb(uint64_t b) {
  char out[32];
  if (b >= (10u << 20)) {
    std::snprintf(out, sizeof out, "%.1f MB", b / 1e6);
  } else {
    std::snprintf(out, sizeof out, "%.1f KB", b / 1e3);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <dir> [steps]\n", argv[0]);
    return 2;
  }
  const fs::path dir = argv[1];
  std::vector<long> steps;
  std::istringstream in(argc > 2 ? argv[2] : "1000 5000 10000 20000 50000 100000");
  for (long s; in >> s;) steps.push_back(s);
  const long every = argc > 3 ? std::strtol(argv[3], nullptr, 10) : 2000;
  fs::create_directories(dir);
  // The owner's files and the peer's, each through a counting seam.
  testing::IoCountingEnv env(core::env::default_env());
  Peer peer(core::env::default_env(), dir / "peer");
  std::optional<Snap> peer_held;
  const std::string mkey = core::derive_manifest_key(kPeer);
  core::Manifest m = core::open_manifest(env, dir / "manifest.db", std::string_view(mkey));
  m.connection().exec("PRAGMA synchronous=OFF");
  const core::Key key = core::random_array<32>();
  const fs::path sealed = dir / "manifest.snapshot";

  std::printf("%9s %9s %10s %10s %10s %10s %10s %10s %10s %10s %10s %10s %10s %8s\n", "files", "mdb MB", "whole",
              "step", "loaded", "paced", "+1 file", "owner w", "owner r", "r whole", "peer w", "replace", "data/step",
              "seal s");
  long have = 0;
  int64_t gen = 0;
  std::optional<Snap> prev;
  for (long step : steps) {
    const long added = step - have;
    // The step as a load the daemon sends on the way: a snapshot every
    // `every` files, each sent as changes against the one before.
    uint64_t on_the_way = 0;
    std::optional<Snap> last = prev;
    // The same at the daemon's pace: the peer's base is the last sent.
    const daemon::maintenance::ChangesPace pace;
    uint64_t in_turns = 0;
    std::optional<Snap> sent_base = prev;
    long data_since = 0;
    using Clock = std::chrono::steady_clock;
    Clock::time_point now{};
    std::optional<Clock::time_point> held_since;
    for (; have < step; ++have) {
      m.insert_file(record(have));
      data_since += 3000;
      if (every > 0 && (have + 1) % every == 0 && have + 1 < step) {
        Snap s = build(env, m, dir, key, ++gen, {prev, last, sent_base});
        now += std::chrono::seconds(30);
        on_the_way += last ? change_bytes(sealed, *last, s) : whole_bytes(sealed, s);
        last = s;
        const uint64_t owed = sent_base ? change_bytes(sealed, *sent_base, s) : whole_bytes(sealed, s);
        if (!sent_base || daemon::maintenance::changes_go(
                              pace, {owed, static_cast<uint64_t>(data_since), false, held_since, now})) {
          in_turns += owed;
          sent_base = s;
          data_since = 0;
          held_since.reset();
        } else if (!held_since) {
          held_since = now;
        }
      }
    }
    const auto t0 = std::chrono::steady_clock::now();
    Snap s = build(env, m, dir, core::Key(key), ++gen, {prev, last, sent_base});
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const uint64_t whole = whole_bytes(sealed, s);
    const uint64_t step_bytes = prev ? change_bytes(sealed, *prev, s) : whole;
    on_the_way += last ? change_bytes(sealed, *last, s) : whole;
    in_turns += sent_base ? change_bytes(sealed, *sent_base, s) : whole;

    peer.take(sealed, peer_held, s);
    const uint64_t owner_before = env.written_under(dir);
    const uint64_t owner_read_before = build_reads;
    const uint64_t peer_before = peer.env.written_under(dir);
    m.insert_file(record(have++, "-small"));
    Snap one = build(env, m, dir, key, ++gen);
    const uint64_t one_bytes = change_bytes(sealed, s, one);
    const uint64_t owner_written = env.written_under(dir) - owner_before;
    const uint64_t owner_read = build_reads - owner_read_before;
    peer.take(sealed, s, one);
    const uint64_t peer_written = peer.env.written_under(dir) - peer_before;

    // The same small change in a build that knows nothing of the last.
    m.insert_file(record(have++, "-cold"));
    known.reset();
    const uint64_t cold_before = build_reads;
    Snap cold = build(env, m, dir, key, ++gen);
    const uint64_t cold_read = build_reads - cold_before;
    peer.take(sealed, one, cold);
    one = cold;

    // A file of the first thousand, there at every step.
    m.delete_file(record(7).virtual_path);
    m.insert_file(record(7));
    Snap replaced = build(env, m, dir, key, ++gen);
    const uint64_t replace_bytes = change_bytes(sealed, one, replaced);
    peer.take(sealed, one, replaced);
    peer_held = replaced;

    std::printf("%9ld %9.1f %10s %10s %10s %10s %10s %10s %10s %10s %10s %10s %10s %8.2f\n", have,
                fs::file_size(dir / "manifest.db") / 1e6, kb(whole).c_str(), kb(step_bytes).c_str(),
                kb(on_the_way).c_str(), kb(in_turns).c_str(), kb(one_bytes).c_str(), kb(owner_written).c_str(),
                kb(owner_read).c_str(), kb(cold_read).c_str(), kb(peer_written).c_str(), kb(replace_bytes).c_str(),
                kb(uint64_t(added) * 3000).c_str(), secs);
    std::fflush(stdout);
    prev = replaced;
  }

  // A third of the files removed: past the compaction bound.
  long removed = 0;
  for (long i = 0; i < have; i += 3) {
    try {
      m.delete_file(record(i).virtual_path);
      ++removed;
    } catch (const std::exception&) {
      // the few files of other names
    }
  }
  // Their holders have given the shards back.
  m.connection().exec("DELETE FROM released;");
  m.connection().exec("PRAGMA wal_checkpoint(TRUNCATE);");
  std::printf("%ld files removed\n", removed);
  const auto before = core::manifest_space(m.connection());
  if (core::needs_compaction(before)) {
    const auto after = core::compact_manifest(m.connection());
    Snap s = build(env, m, dir, key, ++gen);
    std::printf("a third removed: %s with %s free -> compacted to %s; next snapshot %s as changes would be %s\n",
                kb(before.bytes()).c_str(), kb(before.free_pages * before.page_size).c_str(),
                kb(after.bytes()).c_str(), kb(whole_bytes(sealed, s)).c_str(),
                kb(prev ? change_bytes(sealed, *prev, s) : 0).c_str());
  } else {
    std::printf("a third removed: %s with %s free, below the compaction bound\n", kb(before.bytes()).c_str(),
                kb(before.free_pages * before.page_size).c_str());
  }
  m.close();
  return 0;
}
