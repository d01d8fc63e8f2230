/*
 * Answers with the nodes discovery has found, less those the quota database already lists as
 * peers.
 */
#include "daemon/routes/discovery_routes.h"

#include <set>
#include <string>
#include <vector>

#include "core/db/quota_db.h"
#include "daemon/api/extract.h"
#include "daemon/discovery/discovery.h"

namespace morvane::daemon {

awaitable<api::Response> handle_discovered_peers(const ServiceSlot<discovery::Discovery>& discovery,
                                                 Databases& databases) {
  // A value of this handler's own, so the erase below leaves discovery's list as it was.
  auto found = discovery.get().discovered();
  auto list_ids = [](core::QuotaDb& q) {
    std::set<std::string> ids;
    try {
      for (const auto& p : q.list_peers()) ids.insert(p.peer_id);
    } catch (const std::exception&) {
      // dropped: every find is shown, which the owner can still decline
    }
    return ids;
  };
  auto listing = databases.with_quota(std::move(list_ids));
  const std::set<std::string> known = co_await std::move(listing);
  // After a failed peer listing `known` is empty and nothing is erased here.
  std::erase_if(found, [&](const auto& p) { return known.contains(p.peer_id); });
  co_return api::json_response(found);
}

}  // namespace morvane::daemon
