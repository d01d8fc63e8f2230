// Kept for the client's tests until they move to the one support library.
#pragma once

#include "testing/temp_root.h"

namespace morvane::core::testing {
using morvane::testing::ScopedRoot;
using morvane::testing::TempDir;
}  // namespace morvane::core::testing
