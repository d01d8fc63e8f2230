#include "core/check.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

namespace morvane::core {
namespace {

std::atomic<CheckReporter> g_reporter{nullptr};

}  // namespace

void set_check_reporter(CheckReporter reporter) { g_reporter.store(reporter); }

void check_failed(const char* condition, std::string_view text, const char* file, int line) {
  const std::string message = fmt::format("Invariant broken: {} ({}) at {}:{}", text, condition, file, line);
  // Standard error first, with one plain write: it works whatever state the
  // logger is in.
  const std::string out = message + "\n";
  [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, out.data(), out.size());
  if (const CheckReporter report = g_reporter.load()) {
    try {
      report(message);
    } catch (...) {
      // dropped: the process ends either way
    }
  }
  std::abort();
}

}  // namespace morvane::core
