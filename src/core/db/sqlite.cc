// Wraps SQLite connections, statements and transactions in owning objects that turn result codes
// into SqliteError. A connection prepares statements, which borrow its handle for error texts;
// values are bound, rows stepped and columns read on the statement. Cached statements belong to
// the connection and are finalized before its handle is closed. The macro must come before the
// SQLCipher header, which declares sqlite3_key_v2 only when it is set.
#define SQLITE_HAS_CODEC 1
#include "core/db/sqlite.h"

#include <fmt/format.h>
#include <sqlcipher/sqlite3.h>

#include <limits>

#include "core/db/env_vfs.h"
#include "core/db/sqlite_log.h"

namespace morvane::core::sqlite {
namespace {

// Expects rc to be an extended code once a connection is set up, as the comparison below is with
// the extended one: a unique violation gives 2067 on both sides and keeps the detailed message.
SqliteError engine_error(sqlite3* db, int rc) {
  const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  // The connection's message can lag behind for codes it did not record.
  if (db && sqlite3_extended_errcode(db) != rc) msg = sqlite3_errstr(rc);
  return SqliteError(rc, msg ? msg : "unknown error");
}

// Operations on a closed (or moved-from) handle fail instead of crashing.
void require_open(sqlite3* db) {
  if (db == nullptr) throw SqliteError(SQLITE_MISUSE, "database connection is closed");
}

const char* type_name(int t) {
  switch (t) {
    case SQLITE_INTEGER: return "integer";
    case SQLITE_FLOAT: return "real";
    case SQLITE_TEXT: return "text";
    case SQLITE_BLOB: return "blob";
    case SQLITE_NULL: return "null";
  }
  return "unknown";
}

}  // namespace

bool SqliteError::is_busy() const {
  // Compares primary codes so that extended variants count too: SQLITE_BUSY_SNAPSHOT is 517, and
  // 517 & 0xff is 5, SQLITE_BUSY.
  return primary_code() == SQLITE_BUSY || primary_code() == SQLITE_LOCKED;
}

std::string SqliteError::debug() const {
  return fmt::format("SqliteFailure(code: {}, message: {:?})", code_, std::string(what()));
}

// ---- Statement ----

Statement::Statement(Statement&& o) noexcept : db_(o.db_), stmt_(o.stmt_) {
  // The source gives up its pointers, or both destructors would finalize the same statement.
  o.db_ = nullptr;
  o.stmt_ = nullptr;
}

Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    if (stmt_) sqlite3_finalize(stmt_);
    db_ = o.db_;
    stmt_ = o.stmt_;
    o.db_ = nullptr;
    o.stmt_ = nullptr;
  }
  return *this;
}

Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

void Statement::check_bind(int rc) const {
  if (rc != SQLITE_OK) throw engine_error(db_, rc);
}

