// The errno a call fails with, for tests of the environment seam's refusals.
#pragma once

#include <functional>
#include <system_error>

namespace morvane::testing {

// The error code of the std::system_error that f throws; 0 when it returns.
inline int error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::system_error& e) {
    return e.code().value();
  }
  return 0;
}

}  // namespace morvane::testing
