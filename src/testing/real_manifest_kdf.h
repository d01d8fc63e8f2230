// For a unit test that hands a manifest it made to one of the built programs:
// the manifests it opens while this lives use the real key derivation, as the
// program does; the lowered count of the unit tests comes back after.
#pragma once

#include <cstdint>

#include "core/db/manifest.h"

namespace morvane::testing {

class RealManifestKdf {
 public:
  RealManifestKdf() : lowered_(core::manifest_kdf_iterations()) {
    core::lower_manifest_kdf_iterations_for_tests(core::kManifestKdfIterations);
  }
  ~RealManifestKdf() { core::lower_manifest_kdf_iterations_for_tests(lowered_); }
  RealManifestKdf(const RealManifestKdf&) = delete;
  RealManifestKdf& operator=(const RealManifestKdf&) = delete;

 private:
  uint32_t lowered_;
};

}  // namespace morvane::testing
