#include "daemon/node/databases.h"

#include "core/db/manifest.h"
#include "core/db/quota_db.h"

namespace morvane::daemon {

Databases::Databases() : manifest_("manifest.db", "manifest-db"), quota_("quota.db", "quota-db") {}

// The executors drain before the databases they serve are closed.
Databases::~Databases() = default;

void Databases::install_manifest(std::shared_ptr<core::Manifest> manifest) {
  manifest_.install(std::move(manifest));
}

void Databases::install_quota(std::shared_ptr<core::QuotaDb> quota) {
  quota_.install(std::move(quota));
}

}  // namespace morvane::daemon