Statement& Statement::bind(int index, int64_t v) {
  check_bind(sqlite3_bind_int64(stmt_, index, v));
  return *this;
}
Statement& Statement::bind(int index, double v) {
  check_bind(sqlite3_bind_double(stmt_, index, v));
  return *this;
}
// SQLITE_TRANSIENT makes the engine copy the text, so the view may end after the call. The size is
// passed along, so no terminator is needed.
Statement& Statement::bind(int index, std::string_view v) {
  // Zero-length texts need a non-null pointer to bind as '' rather than NULL.
  check_bind(sqlite3_bind_text64(stmt_, index, v.empty() ? "" : v.data(), v.size(),
                                 SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}
Statement& Statement::bind_secret(int index, std::string_view v) {
  check_bind(sqlite3_bind_text64(stmt_, index, v.empty() ? "" : v.data(), v.size(), SQLITE_STATIC,
                                 SQLITE_UTF8));
  return *this;
}
Statement& Statement::bind(int index, std::nullptr_t) {
  check_bind(sqlite3_bind_null(stmt_, index));
  return *this;
}
Statement& Statement::bind(int index, const std::optional<std::string>& v) {
  return v ? bind(index, std::string_view(*v)) : bind(index, nullptr);
}
Statement& Statement::bind(int index, const Value& v) {
  // Each alternative of Value has an overload of exactly its type, which is preferred to the
  // deleted template.
  std::visit([&](const auto& x) { bind(index, x); }, v);
  return *this;
}
Statement& Statement::bind_all(const std::vector<Value>& values) {
  // values[0] goes to ?1. Too many values fail with SQLITE_RANGE; with too few, the remaining
  // parameters keep what they had, NULL in a fresh statement.
  for (size_t i = 0; i < values.size(); ++i) bind(static_cast<int>(i + 1), values[i]);
  return *this;
}

bool Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // Leave the statement ready for another run; the error stays reported.
  SqliteError err = engine_error(db_, rc);
  // The error is built before this reset, while the connection still describes the failed step.
  sqlite3_reset(stmt_);
  throw err;
}

void Statement::run() {
  while (step()) {
  }
}

void Statement::reset() {
  // The result is ignored because it only repeats a failure of the last step. A reset keeps the
  // bindings, so they are cleared separately; that also drops the pointers kept by bind_secret.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

void Statement::column_error(int index, std::string_view what) const {
  const char* name = sqlite3_column_name(stmt_, index);
  // A value that does not fit carries SQLITE_MISMATCH, which sets it apart from a bad index,
  // reported as SQLITE_RANGE.
  throw SqliteError(SQLITE_MISMATCH, fmt::format("Invalid column {} at index {}: {}",
                                                 name ? name : "?", index, what));
}

int Statement::column_type_checked(int index, int expected, std::string_view expected_name) const {
  // Checked first, since SQLite leaves reads of a column outside the result undefined. The type is
  // then tested before the value is read, because the engine would otherwise convert silently, for
  // example the text 'abc' to 0.
  if (index < 0 || index >= sqlite3_column_count(stmt_))
    throw SqliteError(SQLITE_RANGE, fmt::format("Invalid column index: {}", index));
  const int t = sqlite3_column_type(stmt_, index);
  if (t != expected)
    column_error(index, fmt::format("expected {}, found {}", expected_name, type_name(t)));
  return t;
}

int64_t Statement::column_int64(int index) const {
  column_type_checked(index, SQLITE_INTEGER, "integer");
  return sqlite3_column_int64(stmt_, index);
}

int32_t Statement::column_int32(int index) const {
  const int64_t v = column_int64(index);
  // Tested at 64 bits before narrowing: 2147483647 passes, 2147483648 fails instead of turning
  // negative.
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
    column_error(index, fmt::format("integer {} out of range", v));
  return static_cast<int32_t>(v);
}

uint8_t Statement::column_u8(int index) const {
  const int64_t v = column_int64(index);
  // 255 passes; 256 fails instead of wrapping to 0.
  if (v < 0 || v > 255) column_error(index, fmt::format("integer {} out of range", v));
  return static_cast<uint8_t>(v);
}

uint32_t Statement::column_u32(int index) const {
  const int64_t v = column_int64(index);
  if (v < 0 || v > std::numeric_limits<uint32_t>::max())
    column_error(index, fmt::format("integer {} out of range", v));
  return static_cast<uint32_t>(v);
}

uint64_t Statement::column_count(int index) const {
  const int64_t v = column_int64(index);
  // Without this test -1 would come out as 18446744073709551615.
  if (v < 0) column_error(index, fmt::format("integer {} out of range", v));
  return static_cast<uint64_t>(v);
}

double Statement::column_double(int index) const {
  if (index < 0 || index >= sqlite3_column_count(stmt_))
    throw SqliteError(SQLITE_RANGE, fmt::format("Invalid column index: {}", index));
  const int t = sqlite3_column_type(stmt_, index);
  // Integers beyond 2^53 may be rounded on widening: 9007199254740993 reads as 9007199254740992.
  if (t != SQLITE_FLOAT && t != SQLITE_INTEGER)
    column_error(index, fmt::format("expected real, found {}", type_name(t)));
  return sqlite3_column_double(stmt_, index);
}

std::string Statement::column_text(int index) const {
  column_type_checked(index, SQLITE_TEXT, "text");
  const auto* p = sqlite3_column_text(stmt_, index);
  // Asked after sqlite3_column_text, so that the length is that of the UTF-8 text just fetched.
  // Using it keeps embedded zero bytes.
  const int n = sqlite3_column_bytes(stmt_, index);
  return p ? std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
}

std::optional<std::string> Statement::column_optional_text(int index) const {
  // An index out of range still throws here; only a NULL gives nothing.
  if (column_is_null(index)) return std::nullopt;
  return column_text(index);
}

std::optional<int64_t> Statement::column_optional_int64(int index) const {
  if (column_is_null(index)) return std::nullopt;
  return column_int64(index);
}

bool Statement::column_is_null(int index) const {
  if (index < 0 || index >= sqlite3_column_count(stmt_))
    throw SqliteError(SQLITE_RANGE, fmt::format("Invalid column index: {}", index));
  return sqlite3_column_type(stmt_, index) == SQLITE_NULL;
}

// ---- Connection ----

Connection::Connection(Connection&& o) noexcept : db_(o.db_), cache_(std::move(o.cache_)) {
  o.db_ = nullptr;
}

Connection& Connection::operator=(Connection&& o) noexcept {
  if (this != &o) {
    // The old statements are finalized while the old handle is still open; the moved-in cache
    // replaces them below.
    reset_cache();
    if (db_) sqlite3_close_v2(db_);
    db_ = o.db_;
    cache_ = std::move(o.cache_);
    o.db_ = nullptr;
  }
  return *this;
}

Connection::~Connection() {
  reset_cache();
  // Unlike sqlite3_close, the v2 call accepts statements that are still alive elsewhere: the
  // engine frees the connection once the last is finalized.
  if (db_) sqlite3_close_v2(db_);
}

void Connection::reset_cache() { cache_.reset(); }

Connection Connection::open(env::Env& env, const std::filesystem::path& file, int flags,
                            std::chrono::milliseconds busy_timeout) {
  init_library_log();
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(file.c_str(), &db, flags, env_vfs_name(env));
  Connection c(db);  // closes the handle on every failure below
  // db is null when the engine could not allocate a handle; the error then takes the generic text
  // for rc.
  if (rc != SQLITE_OK) throw engine_error(db, rc);
  sqlite3_extended_result_codes(db, 1);
  // Capped at 2^30 ms, about 12 days, so that the count fits an int. Zero or less turns waiting
  // off.
  const int ms = static_cast<int>(std::min<int64_t>(busy_timeout.count(), 1 << 30));
  if (int e = sqlite3_busy_timeout(db, ms); e != SQLITE_OK) throw engine_error(db, e);
  return c;
}

void Connection::key(std::string_view passphrase) {
  require_open(db_);
  // Must come before the first access to the database. The passphrase is not tried here: a wrong
  // one shows up at the first read of the file.
  const int rc = sqlite3_key_v2(db_, "main", passphrase.data(), static_cast<int>(passphrase.size()));
  if (rc != SQLITE_OK) throw engine_error(db_, rc);
}

void Connection::exec(std::string_view sql) {
  require_open(db_);
  // sqlite3_exec needs a terminated string, which a string_view does not promise.
  const std::string text(sql);
  char* err = nullptr;
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    // Copied before the engine's buffer is freed.
    std::string msg = err ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    throw SqliteError(sqlite3_extended_errcode(db_), std::move(msg));
  }
}

Statement Connection::prepare(std::string_view sql) {
  require_open(db_);
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  // Compiles the first statement of the text only; batches belong in exec.
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
  if (rc != SQLITE_OK) throw engine_error(db_, rc);
  // Text holding only blanks or comments compiles without error but yields no statement.
  if (stmt == nullptr) throw SqliteError(SQLITE_MISUSE, "empty statement");
  return Statement(db_, stmt);
}

Statement& Connection::cached(std::string_view sql) {
  // The map lives on the heap and its nodes do not move, so references handed out survive both
  // later insertions and a move of the connection.
  if (!cache_) cache_ = std::make_unique<std::unordered_map<std::string, Statement>>();
  auto it = cache_->find(std::string(sql));
  if (it == cache_->end()) {
    // prepare runs before anything is inserted, so text that fails to compile leaves no entry.
    it = cache_->emplace(std::string(sql), prepare(sql)).first;
  } else {
    it->second.reset();
  }
  return it->second;
}

uint64_t Connection::execute(std::string_view sql, const std::vector<Value>& params) {
  Statement s = prepare(sql);
  s.bind_all(params);
  s.run();
  // SQLite counts the latest INSERT, UPDATE or DELETE; other statements, such as CREATE TABLE,
  // leave the earlier count standing.
  return changes();
}

int64_t Connection::last_insert_rowid() const {
  require_open(db_);
  return sqlite3_last_insert_rowid(db_);
}

uint64_t Connection::changes() const {
  require_open(db_);
  return static_cast<uint64_t>(sqlite3_changes64(db_));
}

void Connection::close() {
  // Must come first, as the connection's own cached statements would make sqlite3_close refuse.
  reset_cache();
  if (!db_) return;
  // Fails with SQLITE_BUSY while a statement prepared elsewhere is alive. The error is then
  // recorded and the handle left to the v2 close, so the object ends up closed either way.
  const int rc = sqlite3_close(db_);
  if (rc != SQLITE_OK) {
    SqliteError err = engine_error(db_, rc);
    sqlite3_close_v2(db_);
    db_ = nullptr;
    throw err;
  }
  db_ = nullptr;
}

// ---- Transaction ----

Transaction::Transaction(Connection& c) : conn_(c) { conn_.exec("BEGIN IMMEDIATE"); }

Transaction::~Transaction() {
  if (!done_) {
    try {
      conn_.exec("ROLLBACK");
    } catch (...) {
      // Nothing more to do: a failed rollback leaves the engine to undo the
      // open transaction when the connection closes.
    }
  }
}

void Transaction::commit() {
  conn_.exec("COMMIT");
  // Set only once COMMIT succeeded: if it throws, for example as busy, the destructor still rolls
  // back.
  done_ = true;
}

}  // namespace morvane::core::sqlite
