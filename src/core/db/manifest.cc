#include "core/db/manifest.h"

#include <fmt/format.h>
#include <sqlcipher/sqlite3.h>

#include <algorithm>
#include <atomic>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "core/db/manifest_internal.h"
#include "core/db/last_prunes.h"
#include "core/db/room_refusals.h"
#include "core/db/release_rule.h"
#include "core/db/shard_rows.h"

namespace morvane::core {

using manifest_detail::guarded;
using sqlite::Connection;
using sqlite::SqliteError;
using sqlite::Statement;
using sqlite::Transaction;

// ---- ManifestError ----

ManifestError ManifestError::not_found(std::string virtual_path) {
  return ManifestError(Kind::NotFound, "File not found: " + virtual_path, virtual_path);
}
ManifestError ManifestError::sqlite(const SqliteError& e) { return sqlite(std::string(e.what())); }
ManifestError ManifestError::sqlite(std::string message) {
  return ManifestError(Kind::Sqlite, "SQLite error: " + message, message);
}
ManifestError ManifestError::serde(std::string message) {
  return ManifestError(Kind::Serde, "Serialization error: " + message, message);
}

std::string ManifestError::debug() const {
  switch (kind_) {
    case Kind::NotFound: return fmt::format("NotFound({:?})", payload_);
    case Kind::Sqlite: return fmt::format("Sqlite({:?})", payload_);
    case Kind::Serde: return fmt::format("Serde({:?})", payload_);
  }
  return "ManifestError";
}

// ---- opening ----

namespace {

constexpr std::string_view kSchema = R"(
CREATE TABLE IF NOT EXISTS files (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    virtual_path TEXT NOT NULL UNIQUE,
    real_size INTEGER NOT NULL,
    blake3_hash TEXT NOT NULL,
    upload_date INTEGER NOT NULL,
    is_dir INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS chunks (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    chunk_id TEXT NOT NULL,
    file_id INTEGER NOT NULL REFERENCES files(id) ON DELETE CASCADE,
    chunk_offset INTEGER NOT NULL,
    original_size INTEGER NOT NULL,
    is_compressed INTEGER NOT NULL,
    nonce_hex TEXT NOT NULL,
    ciphertext_size INTEGER NOT NULL DEFAULT 0,
    data_shards INTEGER NOT NULL DEFAULT 10,
    parity_shards INTEGER NOT NULL DEFAULT 4
);
CREATE INDEX IF NOT EXISTS idx_chunks_file ON chunks(file_id);
CREATE INDEX IF NOT EXISTS idx_files_path ON files(virtual_path);
)";

struct LaterColumn {
  const char* table;
  const char* column;
  const char* alter;
};
constexpr LaterColumn kLaterColumns[] = {
    {"files", "inbox_path", "ALTER TABLE files ADD COLUMN inbox_path TEXT;"},
    // Where a rename put the row in the order of file ids (see kRenameMark).
    {"files", "renamed_seq", "ALTER TABLE files ADD COLUMN renamed_seq INTEGER;"},
};

// A rename keeps the row's id, yet a manifest copy taken before it names the
// file under its old path. So a rename takes the next file id for the row
// (the id sequence moves on, as it does for a new row): a copy taken up to id
// N names a file only when both its id and its renamed_seq are at most N.
constexpr std::string_view kRenameMark = R"(
CREATE TRIGGER IF NOT EXISTS files_renamed AFTER UPDATE OF virtual_path ON files
WHEN NEW.virtual_path IS NOT OLD.virtual_path
BEGIN
  UPDATE sqlite_sequence SET seq = seq + 1 WHERE name = 'files';
  UPDATE files SET renamed_seq = (SELECT seq FROM sqlite_sequence WHERE name = 'files') WHERE id = NEW.id;
END;
)";

constexpr std::string_view kProbe = "SELECT count(*) FROM sqlite_master;";

bool has_column(Connection& c, const char* table, const char* column) {
  Statement s = c.prepare("SELECT 1 FROM pragma_table_info(?1) WHERE name = ?2");
  s.bind(1, table).bind(2, column);
  return s.step();
}

std::atomic<uint32_t> kdf_iterations{kManifestKdfIterations};

// The derivation count statement for the schema `schema` ("" for main).
std::string kdf_pragma(std::string_view schema) {
  return fmt::format("PRAGMA {}{}kdf_iter = {};", schema, schema.empty() ? "" : ".",
                     manifest_kdf_iterations());
}

// The key as a passphrase with the fixed derivation count; every keyed
// connection, the converted copy included, must use the same settings.
void apply_key(Connection& c, std::string_view key) {
  c.key(key);
  c.exec(kdf_pragma(""));
}

// Creates the file with mode 0600 when it does not exist, its directory entry
// synced: its key derives from public data, so the file mode is what keeps
// other local users out.
void create_private_file(env::Env& env, const std::filesystem::path& file) {
  try {
    env.write_new_file(file, "", 0600);
  } catch (const std::system_error&) {
    // dropped: the file is there already, or the open reports the failure
  }
}

Connection open_connection(env::Env& env, const std::filesystem::path& file,
                           std::chrono::milliseconds busy) {
  Connection c = Connection::open(env, file, sqlite::kOpenReadWriteCreate, busy);
  c.exec("PRAGMA foreign_keys = ON;");
  return c;
}

// WAL mode, every commit synced to the WAL before it is acknowledged.
void set_journal(Connection& c) {
  c.exec("PRAGMA journal_mode=WAL;");
  c.exec("PRAGMA synchronous=FULL;");
}

std::string errno_text(const std::system_error& e) { return e.code().message(); }

// Removes the temporary file (and its journal) unless disarmed.
struct TempFileGuard {
  env::Env& env;
  std::filesystem::path file;
  bool armed = true;
  ~TempFileGuard() {
    if (!armed) return;
    for (const auto& p : {file, std::filesystem::path(file.string() + "-journal")}) {
      try {
        env.remove(p);
      } catch (const std::system_error&) {
        // dropped: a leftover is removed by the next conversion
      }
    }
  }
};

// Encrypts a plain database in place: export into a keyed temporary copy,
// check that the copy opens with the key, then rename it over the original.
// The plain file stays untouched until that rename.
Connection convert_plain(env::Env& env, const std::filesystem::path& file, std::string_view key,
                         std::chrono::milliseconds busy) {
  std::filesystem::path tmp = file;
  tmp.replace_extension("db.encrypting");

  try {
    env.remove(tmp);  // a leftover of an interrupted run
  } catch (const std::system_error& e) {
    throw ManifestError::sqlite("cannot remove " + tmp.string() + ": " + errno_text(e));
  }
  try {
    env.remove(tmp.string() + "-journal");
  } catch (const std::system_error&) {
    // dropped: the export below fails on a journal it cannot handle
  }
  TempFileGuard guard{env, tmp};
  try {
    env.write_new_file(tmp, "", 0600);
  } catch (const std::system_error& e) {
    throw ManifestError::sqlite("cannot create " + tmp.string() + ": " + errno_text(e));
  }

  guarded([&] {
    Connection plain = open_connection(env, file, busy);
    Statement attach = plain.prepare("ATTACH DATABASE ?1 AS enc KEY ?2;");
    attach.bind(1, tmp.string()).bind_secret(2, key);
    attach.run();
    attach = Statement();
    plain.exec(kdf_pragma("enc"));
    plain.exec("SELECT sqlcipher_export('enc');");
    plain.exec("DETACH DATABASE enc;");
    plain.close();
  });

  // Frames of another writer still in the plain file's WAL would be applied
  // to the encrypted copy after the rename.
  std::optional<env::FileInfo> wal;
  try {
    wal = env.stat(file.string() + "-wal");
  } catch (const std::system_error&) {
    // unreadable metadata reads as no WAL, as before
  }
  if (wal && wal->size > 0) throw ManifestError::sqlite("database is locked");

  guarded([&] {
    Connection check = open_connection(env, tmp, busy);
    apply_key(check, key);
    check.exec(kProbe);
    check.close();
  });

  try {
    env.rename(tmp, file);
  } catch (const std::system_error& e) {
    throw ManifestError::sqlite("cannot replace " + file.string() + ": " + errno_text(e));
  }
  guard.armed = false;
  try {
    env.sync_dir(file.has_parent_path() ? file.parent_path() : std::filesystem::path("."));
  } catch (const std::system_error& e) {
    // The rename may not survive a crash: say so instead of going on.
    throw ManifestError::sqlite("cannot sync the directory of " + file.string() + ": " +
                                errno_text(e));
  }

  return guarded([&] {
    Connection c = open_connection(env, file, busy);
    apply_key(c, key);
    set_journal(c);
    create_manifest_schema(c);
    return c;
  });
}

}  // namespace

