// The key of the manifest database, derived from public data: the node's peer
// id under a context text. The file's mode keeps other local users out.
#pragma once

#include <string>
#include <string_view>

namespace morvane::core {

// Context of the derivation when the crypto section of config.conf sets none.
inline constexpr std::string_view kDefaultManifestKeyContext = "Corvid ledgerseal 9";

// BLAKE3 key derivation of the peer id under `context`, as 64 lowercase hex
// characters.
std::string derive_manifest_key(std::string_view peer_id,
                                std::string_view context = kDefaultManifestKeyContext);

}  // namespace morvane::core
