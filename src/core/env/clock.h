// The env's wall clock in the units the databases and peer records use.
#pragma once

#include <chrono>
#include <cstdint>

#include "core/env/env.h"

namespace morvane::core::env {

// Whole Unix seconds of the env's clock.
inline int64_t unix_seconds(Env& env) {
  return std::chrono::duration_cast<std::chrono::seconds>(env.now().time_since_epoch()).count();
}

}  // namespace morvane::core::env
