#include "core/db/manifest_snapshot.h"

#include <algorithm>
#include <cstddef>
#include <vector>

#include "core/crypto/crypto.h"
#include "core/db/sqlite.h"
#include "core/env/env.h"
#include "core/error.h"

namespace morvane::core {

static_assert(kSnapshotOverhead == kNonceSize + kGcmTagSize);

Bytes seal_manifest_snapshot(ByteView manifest_file, const Key& key) {
  const Encrypted sealed = encrypt_data(manifest_file, key);
  // Sized once and copied into: GCC 12 warns falsely on inserting into an
  // empty vector here (-Wstringop-overflow).
  Bytes out(sealed.nonce.size() + sealed.data.size());
  std::copy(sealed.nonce.begin(), sealed.nonce.end(), out.begin());
  std::copy(sealed.data.begin(), sealed.data.end(), out.begin() + static_cast<std::ptrdiff_t>(sealed.nonce.size()));
  return out;
}

Bytes open_manifest_snapshot(ByteView snapshot, const Key& key) {
  if (snapshot.size() < kNonceSize) throw Error("Manifest snapshot too short (corrupted?)");
  Nonce nonce{};
  std::copy_n(snapshot.begin(), kNonceSize, nonce.begin());
  return decrypt_data(snapshot.subspan(kNonceSize), key, nonce);
}

SealedFile seal_manifest_snapshot_file(env::Env& env, const std::filesystem::path& source,
                                       const std::filesystem::path& dest, const Key& key) {
  auto in = env.open(source, env::OpenOptions::read());
  env.remove(dest);
  auto out = env.open(dest, env::OpenOptions::create_new(0600));
  GcmEncryptor gcm(key);
  Blake3Hasher hash;
  SealedFile sealed;
  auto put = [&](const uint8_t* p, size_t n) {
    const ByteView piece(p, n);
    out->write_all(piece);
    hash.update(piece);
    sealed.size += n;
  };
  put(gcm.nonce().data(), gcm.nonce().size());
  std::vector<uint8_t> buf(1 << 20);
  for (;;) {
    const size_t n = in->read(buf);
    if (n == 0) break;
    gcm.update(buf.data(), buf.data(), n);
    put(buf.data(), n);
  }
  const auto tag = gcm.finish();
  put(tag.data(), tag.size());
  out->close();
  sealed.digest = hash.finalize_hex();
  return sealed;
}

namespace {

bool has_info_table(sqlite::Connection& conn) {
  auto q = conn.prepare("SELECT 1 FROM sqlite_master WHERE type='table' AND name='snapshot_info'");
  return q.step();
}

}  // namespace

void write_snapshot_info(sqlite::Connection& conn, const SnapshotInfo& info) {
  conn.exec(
      "CREATE TABLE IF NOT EXISTS snapshot_info (id INTEGER PRIMARY KEY CHECK (id = 1), "
      "generation INTEGER NOT NULL, created_at INTEGER NOT NULL, "
      "restore_unsettled INTEGER NOT NULL DEFAULT 0)");
  conn.execute(
      "INSERT OR REPLACE INTO snapshot_info (id, generation, created_at, restore_unsettled) "
      "VALUES (1, ?1, ?2, ?3)",
      {static_cast<int64_t>(info.generation), info.created_at, int64_t{info.restore_unsettled ? 1 : 0}});
}

std::optional<SnapshotInfo> read_snapshot_info(sqlite::Connection& conn) {
  if (!has_info_table(conn)) return std::nullopt;
  auto q = conn.prepare("SELECT generation, created_at, restore_unsettled FROM snapshot_info WHERE id = 1");
  if (!q.step()) return std::nullopt;
  return SnapshotInfo{static_cast<uint64_t>(std::max<int64_t>(0, q.column_int64(0))), q.column_int64(1),
                      q.column_int64(2) != 0};
}

void settle_snapshot_info(sqlite::Connection& conn) {
  if (!has_info_table(conn)) return;
  conn.execute("UPDATE snapshot_info SET restore_unsettled = 0 WHERE id = 1");
}

}  // namespace morvane::core
