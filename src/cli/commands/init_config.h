// The config.conf that init writes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace morvane::cli {

struct InitConfigValues {
  std::string peer_id;
  uint16_t api_port = 7475;
  uint64_t contributed_gb = 10;
  std::string chunks_dir;
  std::string manifest_db;
  std::string quota_db;
  std::string mountpoint;
  uint32_t argon2_memory_kb = 65536;
  uint32_t argon2_iterations = 3;
  uint32_t argon2_parallelism = 4;
  // The peer address: MORVANE_LISTEN's when a node is made with it set, so
  // that the node keeps it when started later without it.
  std::string listen_host = "0.0.0.0";
  uint16_t listen_port = 7474;
};

// The commented template with its twelve values filled in (texts as TOML basic
// strings). Ends with one line feed.
std::string render_init_config(const InitConfigValues& v);

}  // namespace morvane::cli
