/*
 * Builds the text of a new node's config.conf by filling a fixed TOML template with the values
 * init collected. Settings without a placeholder, such as the API host, the shard counts and the
 * relay options, are literals, so their starting values change only by editing the template.
 * Nothing is written here: write_node in init.cc takes the returned string and replaces the file
 * with it. On a later init, configured_mountpoint scans that file for the first line starting with
 * the mountpoint key, so that key must stay at the start of its line.
 */
#include "cli/commands/init_config.h"

#include <fmt/format.h>

#include "core/toml_text.h"

namespace morvane::cli {
namespace {

// The placeholders take the quoted texts whole (quotes included).
constexpr std::string_view kTemplate = R"(# ── Node identity ────────────────────────────────────────────────────────────
[node]
# Cryptographic peer identifier (hex-encoded Blake3 hash of a random seed).
# Do NOT change this manually — it is regenerated automatically when needed.
peer_id      = {}
# TCP bind address and port for P2P shard exchange with other nodes.
listen_host  = {}
listen_port  = {}
# REST API bind address and port (used by the CLI and FUSE mount helper).
api_host     = "127.0.0.1"
api_port     = {}

# ── Storage ───────────────────────────────────────────────────────────────────
[storage]
# Space (in GB) offered to the network for storing other nodes' shards.
# This also caps how much of your own data can be distributed across peers.
contributed_gb = {}
# Absolute path to the directory that holds all locally stored shards.
chunks_dir     = {}
# SQLite database tracking every file, chunk and shard in the network.
manifest_db    = {}
# SQLite database tracking storage quotas and peer reliability scores.
quota_db       = {}

# ── FUSE mount ────────────────────────────────────────────────────────────────
[mount]
# Directory where the virtual filesystem will be exposed.
mountpoint       = {}
# Size (in MB) of the read-ahead cache used by the FUSE driver.
cache_mb         = 256
# Allow users other than the mount owner to access the filesystem.
# Requires `user_allow_other` in /etc/fuse.conf.
fuse_allow_other = false

# ── Cryptography ──────────────────────────────────────────────────────────────
[crypto]
# Argon2id parameters used to derive the encryption key from the passphrase.
# Increasing these values strengthens key derivation at the cost of CPU/RAM.
argon2_memory_kb    = {}
argon2_iterations   = {}
argon2_parallelism  = {}

# ── Erasure coding ────────────────────────────────────────────────────────────
[erasure]
# Number of data shards per chunk (minimum required to reconstruct the data).
# Data shards are always kept locally; increasing this raises local storage use.
data_shards   = 4
# Number of parity shards per chunk (redundancy stored on remote peers).
# With 2 parity shards the file survives the loss of any 2 remote peers.
parity_shards = 2

# ── Network ───────────────────────────────────────────────────────────────────
[network]
# Maximum size (in bytes) of each plaintext chunk before erasure encoding.
chunk_size_bytes        = 4194304
# TCP connection timeout (seconds) when contacting a remote peer.
connection_timeout_secs = 10
# Interval (seconds) between background cycles: peer-check → integrity sync.
# Lower values detect failures sooner but increase network traffic.
check_interval_secs     = 30

# ── Locale ────────────────────────────────────────────────────────────────────
[locale]
# Language used for CLI prompts and messages.
# Supported: auto, en, fr, ru, zh, de, ja
# "auto" detects the language from the system locale (LANG / LC_ALL).
language = "auto"

# ── LAN Discovery (mDNS) ──────────────────────────────────────────────────────
[discovery]
# "auto"     = scan from daemon startup, continuously
# "manual"   = only browse when 'morvane peers scan' is called
# "disabled" = no mDNS (useful for pure-internet deployments)
scan_mode          = "auto"
# Re-announce interval in auto mode (seconds). mDNS handles this internally;
# kept for forward compatibility.
scan_interval_secs = 60
# Automatically add discovered LAN peers without manual confirmation.
# Set to false to review them first with 'morvane peers scan'.
auto_add           = false

# ── Relay ─────────────────────────────────────────────────────────────────────
[relay]
# Set to true to allow this node to relay traffic for peers behind NAT.
# Only encrypted bytes are forwarded — the relay cannot read the content.
# Recommended on nodes with a public IP or open port.
enabled         = true
# Maximum number of simultaneously relayed TCP connections.
max_connections = 10
)";

}  // namespace

// Strings go through toml_basic_string, which supplies the quotes, while numbers are inserted bare
// as TOML integers. A mountpoint of /mnt/morvane thus gives a value of "/mnt/morvane" in quotes,
// and a contributed_gb of 10 gives plain 10. Quotes added around a placeholder in the template
// would double those already there.
std::string render_init_config(const InitConfigValues& v) {
  using core::toml_basic_string;
  // Placeholders are matched by position: the twelve arguments must follow the order of the twelve
  // empty brace pairs from top to bottom. fmt::runtime moves the format check from compile time to
  // run time, so a placeholder without an argument throws fmt::format_error here, while a surplus
  // argument is ignored and two swapped ones simply land under each other's keys. A literal brace
  // added to the template, even in one of its comments, has to be doubled. Braces inside a value,
  // for example in a path, need no such care, because fmt does not parse inserted text again.
  return fmt::format(fmt::runtime(kTemplate), toml_basic_string(v.peer_id),
                     toml_basic_string(v.listen_host), v.listen_port, v.api_port,
                     v.contributed_gb, toml_basic_string(v.chunks_dir),
                     toml_basic_string(v.manifest_db), toml_basic_string(v.quota_db),
                     toml_basic_string(v.mountpoint), v.argon2_memory_kb, v.argon2_iterations,
                     v.argon2_parallelism);
}

}  // namespace morvane::cli