uint32_t manifest_kdf_iterations() { return kdf_iterations.load(std::memory_order_relaxed); }

void lower_manifest_kdf_iterations_for_tests(uint32_t iterations) {
  kdf_iterations.store(iterations, std::memory_order_relaxed);
}

void create_manifest_schema(Connection& conn) {
  guarded([&] {
    conn.exec(kSchema);
    // The shard rows and their holders (core/db/shard_rows.h).
    manifest_detail::create_shard_schema(conn);
    for (const auto& col : kLaterColumns) {
      if (!has_column(conn, col.table, col.column)) conn.exec(col.alter);
    }
    conn.exec(kRenameMark);
    // The queued files alone: a pass lists them, and a queue request asks
    // whether another row still names its inbox file.
    conn.exec("CREATE INDEX IF NOT EXISTS idx_files_inbox ON files(inbox_path) WHERE inbox_path IS NOT NULL;");
    manifest_detail::create_release_schema(conn);
    manifest_detail::create_placement_schema(conn);
    room_refusals::create_schema(conn);
    last_prunes::create_schema(conn);
  });
}

Manifest open_manifest(env::Env& env, const std::filesystem::path& file,
                       std::optional<std::string_view> key, std::chrono::milliseconds busy) {
  if (file.has_parent_path()) {
    try {
      env.create_dirs(file.parent_path());
    } catch (const std::system_error&) {
      // dropped: the open reports a real failure
    }
  }
  create_private_file(env, file);

  Connection conn = guarded([&] { return open_connection(env, file, busy); });
  if (key) {
    guarded([&] { apply_key(conn, *key); });
    try {
      conn.exec(kProbe);
    } catch (const SqliteError& e) {
      // A lock says nothing about the file's format: never convert then.
      if (e.is_busy()) throw ManifestError::sqlite(e);
      conn = Connection();
      return Manifest(convert_plain(env, file, *key, busy));
    }
  }
  // A new file keeps page maps, so that a compaction moves only what it
  // must (manifest_compaction.h). Asked of a new file alone: on a file that
  // has them the statement writes its header again.
  guarded([&] {
    Statement tables = conn.prepare(kProbe);
    const bool empty = tables.step() && tables.column_int64(0) == 0;
    tables = Statement();
    if (empty) conn.exec("PRAGMA auto_vacuum = INCREMENTAL;");
  });
  guarded([&] { set_journal(conn); });
  create_manifest_schema(conn);
  return Manifest(std::move(conn));
}

