// Always-on checks of invariants whose breach would corrupt stored data or a
// connection's byte stream. A failed check is a fault in this program, not
// an outside condition: it is reported and the process aborts, in release
// builds too, rather than carry on writing wrong data.
#pragma once

#include <string_view>

namespace morvane::core {

// Writes "Invariant broken: {text} ({condition}) at {file}:{line}" to
// standard error, hands it to the reporter when one is set, and aborts.
[[noreturn]] void check_failed(const char* condition, std::string_view text, const char* file, int line);

// Where a failed check is also reported: the daemon logs it, so the line
// reaches daemon.log before the process ends. Null: standard error only.
using CheckReporter = void (*)(std::string_view message);
void set_check_reporter(CheckReporter reporter);

}  // namespace morvane::core

#define MORVANE_CHECK(condition, text)                                       \
  do {                                                                       \
    if (!(condition)) [[unlikely]]                                           \
      ::morvane::core::check_failed(#condition, (text), __FILE__, __LINE__); \
  } while (false)
