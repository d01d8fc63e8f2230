// The node's peer id, its Kademlia node id, the manifest key and the API token.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/env/env.h"
#include "daemon/config/config.h"

namespace morvane::daemon {

using NodeId = std::array<uint8_t, 32>;

// The peer id: the configured one unless empty or "unknown", else the one in
// identity.conf, else a new one (recorded in identity.conf when that file does
// not exist yet). A peer id from identity.conf or a new one is also stored in
// `config` and in the peer_id line of config.conf.
std::string resolve_peer_id(core::env::Env& env, const core::env::NodeLayout& layout,
                            Config& config);

// Rewrites every line of config.conf that starts with "peer_id" (after
// leading blanks) to carry `peer_id`. Errors are dropped.
void rewrite_config_peer_id(core::env::Env& env, const core::env::NodeLayout& layout,
                            std::string_view peer_id);
// The same rewrite on a text, for callers that hold it.
std::string rewrite_peer_id_lines(std::string_view text, std::string_view peer_id);

// The API bearer token from identity/api_token, or a new one written there.
std::string load_or_create_api_token(core::env::Env& env, const core::env::NodeLayout& layout);

using core::derive_manifest_key;

// The 32 bytes a 64-hex peer id decodes to, else the BLAKE3 hash of its text.
NodeId node_id_for(std::string_view peer_id);

// A new random peer id: BLAKE3 of 32 random bytes, in hex.
std::string generate_peer_id(core::env::Env& env);

}  // namespace morvane::daemon
