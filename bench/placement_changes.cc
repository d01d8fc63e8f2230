// What a recovery sends each peer as changes of the manifest once the lost
// shards are placed again, without a network or a daemon:
//
//   placement_changes <dir> [files] (default 20000)
//
// Fills a manifest with generated files (one chunk of 4+2 shards each; of
// every chunk two shards are kept here, two at one peer and two at the
// other), takes the copy a peer holds, then runs the recovery's manifest
// updates as the daemon does: the rows of shards kept on the lost machine's
// disk become `lost` (shard_location's mark_local_lost, page by page), and
// the placement pass takes the due chunks, names the peers that received the
// rebuilt shards and settles the notes. The copy is then compared with the
// peer's block by block (the snapshot's blocks are the file's pages, and
// only blocks whose bytes changed are sealed and sent again).
//
// Prints the manifest's size, the blocks changed and their sealed bytes,
// and the bytes of the messages that carry the snapshot to a peer: whole,
// and as changes against the peer's copy (sealed and sent as replication
// does). At the end the store is put in the layout of an earlier build and
// converted as an open does, timed.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/crypto/crypto.h"
#include "core/db/manifest.h"
#include "core/db/manifest_snapshot.h"
#include "core/db/shard_location.h"
#include "core/db/snapshot_blocks.h"
#include "core/env/env.h"
#include "core/keys/base64url.h"
#include "core/keys/manifest_key.h"
#include "daemon/maintenance/snapshot_transfer.h"
#include "daemon/p2p/snapshot_delta.h"
#include "daemon/p2p/snapshot_store.h"

using namespace morvane;
namespace fs = std::filesystem;

namespace {

const std::string kOwner(64, 'a');
const std::string kPeerB = "192.0.2.2:7474";
const std::string kPeerC = "192.0.2.3:7474";
const std::string kPeerBId(64, 'b');
const std::string kPeerCId(64, 'c');

core::FileRecord record(long i) {
  const std::string name = "/bench/d" + std::to_string(i / 1000) + "/file-" + std::to_string(i) + ".txt";
  core::FileRecord r;
  r.virtual_path = name;
  r.real_size = 4600;
  r.blake3_hash = core::blake3_hex(std::string_view(name));
  r.upload_date = 1700000000 + i;
  const std::string chunk = core::blake3_hex(std::string_view(name + "#0"));
  r.chunks.push_back({chunk, 0, 4600, true, std::string(24, '0'), 2100, 4, 2});
  for (uint8_t s = 0; s < 6; ++s) {
    switch (s % 3) {
      case 0: r.shards.push_back({core::format_fragment_id(chunk, s), chunk, s, "local", std::nullopt}); break;
      case 1: r.shards.push_back({core::format_fragment_id(chunk, s), chunk, s, kPeerB, kPeerBId}); break;
      default: r.shards.push_back({core::format_fragment_id(chunk, s), chunk, s, kPeerC, kPeerCId}); break;
    }
  }
  return r;
}

std::vector<char> read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<char>(std::istreambuf_iterator<char>(in), {});
}

void checkpoint(core::Manifest& m) { m.connection().exec("PRAGMA wal_checkpoint(TRUNCATE);"); }

// A snapshot built as replication builds it: the record, a checkpoint, the
// kept plain copy brought up to the file, sealed over the snapshot before.
core::SealedFile build(core::Manifest& m, const fs::path& dir, const core::Key& key, int64_t gen,
                       const std::vector<std::string>& keep) {
  core::write_snapshot_info(m.connection(), {static_cast<uint64_t>(gen), 1700000000 + gen, false});
  checkpoint(m);
  const fs::path copy = dir / "manifest.snapshot.db";
  core::copy_changed_blocks(core::env::default_env(), dir / "manifest.db", copy);
  return daemon::maintenance::seal_snapshot(core::env::default_env(), copy, dir / "manifest.snapshot", key, keep);
}

