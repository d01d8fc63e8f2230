// The daemon's configuration record, its defaults and config.conf.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/env/env.h"
#include "core/env/layout.h"
#include "core/keys/manifest_key.h"

namespace morvane::daemon {

using core::kDefaultManifestKeyContext;

struct NodeConfig {
  std::string peer_id = "unknown";
  std::string listen_host = "0.0.0.0";
  uint16_t listen_port = 7474;
  std::string api_host = "127.0.0.1";
  uint16_t api_port = 7475;
  std::optional<std::string> listen_addr_v6;
  bool operator==(const NodeConfig&) const = default;
};

struct StorageConfig {
  uint64_t contributed_gb = 10;
  // The most the cache of whole encrypted chunks may take, in MiB; the least
  // recently used go first. Optional in the file.
  uint64_t chunk_cache_mb = 2048;
  bool operator==(const StorageConfig&) const = default;
};

struct MountConfig {
  std::string mountpoint = "/mnt/morvane";
  uint64_t cache_mb = 256;
  bool fuse_allow_other = false;
  bool operator==(const MountConfig&) const = default;
};

struct CryptoConfig {
  uint32_t argon2_memory_kb = 65536;
  uint32_t argon2_iterations = 3;
  uint32_t argon2_parallelism = 4;
  // Optional: the context text from which the manifest key is derived.
  // Absent means kDefaultManifestKeyContext, and the default file omits it.
  std::optional<std::string> manifest_key_context;
  std::string_view effective_manifest_key_context() const {
    return manifest_key_context ? std::string_view(*manifest_key_context)
                                : kDefaultManifestKeyContext;
  }
  bool operator==(const CryptoConfig&) const = default;
};

struct ErasureConfig {
  size_t data_shards = 10;
  size_t parity_shards = 4;
  bool operator==(const ErasureConfig&) const = default;
};

// Shards a background pass checks at most, by default: at the default
// interval a store of 100,000 single-chunk files at 4+2 (600,000 shards) is
// checked whole in about 2.5 hours.
inline constexpr uint64_t kDefaultCheckBudgetShards = 2048;
// The bytes a background pass's checks read at most, by default, in MiB (of
// shards and cached chunks, here and at the holders together): at the
// default interval at most about 256 MiB a minute, whatever the files' size.
inline constexpr uint64_t kDefaultCheckBudgetMib = 128;

struct NetworkConfig {
  size_t chunk_size_bytes = 4194304;
  uint64_t connection_timeout_secs = 10;
  uint64_t check_interval_secs = 30;
  // Optional: shards a pass checks at most (0 counts as 1); the default file
  // omits it, and so does a file written while it has its default.
  uint64_t check_budget_shards = kDefaultCheckBudgetShards;
  // Optional: MiB a pass's checks read at most (0 counts as 1 byte); omitted
  // like the one above.
  uint64_t check_budget_mib = kDefaultCheckBudgetMib;
  bool operator==(const NetworkConfig&) const = default;
};

struct LocaleConfig {
  std::string language = "auto";
  bool operator==(const LocaleConfig&) const = default;
};

// The public STUN servers asked for the node's external address when the
// discovery section names none.
inline constexpr std::string_view kDefaultStunServers[] = {
    "stun.l.google.com:19302", "stun1.l.google.com:19302", "stun.cloudflare.com:3478"};

struct DiscoveryConfig {
  std::string scan_mode = "auto";
  uint64_t scan_interval_secs = 60;
  bool auto_add = false;
  // Optional: the STUN servers ("host:port") of the external-address probe,
  // tried in order; an empty list turns the probe off. Absent means
  // kDefaultStunServers, and the default file omits it.
  std::optional<std::vector<std::string>> stun_servers;
  std::vector<std::string> effective_stun_servers() const {
    if (stun_servers) return *stun_servers;
    return {std::begin(kDefaultStunServers), std::end(kDefaultStunServers)};
  }
  bool operator==(const DiscoveryConfig&) const = default;
};

struct RelayConfig {
  bool enabled = true;
  size_t max_connections = 10;
  bool circuit_enabled = false;
  std::vector<std::string> circuit_addrs;
  bool operator==(const RelayConfig&) const = default;
};

struct GcConfig {
  bool enabled = true;
  uint32_t threshold_days = 180;
  bool operator==(const GcConfig&) const = default;
};

struct Config {
  NodeConfig node;
  StorageConfig storage;
  MountConfig mount;
  CryptoConfig crypto;
  ErasureConfig erasure;
  NetworkConfig network;
  LocaleConfig locale;
  DiscoveryConfig discovery;
  RelayConfig relay;
  GcConfig gc;
  bool operator==(const Config&) const = default;
};

Config default_config();

// The TOML text of a configuration in the layout of the default file.
std::string serialize_config(const Config& config);

// Reads a TOML text into a Config: either the record or one description of
// the first problem found.
std::variant<Config, std::string> parse_config(std::string_view text);

// Loads config.conf (writing the defaults when it is missing). Never fails;
// a file that cannot be used is left alone and the defaults are returned.
Config load_config(core::env::Env& env, const core::env::NodeLayout& layout);

// The text of config.conf, or nothing when it cannot be read.
std::optional<std::string> read_config_text(core::env::Env& env, const std::filesystem::path& path);

}  // namespace morvane::daemon
