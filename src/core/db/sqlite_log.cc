#define SQLITE_HAS_CODEC 1
#include "core/db/sqlite_log.h"

#include <sqlcipher/sqlite3.h>

#include <atomic>
#include <mutex>

namespace morvane::core::sqlite {
namespace {

std::atomic<LibraryLogSink> g_sink{nullptr};

void forward(void*, int code, const char* message) {
  if (auto sink = g_sink.load(std::memory_order_acquire)) sink(code, message ? message : "");
}

}  // namespace

void set_library_log(LibraryLogSink sink) { g_sink.store(sink, std::memory_order_release); }

void init_library_log() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Fails only once the engine is initialised, which nothing here does
    // before this point; the log would then stay unhooked, never wrong.
    sqlite3_config(SQLITE_CONFIG_LOG, forward, nullptr);
    // The cipher layer's log settings are process-wide and set by pragma; its
    // first activation (the first keyed connection) puts back its defaults
    // (standard error) unless they were set after it, so a throw-away keyed
    // in-memory connection activates it and then carries the pragmas. Its
    // lines have no hook to forward them by; what they report reaches the
    // engine's log as the failing statement's error. A failure here leaves the
    // defaults, which the tests would show.
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_MEMORY, nullptr) == SQLITE_OK &&
        sqlite3_key(db, "x", 1) == SQLITE_OK) {
      sqlite3_exec(db, "PRAGMA cipher_log_level = NONE; PRAGMA cipher_log = off;", nullptr, nullptr, nullptr);
    }
    sqlite3_close_v2(db);
  });
}

}  // namespace morvane::core::sqlite
