// Linked into the unit test programs: their manifests never leave the test
// process, so they open them under a cheap key derivation instead of paying
// the real count's derivation on every keyed open. The programs that hand a
// manifest to a daemon or client program of their own keep the real count.
#include "core/db/manifest.h"

namespace {
const bool lowered = (morvane::core::lower_manifest_kdf_iterations_for_tests(2), true);
}  // namespace