Connection open_manifest_read_only(env::Env& env, const std::filesystem::path& file,
                                  std::optional<std::string_view> key) {
  Connection c = Connection::open(env, file, sqlite::kOpenReadOnly);
  if (key) apply_key(c, *key);
  return c;
}

Connection open_manifest_copy(env::Env& env, const std::filesystem::path& file, std::string_view key) {
  return guarded([&] {
    // Never creates the file: a missing copy is the caller's failure.
    constexpr int kOpenReadWrite = sqlite::kOpenReadWriteCreate & ~0x4;
    Connection c = Connection::open(env, file, kOpenReadWrite, sqlite::kBusyTimeout);
    c.exec("PRAGMA foreign_keys = ON;");
    apply_key(c, key);
    Statement mode = c.prepare("PRAGMA journal_mode=DELETE;");
    const std::string got = mode.step() ? mode.column_text(0) : std::string();
    mode = Statement();
    if (got != "delete") throw SqliteError(SQLITE_ERROR, "cannot leave the write-ahead log (journal mode " + got + ")");
    c.exec("PRAGMA synchronous=FULL;");
    return c;
  });
}

void copy_manifest(env::Env& env, const std::filesystem::path& file,
                   const std::filesystem::path& dest, std::optional<std::string_view> key,
                   std::chrono::milliseconds busy) {
  try {
    env.write_new_file(dest, "", 0600);
  } catch (const std::system_error& e) {
    throw ManifestError::sqlite("cannot create " + dest.string() + ": " + errno_text(e));
  }
  TempFileGuard guard{env, dest};
  // Never creates the source: a missing manifest is the caller's concern.
  constexpr int kOpenReadWrite = sqlite::kOpenReadWriteCreate & ~0x4;
  guarded([&] {
    Connection src = Connection::open(env, file, kOpenReadWrite, busy);
    if (key) apply_key(src, *key);
    src.exec(kProbe);
    Statement attach = src.prepare("ATTACH DATABASE ?1 AS copy KEY ?2;");
    attach.bind(1, dest.string()).bind_secret(2, key ? *key : std::string_view());
    attach.run();
    attach = Statement();
    if (key) src.exec(kdf_pragma("copy"));
    src.exec("BEGIN;");
    src.exec(kProbe);  // the read transaction every table is copied under
    src.exec("SELECT sqlcipher_export('copy');");
    src.exec("COMMIT;");
    src.exec("DETACH DATABASE copy;");
    src.close();
  });
  guarded([&] {
    Connection check = open_connection(env, dest, busy);
    if (key) apply_key(check, *key);
    check.exec(kProbe);
    check.close();
  });
  // The copy's commit was synced by SQLite itself (a rollback journal with
  // full synchronisation), its directory entry by write_new_file.
  guard.armed = false;
}

void Manifest::execute_batch(std::string_view sql) {
  guarded([&] { conn_.exec(sql); });
}

void Manifest::close() {
  guarded([&] { conn_.close(); });
}

// ---- files ----

