// Functions that the guarded wrappers must refuse to run under their lock.
// Built once per case by the lock_rule tests (see CMakeLists.txt): case 0 must
// compile, every other case must fail with the lock rule's message.
#include <string>

#include "daemon/runtime/runtime.h"

namespace morvane::daemon {

void lock_rule_case() {
  Guarded<std::string> g("text");
  SharedGuarded<std::string> s("text");
#if LOCK_RULE_CASE == 0
  // Values out, plain functions in: allowed.
  auto n = g.with([](std::string& v) { return v.size(); });
  auto copy = s.read([](const std::string& v) { return v; });
  s.write([](std::string& v) { v += "!"; });
  (void)n;
  (void)copy;
#elif LOCK_RULE_CASE == 1
  // A reference into the guarded value.
  g.with([](std::string& v) -> std::string& { return v; });
#elif LOCK_RULE_CASE == 2
  // A pointer into the guarded value.
  g.with([](std::string& v) { return v.data(); });
#elif LOCK_RULE_CASE == 3
  // A coroutine: its body would run (and wait) after the lock is gone.
  g.with([](std::string& v) -> awaitable<size_t> { co_return v.size(); });
#elif LOCK_RULE_CASE == 4
  // The read side of a read-write lock, by const reference.
  s.read([](const std::string& v) -> const std::string& { return v; });
#elif LOCK_RULE_CASE == 5
  // A coroutine under the write lock.
  s.write([](std::string& v) -> awaitable<void> { v.clear(); co_return; });
#endif
}

}  // namespace morvane::daemon
