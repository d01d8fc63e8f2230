// A small RAII layer over the SQLite C API (SQLCipher build). Statement texts
// are always constants of the calling code; values travel as bound
// parameters, never inside the text.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/env/env.h"
#include "core/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace morvane::core::sqlite {

// An error of the database engine, or a column value that does not fit the
// type it is read as. what() is the engine's own message.
class SqliteError : public Error {
 public:
  SqliteError(int code, std::string message) : Error(std::move(message)), code_(code) {}
  // The extended result code (SQLITE_MISUSE for read conversions).
  int code() const { return code_; }
  // The primary result code (the low byte of the extended one).
  int primary_code() const { return code_ & 0xff; }
  // True when the engine gave up waiting for a lock.
  bool is_busy() const;
  std::string debug() const override;

 private:
  int code_;
};

// A value bound to a statement parameter.
using Value = std::variant<std::nullptr_t, int64_t, double, std::string>;

class Connection;

// One prepared statement. Movable, not copyable; finalized on destruction.
class Statement {
 public:
  Statement() = default;
  Statement(Statement&& o) noexcept;
  Statement& operator=(Statement&& o) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1 (?1, ?2, ...).
  Statement& bind(int index, int64_t v);
  Statement& bind(int index, double v);
  Statement& bind(int index, std::string_view v);
  Statement& bind(int index, const std::string& v) { return bind(index, std::string_view(v)); }
  Statement& bind(int index, const char* v) { return bind(index, std::string_view(v)); }
  Statement& bind(int index, std::nullptr_t);
  Statement& bind(int index, const std::optional<std::string>& v);
  Statement& bind(int index, const Value& v);
  // Refuse implicit int/bool/unsigned conversions: callers say which width.
  template <class T>
  Statement& bind(int index, T) = delete;

  // Binds a secret without the engine copying it; the text must stay alive
  // (and unchanged) until the statement is reset or finalized.
  Statement& bind_secret(int index, std::string_view v);

  // Binds the values to ?1, ?2, ... in order.
  Statement& bind_all(const std::vector<Value>& values);

  // Advances to the next row: true when a row is available, false when done.
  bool step();
  // Steps a statement that returns no rows to completion.
  void run();
  // Ready for another round with new bindings.
  void reset();

  // Typed column reads (index from 0). A NULL or a value of another type
  // fails with SqliteError, and so does an integer outside the target range.
  int64_t column_int64(int index) const;
  int32_t column_int32(int index) const;
  uint8_t column_u8(int index) const;
  uint32_t column_u32(int index) const;
  // A non-negative 64-bit value, e.g. COUNT(*).
  uint64_t column_count(int index) const;
  // 64-bit integer reinterpreted as unsigned (the same bits).
  uint64_t column_u64_bits(int index) const { return static_cast<uint64_t>(column_int64(index)); }
  double column_double(int index) const;  // REAL, or INTEGER widened
  std::string column_text(int index) const;
  // NULL reads as nothing; another non-text value fails.
  std::optional<std::string> column_optional_text(int index) const;
  std::optional<int64_t> column_optional_int64(int index) const;
  bool column_is_null(int index) const;

  sqlite3_stmt* raw() const { return stmt_; }

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  void check_bind(int rc) const;
  [[noreturn]] void column_error(int index, std::string_view what) const;
  int column_type_checked(int index, int expected, std::string_view expected_name) const;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

// Flags of the node's databases: read-write, create, URI names, no mutex.
inline constexpr int kOpenReadWriteCreate = 0x8046;
// Read-only, URI names, no mutex.
inline constexpr int kOpenReadOnly = 0x8041;
inline constexpr std::chrono::milliseconds kBusyTimeout{5000};

// One database connection. Movable, not copyable; closed on destruction.
// Not safe for use by two threads at once (opened without the engine mutex).
class Connection {
 public:
  Connection() = default;
  Connection(Connection&& o) noexcept;
  Connection& operator=(Connection&& o) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Opens the file through `env` (env_vfs.h) with the given SQLite open
  // flags; turns on extended result codes and sets the busy time-out.
  static Connection open(env::Env& env, const std::filesystem::path& file,
                         int flags = kOpenReadWriteCreate,
                         std::chrono::milliseconds busy_timeout = kBusyTimeout);

  // Applies the SQLCipher passphrase to the main database (same as a quoted
  // PRAGMA key, without putting the secret into statement text).
  void key(std::string_view passphrase);

  // Runs a batch of constant statements; stops at the first failure.
  void exec(std::string_view sql);
  Statement prepare(std::string_view sql);
  // A statement from the connection's cache, reset and with bindings cleared.
  // The reference stays valid until the connection goes away; do not hold two
  // uses of the same text at once.
  Statement& cached(std::string_view sql);

  // Runs one statement with the values bound to ?1, ?2, ...; returns the
  // number of rows it changed.
  uint64_t execute(std::string_view sql, const std::vector<Value>& params = {});

  int64_t last_insert_rowid() const;
  uint64_t changes() const;
  bool is_open() const { return db_ != nullptr; }
  // Closes now; a failure to close is reported.
  void close();
  sqlite3* raw() const { return db_; }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  void reset_cache();

  sqlite3* db_ = nullptr;
  std::unique_ptr<std::unordered_map<std::string, Statement>> cache_;
};

// A write transaction (BEGIN IMMEDIATE). Rolled back on destruction unless
// committed, so an exception on the way leaves nothing half written.
class Transaction {
 public:
  explicit Transaction(Connection& c);
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();
  void commit();

 private:
  Connection& conn_;
  bool done_ = false;
};

// One use of a statement from the connection's cache, reset when the use
// ends so that no read stays open.
class CachedUse {
 public:
  CachedUse(Connection& c, std::string_view sql) : s_(c.cached(sql)) {}
  ~CachedUse() { s_.reset(); }
  CachedUse(const CachedUse&) = delete;
  CachedUse& operator=(const CachedUse&) = delete;
  Statement* operator->() { return &s_; }
  Statement& operator*() { return s_; }

 private:
  Statement& s_;
};

}  // namespace morvane::core::sqlite