namespace {

// The date of a new row. SQLite takes 'now' from the env the connection was
// opened through (env_vfs.h), so the rows follow the node's clock.
#define NOW_UNIX_SQL "CAST(strftime('%s', 'now') AS INTEGER)"

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

// The exclusive upper bound of the paths below `dir` in byte order: every
// path beginning "dir/" sorts at or after "dir/" and before "dir0".
std::string below_upper(std::string_view dir) { return std::string(dir) + "0"; }

constexpr std::string_view kCountChunksOfPath =
    "SELECT COUNT(*) FROM chunks c JOIN files f ON c.file_id = f.id WHERE f.virtual_path = ?1";

}  // namespace

uint64_t Manifest::count_chunks_of_path(Statement& count, std::string_view path) {
  // The count is informative; a failure shows as 0 instead of failing the lookup.
  try {
    count.reset();
    count.bind(1, path);
    const uint64_t n = count.step() ? count.column_count(0) : 0;
    count.reset();
    return n;
  } catch (const SqliteError&) {
    return 0;
  }
}

void Manifest::insert_file(const FileRecord& r) {
  guarded([&] {
    Transaction tx(conn_);
    insert_file_rows(r);
    tx.commit();
  });
}

QueuedRecord Manifest::queued_upload_rows(const FileRecord& r, std::string_view inbox_path) {
  sqlite::CachedUse row(conn_, "SELECT inbox_path FROM files WHERE virtual_path = ?1 AND is_dir = 0");
  row->bind(1, r.virtual_path);
  const std::optional<std::string> current =
      row->step() ? row->column_optional_text(0) : std::nullopt;
  row->reset();
  if (current == inbox_path) {
    insert_file_rows(r);  // the new row carries no inbox mark
    return QueuedRecord::Recorded;
  }
  sqlite::CachedUse users(conn_, "SELECT COUNT(*) FROM files WHERE inbox_path = ?1");
  users->bind(1, inbox_path);
  const bool used = users->step() && users->column_count(0) > 0;
  users->reset();
  return used ? QueuedRecord::InboxStillQueued : QueuedRecord::InboxUnused;
}

QueuedRecord Manifest::record_queued_upload(const FileRecord& r, std::string_view inbox_path) {
  return guarded([&] {
    Transaction tx(conn_);
    const QueuedRecord out = queued_upload_rows(r, inbox_path);
    if (out == QueuedRecord::Recorded) tx.commit();
    return out;
  });
}

std::vector<QueuedUploadResult> Manifest::record_queued_uploads(
    const std::vector<QueuedUpload>& uploads) {
  return guarded([&] {
    std::vector<QueuedUploadResult> out(uploads.size());
    Transaction tx(conn_);
    for (size_t i = 0; i < uploads.size(); ++i) {
      conn_.exec("SAVEPOINT queued_upload");
      try {
        out[i].outcome = queued_upload_rows(*uploads[i].record, uploads[i].inbox_path);
      } catch (const SqliteError& e) {
        out[i].error = std::make_exception_ptr(ManifestError::sqlite(e));
        // A failure the engine already undid whole (the savepoint with it)
        // fails this statement, and with it the batch.
        conn_.exec("ROLLBACK TO queued_upload");
      }
      conn_.exec("RELEASE queued_upload");
    }
    tx.commit();
    return out;
  });
}

namespace {

std::optional<int64_t> id_of_path(Connection& conn, std::string_view path) {
  sqlite::CachedUse q(conn, "SELECT id FROM files WHERE virtual_path = ?1");
  q->bind(1, path);
  if (!q->step()) return std::nullopt;
  return q->column_int64(0);
}

}  // namespace

bool Manifest::record_upload_over(const FileRecord& r, std::optional<int64_t> row) {
  return guarded([&] {
    Transaction tx(conn_);
    if (id_of_path(conn_, r.virtual_path) != row) return false;
    insert_file_rows(r);
    tx.commit();
    return true;
  });
}

std::optional<int64_t> Manifest::row_id(std::string_view path) {
  return guarded([&] { return id_of_path(conn_, path); });
}

std::optional<std::string> Manifest::unreachable_name(std::string_view path, bool file,
                                                      std::string_view leaving) {
  return guarded([&]() -> std::optional<std::string> {
    sqlite::CachedUse kind(conn_, "SELECT is_dir FROM files WHERE virtual_path = ?1");
    auto is_dir_row = [&kind](std::string_view p) -> std::optional<bool> {
      kind->reset();
      kind->bind(1, p);
      std::optional<bool> out;
      if (kind->step()) out = kind->column_int32(0) != 0;
      kind->reset();
      return out;
    };
    for (size_t slash = path.find('/'); slash != std::string_view::npos;
         slash = path.find('/', slash + 1)) {
      const std::string_view above = path.substr(0, slash);
      if (above != leaving && is_dir_row(above) == false) {
        return fmt::format("Not a directory: {}", above);
      }
    }
    if (!file || path == leaving) return std::nullopt;
    if (const auto here = is_dir_row(path)) {
      if (!*here) return std::nullopt;  // replaces a stored file
      return fmt::format("Is a directory: {}", path);
    }
    sqlite::CachedUse below(conn_,
        "SELECT 1 FROM files WHERE virtual_path >= ?1 AND virtual_path < ?2 "
        "AND virtual_path <> ?3 LIMIT 1");
    below->bind(1, std::string(path) + "/").bind(2, below_upper(path)).bind(3, leaving);
    if (below->step()) return fmt::format("Is a directory: {}", path);
    return std::nullopt;
  });
}

