#include "core/api/records.h"

#include "core/bytes.h"

namespace morvane::core::api {

SetSessionKeyBody::~SetSessionKeyBody() {
  secure_zero(key_hex);
  secure_zero(verifier_hex);
}

nlohmann::ordered_json serialize_discovered_peer(const DiscoveredPeer& peer) { return to_json(peer); }

}  // namespace morvane::core::api