uint64_t whole_bytes(const fs::path& sealed, const core::SealedFile& s) {
  std::vector<uint8_t> buf(daemon::p2p::kManifestPartBytes);
  FILE* f = std::fopen(sealed.c_str(), "rb");
  uint64_t total = 0;
  for (uint64_t off = 0; off < s.size;) {
    const size_t n = std::fread(buf.data(), 1, buf.size(), f);
    if (n == 0) std::abort();
    total += daemon::maintenance::wire_bytes(core::P2pMessage{core::p2p::StoreManifestPart{
        kOwner, 1, 1, s.size, s.digest, off, core::base64url_encode(core::ByteView(buf.data(), n))}});
    off += n;
  }
  std::fclose(f);
  return total;
}

// The messages that carry what changed from `base` to `next`.
uint64_t change_bytes(const fs::path& sealed, const core::SealedFile& base, const core::SealedFile& next) {
  const auto ranges = daemon::maintenance::snapshot_changes(core::env::default_env(), sealed, base.digest, base.size,
                                                           next.digest, next.size);
  if (!ranges) std::abort();
  core::p2p::StoreManifestDelta head{kOwner, base.digest, 2, 2, next.size, next.digest, 0, false, {}};
  uint64_t total = daemon::maintenance::wire_bytes(core::P2pMessage{head});
  const auto batches = daemon::maintenance::split_changes(*ranges);
  FILE* f = std::fopen(sealed.c_str(), "rb");
  uint64_t seq = 0;
  for (const auto& batch : batches) {
    core::Bytes raw, piece;
    for (const auto& r : batch) {
      piece.resize(r.length);
      std::fseek(f, static_cast<long>(r.offset), SEEK_SET);
      if (std::fread(piece.data(), 1, piece.size(), f) != piece.size()) std::abort();
      daemon::p2p::append_delta_range(raw, r.offset, piece);
    }
    auto msg = head;
    msg.seq = ++seq;
    msg.last = seq == batches.size();
    msg.data = core::base64url_encode(raw);
    total += daemon::maintenance::wire_bytes(core::P2pMessage{std::move(msg)});
  }
  std::fclose(f);
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <dir> [files]\n", argv[0]);
    return 2;
  }
  const fs::path dir = argv[1];
  const long files = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 20000;
  fs::create_directories(dir);
  const fs::path db = dir / "manifest.db";
  fs::remove(db);
  fs::remove(db.string() + "-wal");
  const std::string mkey = core::derive_manifest_key(kOwner);
  core::Manifest m = core::open_manifest(core::env::default_env(), db, std::string_view(mkey));
  {
    // A generated load: nothing is lost by a crash that the next run would not redo.
    m.connection().exec("PRAGMA synchronous=OFF");
    for (long i = 0; i < files; ++i) m.insert_file(record(i));
  }
  // The copy the peers hold.
  const core::Key key = core::random_array<32>();
  const core::SealedFile held = build(m, dir, key, 7, {});
  const std::vector<char> peer_copy = read_all(db);

  const auto t0 = std::chrono::steady_clock::now();
  // The lost machine's own shards are gone: their rows turn lost.
  uint64_t marked = 0;
  for (int64_t after = 0;;) {
    const auto page = core::local_shards_after(m.connection(), after, 1000);
    if (page.fragment_ids.empty()) break;
    marked += core::mark_local_lost(m.connection(), page.fragment_ids);
    after = page.last_row;
  }
  // The placement pass: each due chunk's lost shards rebuilt and sent to a
  // peer, a batch of rows in one transaction, the notes settled.
  uint64_t placed = 0;
  const int64_t now = 1800000000;
  for (;;) {
    const auto due = m.placement_due(now, 256);
    if (due.empty()) break;
    std::vector<std::string> tried;
    {
      core::sqlite::Transaction tx(m.connection());
      for (const auto& d : due) {
        const auto rec = m.get_file(d.virtual_path);
        int n = 0;
        for (const auto& s : rec.shards) {
          if (s.chunk_id != d.chunk_id || s.peer_id != "lost") continue;
          const bool to_b = n++ % 2 == 0;
          m.set_shard_holder(s.fragment_id, to_b ? kPeerB : kPeerC, to_b ? kPeerBId : kPeerCId);
          ++placed;
        }
        tried.push_back(d.chunk_id);
      }
      tx.commit();
    }
    m.settle_placement(tried, now, 3600, 86400);
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const core::SealedFile next = build(m, dir, key, 8, {held.digest});
  const std::vector<char> after = read_all(db);

  const size_t block = core::kSnapshotBlockSize;
  const size_t blocks = (after.size() + block - 1) / block;
  std::vector<uint32_t> changed;  // page numbers, from 1
  for (size_t b = 0; b < blocks; ++b) {
    const size_t off = b * block;
    const size_t len = std::min(block, after.size() - off);
    if (off + len > peer_copy.size() || std::memcmp(after.data() + off, peer_copy.data() + off, len) != 0)
      changed.push_back(static_cast<uint32_t>(b + 1));
  }
  const uint64_t sealed = changed.size() * (block + core::kBlockSnapshotRecordOverhead);
  std::printf("files %ld, shards marked lost %llu, placed again %llu in %.1f s\n", files,
              static_cast<unsigned long long>(marked), static_cast<unsigned long long>(placed), secs);
  std::printf("manifest %.1f MB (%zu blocks); changed %zu blocks = %.2f MB sealed (%.1f %%), %zu of them past the copy's end\n",
              after.size() / 1e6, blocks, changed.size(), sealed / 1e6, 100.0 * changed.size() / blocks,
              blocks - std::min(blocks, peer_copy.size() / block));
  const fs::path sealed_path = dir / "manifest.snapshot";
  const uint64_t whole = whole_bytes(sealed_path, next);
  const uint64_t changes = change_bytes(sealed_path, held, next);
  std::printf("to each peer: %.2f MB as changes of the %.2f MB whole snapshot (%.1f %%)\n", changes / 1e6,
              whole / 1e6, 100.0 * changes / whole);

  {
    core::sqlite::Statement q = m.connection().prepare(
        "SELECT (SELECT count(*) FROM released), (SELECT count(*) FROM placement_due)");
    q.step();
    std::printf("notes of released copies %lld, placement notes %lld\n", static_cast<long long>(q.column_int64(0)),
                static_cast<long long>(q.column_int64(1)));
  }
  {
    // The same store as an earlier build kept it (the holder on each shard
    // row, placement notes by chunk id), converted when opened.
    m.execute_batch(
        "DROP TRIGGER note_released_chunk;"
        "CREATE TABLE earlier_shards (id INTEGER PRIMARY KEY AUTOINCREMENT, fragment_id TEXT NOT NULL UNIQUE, "
        "chunk_id TEXT NOT NULL, shard_index INTEGER NOT NULL, peer_id TEXT NOT NULL, crypto_peer_id TEXT);"
        "INSERT INTO earlier_shards SELECT id, fragment_id, chunk_id, shard_index, peer_id, crypto_peer_id FROM shards;"
        "DROP VIEW shards; DROP TABLE shard_holders; DROP TABLE shard_rows; DROP TABLE holders;"
        "ALTER TABLE earlier_shards RENAME TO shards;"
        "CREATE INDEX idx_shards_chunk ON shards(chunk_id); CREATE INDEX idx_shards_peer ON shards(peer_id);"
        "DROP VIEW placement_due; DROP TABLE placement_notes;"
        "CREATE TABLE placement_due (chunk_id TEXT PRIMARY KEY, attempts INTEGER NOT NULL DEFAULT 0, "
        "next_try INTEGER NOT NULL DEFAULT 0);");
    m.close();
    const auto c0 = std::chrono::steady_clock::now();
    m = core::open_manifest(core::env::default_env(), db, std::string_view(mkey));
    std::printf("an earlier manifest of %ld files converted at open in %.2f s\n", files,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - c0).count());
  }
  m.close();
  return 0;
}