void Manifest::insert_file_rows(const FileRecord& r) {
  {
    const std::optional<int64_t> replaced = release_rule::before_replace(conn_, r.virtual_path);
    sqlite::CachedUse file(conn_,
        "INSERT OR REPLACE INTO files (virtual_path, real_size, blake3_hash, upload_date, is_dir) "
        "VALUES (?1, ?2, ?3, ?4, 0)");
    file->bind(1, r.virtual_path)
        .bind(2, static_cast<int64_t>(r.real_size))
        .bind(3, r.blake3_hash)
        .bind(4, r.upload_date);
    file->run();
    const int64_t file_id = conn_.last_insert_rowid();

    sqlite::CachedUse chunk(conn_,
        "INSERT INTO chunks (chunk_id, file_id, chunk_offset, original_size, is_compressed, "
        "nonce_hex, ciphertext_size, data_shards, parity_shards) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
    for (const auto& c : r.chunks) {
      chunk->reset();
      chunk->bind(1, c.chunk_id)
          .bind(2, file_id)
          .bind(3, static_cast<int64_t>(c.chunk_offset))
          .bind(4, static_cast<int64_t>(c.original_size))
          .bind(5, int64_t{c.is_compressed ? 1 : 0})
          .bind(6, c.nonce_hex)
          .bind(7, static_cast<int64_t>(c.ciphertext_size))
          .bind(8, int64_t{c.data_shards})
          .bind(9, int64_t{c.parity_shards});
      chunk->run();
    }

    // A row of the same name (a chunk another record uses too) is replaced:
    // at another holder it is removed, its holder noted as released, and
    // written anew; at the same holder it stays, with the holder's peer id
    // of the new record, and a note of that copy is struck (it is used).
    sqlite::CachedUse current(conn_, "SELECT id, peer_id FROM shards WHERE fragment_id = ?1");
    sqlite::CachedUse replaced_shard(conn_, "DELETE FROM shard_rows WHERE id = ?1");
    sqlite::CachedUse same_holder(conn_, "UPDATE shard_holders SET holder = ?1 WHERE shard = ?2 AND holder IS NOT ?1");
    sqlite::CachedUse used_again(conn_, "DELETE FROM released WHERE name = ?1 AND kind = 1 AND +holder = ?2");
    sqlite::CachedUse shard(conn_, "INSERT INTO shard_rows (fragment_id, chunk_id, shard_index) VALUES (?1, ?2, ?3)");
    sqlite::CachedUse held(conn_, "INSERT INTO shard_holders (shard, holder) VALUES (?1, ?2)");
    for (const auto& s : r.shards) {
      const std::optional<std::string_view> holder_id =
          s.crypto_peer_id ? std::optional<std::string_view>(*s.crypto_peer_id) : std::nullopt;
      const int64_t holder = shard_rows::holder_ref(conn_, s.peer_id, holder_id);
      current->reset();
      current->bind(1, s.fragment_id);
      if (current->step()) {
        const int64_t row = current->column_int64(0);
        const bool same = current->column_text(1) == s.peer_id;
        current->reset();
        if (same) {
          same_holder->reset();
          same_holder->bind(1, holder).bind(2, row);
          same_holder->run();
          used_again->reset();
          used_again->bind(1, s.fragment_id).bind(2, s.peer_id);
          used_again->run();
          continue;
        }
        replaced_shard->reset();
        replaced_shard->bind(1, row);
        replaced_shard->run();
      }
      current->reset();
      shard->reset();
      shard->bind(1, s.fragment_id).bind(2, s.chunk_id).bind(3, int64_t{s.shard_index});
      shard->run();
      held->reset();
      held->bind(1, conn_.last_insert_rowid()).bind(2, holder);
      held->run();
    }
    release_rule::after_replace(conn_, replaced, file_id);
  }
}

FileRecord Manifest::get_file(std::string_view path) { return read_file(path, true); }

FileRecord Manifest::get_file_chunks(std::string_view path) { return read_file(path, false); }

FileRecord Manifest::read_file(std::string_view path, bool with_shards) {
  FileRecord r;
  r.virtual_path = std::string(path);
  int64_t file_id = 0;
  try {
    sqlite::CachedUse q(conn_,
        "SELECT id, real_size, blake3_hash, upload_date, inbox_path FROM files "
        "WHERE virtual_path = ?1 AND is_dir = 0");
    q->bind(1, path);
    if (!q->step()) throw ManifestError::not_found(std::string(path));
    file_id = q->column_int64(0);
    r.real_size = q->column_u64_bits(1);
    r.blake3_hash = q->column_text(2);
    r.upload_date = q->column_int64(3);
    r.inbox_path = q->column_optional_text(4);
  } catch (const SqliteError&) {
    // A failed lookup reads as a missing file.
    throw ManifestError::not_found(std::string(path));
  }

  guarded([&] {
    sqlite::CachedUse chunks(conn_,
        "SELECT chunk_id, chunk_offset, original_size, is_compressed, nonce_hex, "
        "ciphertext_size, data_shards, parity_shards FROM chunks WHERE file_id = ?1 "
        "ORDER BY chunk_offset");
    chunks->bind(1, file_id);
    while (chunks->step()) {
      ChunkRecord c;
      c.chunk_id = chunks->column_text(0);
      c.chunk_offset = chunks->column_u64_bits(1);
      c.original_size = chunks->column_u64_bits(2);
      c.is_compressed = chunks->column_int32(3) != 0;
      c.nonce_hex = chunks->column_text(4);
      c.ciphertext_size = chunks->column_u64_bits(5);
      c.data_shards = chunks->column_u8(6);
      c.parity_shards = chunks->column_u8(7);
      r.chunks.push_back(std::move(c));
    }
    if (!with_shards) return;
    sqlite::CachedUse shards(conn_,
        "SELECT fragment_id, chunk_id, shard_index, peer_id, crypto_peer_id FROM shards "
        "WHERE chunk_id = ?1");
    for (const auto& c : r.chunks) {
      shards->reset();
      shards->bind(1, c.chunk_id);
      while (shards->step()) {
        ShardRecord s;
        s.fragment_id = shards->column_text(0);
        s.chunk_id = shards->column_text(1);
        s.shard_index = shards->column_u8(2);
        s.peer_id = shards->column_text(3);
        s.crypto_peer_id = shards->column_optional_text(4);
        r.shards.push_back(std::move(s));
      }
    }
  });
  return r;
}

FileEntry Manifest::stat_file(std::string_view path) {
  FileEntry e;
  e.virtual_path = std::string(path);
  try {
    sqlite::CachedUse q(conn_, "SELECT real_size, upload_date, is_dir FROM files WHERE virtual_path = ?1");
    q->bind(1, path);
    if (!q->step()) throw ManifestError::not_found(std::string(path));
    e.size = q->column_u64_bits(0);
    e.upload_date = q->column_int64(1);
    e.is_dir = q->column_int32(2) != 0;
  } catch (const SqliteError&) {
    throw ManifestError::not_found(std::string(path));
  }
  if (!e.is_dir) {
    try {
      sqlite::CachedUse count(conn_, kCountChunksOfPath);
      e.chunks_count = count_chunks_of_path(*count, path);
    } catch (const SqliteError&) {
      e.chunks_count = 0;
    }
  }
  return e;
}

std::string Manifest::content_hash(std::string_view path) {
  try {
    sqlite::CachedUse q(conn_, "SELECT blake3_hash FROM files WHERE virtual_path = ?1");
    q->bind(1, path);
    if (!q->step()) throw ManifestError::not_found(std::string(path));
    return q->column_text(0);
  } catch (const SqliteError&) {
    throw ManifestError::not_found(std::string(path));
  }
}

std::vector<FileEntry> Manifest::list_dir(std::string_view dir) {
  std::string d(dir);
  while (!d.empty() && d.back() == '/') d.pop_back();
  const bool root = d.empty();
  const std::string prefix = root ? std::string() : d + "/";

  return guarded([&] {
    Statement rows = root ? conn_.prepare(
                                "SELECT virtual_path, real_size, upload_date, is_dir FROM files "
                                "ORDER BY virtual_path")
                          : conn_.prepare(
                                "SELECT virtual_path, real_size, upload_date, is_dir FROM files "
                                "WHERE virtual_path >= ?1 AND virtual_path < ?2 "
                                "ORDER BY virtual_path");
    if (!root) rows.bind(1, prefix).bind(2, below_upper(d));
    std::optional<Statement> count;
    std::unordered_map<std::string, size_t> seen;  // child name -> its entry in `out`
    std::vector<FileEntry> out;
    while (rows.step()) {
      const std::string path = rows.column_text(0);
      std::string_view rem = path;
      if (root) {
        while (!rem.empty() && rem.front() == '/') rem.remove_prefix(1);
      } else {
        if (!starts_with(rem, prefix)) continue;
        rem.remove_prefix(prefix.size());
      }
      const size_t slash = rem.find('/');
      const std::string name(rem.substr(0, slash));
      if (name.empty()) continue;
      const uint64_t row_size = rows.column_u64_bits(1);
      if (auto it = seen.find(name); it != seen.end()) {
        // A directory's size is what it holds: every file below it, however deep.
        FileEntry& dir_entry = out[it->second];
        if (dir_entry.is_dir && slash != std::string_view::npos) {
          dir_entry.size = row_size > UINT64_MAX - dir_entry.size ? UINT64_MAX : dir_entry.size + row_size;
        }
        continue;
      }
      seen.emplace(name, out.size());

      FileEntry e;
      e.virtual_path = root ? name : d + "/" + name;
      e.upload_date = rows.column_int64(2);
      e.is_dir = rows.column_int32(3) != 0 || slash != std::string_view::npos;
      // A directory row has size 0; a deeper file row starts the sum.
      e.size = row_size;
      if (!e.is_dir) {
        if (!count) {
          try {
            count.emplace(conn_.prepare(kCountChunksOfPath));
          } catch (const SqliteError&) {
          }
        }
        e.chunks_count = count ? count_chunks_of_path(*count, e.virtual_path) : 0;
      }
      out.push_back(std::move(e));
    }
    return out;
  });
}

std::vector<std::string> Manifest::list_file_paths() {
  return guarded([&] {
    Statement q =
        conn_.prepare("SELECT virtual_path FROM files WHERE is_dir = 0 ORDER BY virtual_path");
    std::vector<std::string> out;
    while (q.step()) out.push_back(q.column_text(0));
    return out;
  });
}

std::vector<std::string> Manifest::list_file_paths_after(std::string_view after, size_t limit) {
  return guarded([&] {
    Statement q = conn_.prepare(
        "SELECT virtual_path FROM files WHERE is_dir = 0 AND virtual_path > ?1 "
        "ORDER BY virtual_path LIMIT ?2");
    q.bind(1, after).bind(2, static_cast<int64_t>(limit));
    std::vector<std::string> out;
    while (q.step()) out.push_back(q.column_text(0));
    return out;
  });
}

void Manifest::rename_file(std::string_view old_path, std::string_view new_path) {
  guarded([&] {
    Transaction tx(conn_);
    Statement kind = conn_.prepare("SELECT is_dir, id FROM files WHERE virtual_path = ?1");
    kind.bind(1, old_path);
    if (!kind.step()) throw ManifestError::not_found(std::string(old_path));
    const bool is_dir = kind.column_int32(0) != 0;
    const int64_t row = kind.column_int64(1);
    kind = Statement();

    if (!is_dir) {
      // A taken name is refused before the update: every rename over a
      // stored file (an editor's save) asks this first, and the engine would
      // report the failed statement as a fault of its own.
      if (old_path != new_path) {
        Statement taken = conn_.prepare("SELECT 1 FROM files WHERE virtual_path = ?1");
        taken.bind(1, new_path);
        if (taken.step()) throw ManifestError::sqlite("UNIQUE constraint failed: files.virtual_path");
      }
      Statement u = conn_.prepare("UPDATE files SET virtual_path = ?1 WHERE virtual_path = ?2");
      u.bind(1, new_path).bind(2, old_path);
      u.run();
      if (conn_.changes() == 0) throw ManifestError::not_found(std::string(old_path));
      // A file saved by deleting its name and renaming a new one onto it.
      if (old_path != new_path) release_rule::after_rename(conn_, row, old_path, new_path);
      tx.commit();
      return;
    }
    if (old_path == new_path) return;
    const std::string old_prefix = std::string(old_path) + "/";
    if (starts_with(new_path, old_prefix)) {
      throw ManifestError::sqlite(
          fmt::format("cannot move directory {} into itself ({})", old_path, new_path));
    }

    // The directory's row and every row below it, with their new paths.
    struct Move {
      int64_t id;
      std::string target;
    };
    std::vector<Move> moves;
    std::unordered_set<int64_t> moving;
    Statement rows = conn_.prepare(
        "SELECT id, virtual_path FROM files WHERE virtual_path = ?1 "
        "OR (virtual_path >= ?2 AND virtual_path < ?3)");
    rows.bind(1, old_path).bind(2, old_prefix).bind(3, below_upper(old_path));
    while (rows.step()) {
      const int64_t id = rows.column_int64(0);
      const std::string path = rows.column_text(1);
      moves.push_back({id, std::string(new_path) + path.substr(old_path.size())});
      moving.insert(id);
    }

    Statement taken = conn_.prepare("SELECT id FROM files WHERE virtual_path = ?1");
    for (const auto& m : moves) {
      taken.reset();
      taken.bind(1, m.target);
      if (taken.step() && !moving.contains(taken.column_int64(0))) {
        throw ManifestError::sqlite("UNIQUE constraint failed: files.virtual_path");
      }
    }
    // Park every moving row on a value no text path can equal first, so that
    // rows trading places inside the subtree never collide half way.
    Statement park = conn_.prepare("UPDATE files SET virtual_path = CAST(id AS BLOB) WHERE id = ?1");
    for (const auto& m : moves) {
      park.reset();
      park.bind(1, m.id);
      park.run();
    }
    Statement place = conn_.prepare("UPDATE files SET virtual_path = ?1 WHERE id = ?2");
    for (const auto& m : moves) {
      place.reset();
      place.bind(1, m.target).bind(2, m.id);
      place.run();
    }
    tx.commit();
  });
}

std::vector<std::string> Manifest::delete_file(std::string_view path) {
  return guarded([&] {
    Transaction tx(conn_);
    int64_t id = 0;
    try {
      Statement q = conn_.prepare("SELECT id FROM files WHERE virtual_path = ?1");
      q.bind(1, path);
      if (!q.step()) throw ManifestError::not_found(std::string(path));
      id = q.column_int64(0);
    } catch (const SqliteError&) {
      throw ManifestError::not_found(std::string(path));
    }

    std::vector<std::string> fragments;
    Statement f = conn_.prepare(
        "SELECT s.fragment_id FROM shards s JOIN chunks c ON s.chunk_id = c.chunk_id "
        "WHERE c.file_id = ?1");
    f.bind(1, id);
    while (f.step()) fragments.push_back(f.column_text(0));
    f = Statement();

    // The chunk rows go with it, and with a chunk's last row its shard rows
    // (the release triggers); the version stays at hand for a new one at the
    // name until the removal is released.
    release_rule::before_remove(conn_, id);
    conn_.execute("DELETE FROM files WHERE id = ?1", {id});
    tx.commit();
    return fragments;
  });
}

void Manifest::create_dir_entry(std::string_view path) {
  guarded([&] {
    conn_.execute(
        "INSERT OR IGNORE INTO files (virtual_path, real_size, blake3_hash, upload_date, is_dir) "
        "VALUES (?1, 0, '', " NOW_UNIX_SQL ", 1)",
        {std::string(path)});
  });
}

void Manifest::queue_inbox_file(std::string_view path, int64_t size, std::string_view inbox_path) {
  guarded([&] {
    // The version it replaces stays named by every snapshot until this one
    // is stored and can be rebuilt elsewhere.
    Transaction tx(conn_);
    const std::optional<int64_t> replaced = release_rule::before_replace(conn_, path);
    {
      // Every queued file runs it: prepared once (with the triggers a
      // replacement fires, its preparation cost more than the insert).
      sqlite::CachedUse insert(conn_,
          "INSERT OR REPLACE INTO files (virtual_path, real_size, blake3_hash, upload_date, is_dir, "
          "inbox_path) VALUES (?1, ?2, '', " NOW_UNIX_SQL ", 0, ?3)");
      insert->bind(1, path).bind(2, size).bind(3, inbox_path);
      insert->run();
    }
    release_rule::after_replace(conn_, replaced, conn_.last_insert_rowid());
    tx.commit();
  });
}

std::vector<std::pair<std::string, std::string>> Manifest::list_inbox_files() {
  return guarded([&] {
    // Read off the queued files' index (a sort by row there would walk the
    // whole table), then put in the order they were queued.
    Statement q = conn_.prepare(
        "SELECT id, virtual_path, inbox_path FROM files WHERE inbox_path IS NOT NULL AND is_dir = 0");
    std::vector<std::pair<int64_t, std::pair<std::string, std::string>>> rows;
    while (q.step()) rows.push_back({q.column_int64(0), {q.column_text(1), q.column_text(2)}});
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::pair<std::string, std::string>> out;
    out.reserve(rows.size());
    for (auto& row : rows) out.push_back(std::move(row.second));
    return out;
  });
}

std::optional<std::string> Manifest::queued_inbox(std::string_view path) {
  return guarded([&]() -> std::optional<std::string> {
    sqlite::CachedUse q(conn_, "SELECT inbox_path FROM files WHERE virtual_path = ?1 AND is_dir = 0");
    q->bind(1, path);
    std::optional<std::string> out = q->step() ? q->column_optional_text(0) : std::nullopt;
    q->reset();
    return out;
  });
}

void Manifest::clear_inbox_path(std::string_view path) {
  guarded([&] {
    conn_.execute("UPDATE files SET inbox_path = NULL WHERE virtual_path = ?1",
                  {std::string(path)});
  });
}

}  // namespace morvane::core
