/*
 * Turns config.conf into a Config and a Config into TOML text. parse_config has toml++ build a
 * tree, and read_config walks it section by section through a SectionReader, copying values over a
 * Config that starts out with its defaults. A problem travels as an exception up to parse_config,
 * which hands it back as a string; load_config logs that string and runs on the defaults. When no
 * file is there, load_config writes the output of serialize_config instead.
 */
#include "daemon/config/config.h"

#include <fmt/format.h>

#include <limits>
#include <stdexcept>
#include <toml++/toml.h>

#include "core/paths.h"
#include "core/toml_text.h"
#include "core/env/file_reads.h"
#include "core/env/synced_write.h"
#include "daemon/logging/logging.h"

namespace morvane::daemon {
namespace {

// Carries a finished message, with the position already in it where one is known.
// toml::parse_error keeps its position apart from its description, so parse_config handles the two
// types separately.
struct ParseError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string where(const toml::node& n) {
  const auto& b = n.source().begin;
  if (!b) return {};
  return fmt::format(" at line {} column {}", b.line, b.column);
}

// Words a node for an "invalid type" message: 1.5 becomes "floating point `1.5`". Each dereference
// relies on its case label, since value<T>() on a node of that very type holds a value.
std::string describe(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::string:
      return fmt::format("string \"{}\"", *n.value<std::string>());
    case toml::node_type::integer:
      return fmt::format("integer `{}`", *n.value<int64_t>());
    case toml::node_type::floating_point:
      return fmt::format("floating point `{}`", *n.value<double>());
    case toml::node_type::boolean:
      return fmt::format("boolean `{}`", *n.value<bool>());
    case toml::node_type::array:
      return "sequence";
    case toml::node_type::table:
      return "map";
    default:
      return "date-time";
  }
}

// Reads one section's fields in record order, from a table by name or from an
// array by position.
class SectionReader {
 public:
  // Keeps pointers into the parsed tree, so the tree must outlive the reader. A null value or a
  // date-time leaves both pointers unset: optional fields then keep their defaults and the first
  // required one throws.
  SectionReader(std::string_view section, std::string_view record, size_t field_count,
                const toml::node* value)
      : section_(section), record_(record), field_count_(field_count) {
    if (value == nullptr) return;
    if (auto* t = value->as_table()) {
      table_ = t;
    } else if (auto* a = value->as_array()) {
      // Positional form: `network = [4194304, 10]` fills the first two fields that read_config
      // asks for.
      array_ = a;
    } else if (value->is_date() || value->is_time() || value->is_date_time()) {
      // A date-time stands for an empty table.
    } else {
      // A plain scalar cannot stand for a section: `mount = 5` gives "invalid type: integer `5`,
      // expected struct MountConfig for key `mount`" and the position.
      throw ParseError(fmt::format("invalid type: {}, expected {} for key `{}`{}", describe(*value),
                                   record_, section_, where(*value)));
    }
  }

  // An absent optional key leaves `out` untouched, which is how the defaults in Config survive.
  void text(const char* key, std::string& out, bool required) {
    if (auto* n = next(key, required)) out = expect_string(key, *n);
  }
  void opt_text(const char* key, std::optional<std::string>& out) {
    if (auto* n = next(key, false)) out = expect_string(key, *n);
  }
  // TOML integers are signed 64-bit, so the value is checked against the range of the field's own
  // type. For a uint16_t port, 65535 passes and 70000 throws. For a uint64_t field the upper limit
  // cannot be reached, and only a negative number is refused.
  template <class U>
  void uint(const char* key, U& out, bool required) {
    auto* n = next(key, required);
    if (!n) return;
    // value_exact converts nothing, so 1.5 or "7474" is reported as a wrong type instead of being
    // rounded or parsed.
    auto v = n->value_exact<int64_t>();
    if (!v) throw type_error(key, *n, "an unsigned integer");
    constexpr uint64_t max = std::numeric_limits<U>::max();
    // The sign test has to stand beside the cast: -1 becomes 18446744073709551615 as uint64_t,
    // which equals the limit of a 64-bit field and would pass the second test.
    if (*v < 0 || static_cast<uint64_t>(*v) > max) {
      throw ParseError(fmt::format("invalid value: integer `{}`, expected an integer from 0 to {} "
                                   "for key `{}.{}`{}",
                                   *v, max, section_, key, where(*n)));
    }
    out = static_cast<U>(*v);
  }
  void boolean(const char* key, bool& out, bool required) {
    auto* n = next(key, required);
    if (!n) return;
    auto v = n->value_exact<bool>();
    if (!v) throw type_error(key, *n, "a boolean");
    out = *v;
  }
  // Sets the optional only when the key was there, which keeps an empty list apart from an absent
  // one: `stun_servers = []` turns the probe off, while no key means the built-in servers.
  void opt_text_list(const char* key, std::optional<std::vector<std::string>>& out) {
    std::vector<std::string> v;
    if (text_list(key, v, false)) out = std::move(v);
  }
  // True when the key was there.
  bool text_list(const char* key, std::vector<std::string>& out, bool required) {
    auto* n = next(key, required);
    if (!n) return false;
    auto* a = n->as_array();
    if (!a) throw type_error(key, *n, "a sequence of strings");
    // Gathered aside, so `out` changes only after every element has proved to be a string.
    std::vector<std::string> v;
    for (const auto& e : *a) {
      auto s = e.value_exact<std::string>();
      // The message names the list's key but gives the position of the offending element.
      if (!s) throw type_error(key, e, "a string");
      v.push_back(*s);
    }
    out = std::move(v);
    return true;
  }

 private:
  // Finds the node for one field. A table is searched by key, so the order in the file does not
  // matter and unknown keys go unnoticed; an array goes by position, and the key serves only the
  // messages. Null comes back only for an absent optional field, since a required one throws here.
  const toml::node* next(const char* key, bool required) {
    const toml::node* n = nullptr;
    if (table_) {
      n = table_->get(key);
    } else if (array_) {
      // Advances on each call, also for optional fields and past the end, so the n-th read call
      // matches the n-th element.
      size_t i = index_++;
      if (i < array_->size()) n = array_->get(i);
    }
    if (n == nullptr && required) {
      if (array_) {
        // For `node = ["a", "b"]` the first two reads succeed and the third, listen_port, finds
        // index 2 past the end: "invalid length 2, expected struct NodeConfig with 6 elements for
        // key `node`".
        throw ParseError(fmt::format("invalid length {}, expected {} with {} elements for key `{}`",
                                     array_->size(), record_, field_count_, section_));
      }
      throw ParseError(fmt::format("missing field `{}` for key `{}`", key, section_));
    }
    return n;
  }
  std::string expect_string(const char* key, const toml::node& n) {
    auto s = n.value_exact<std::string>();
    if (!s) throw type_error(key, n, "a string");
    return *s;
  }
  ParseError type_error(const char* key, const toml::node& n, std::string_view expected) {
    return ParseError(fmt::format("invalid type: {}, expected {} for key `{}.{}`{}", describe(n),
                                  expected, section_, key, where(n)));
  }

  std::string section_;
  std::string record_;
  size_t field_count_;
  // At most one of these two is set, and it decides whether fields are found by key or by
  // position.
  const toml::table* table_ = nullptr;
  const toml::array* array_ = nullptr;
  size_t index_ = 0;
};

const toml::node* required_section(const toml::table& root, const char* name) {
  auto* n = root.get(name);
  if (!n) throw ParseError(fmt::format("missing field `{}`", name));
  return n;
}

// Throws at the first problem, so a text with several reports just one, in the order of the
// sections below rather than of the file. Sections that are not asked for here are ignored.
Config read_config(const toml::table& root) {
  Config c;
  {
    // The order of the read calls is the element order of an array section. A call put between
    // existing ones would shift the meaning of arrays already in use.
    SectionReader r("node", "struct NodeConfig", 6, required_section(root, "node"));
    r.text("peer_id", c.node.peer_id, true);
    r.text("listen_host", c.node.listen_host, true);
    r.uint("listen_port", c.node.listen_port, true);
    r.text("api_host", c.node.api_host, true);
    r.uint("api_port", c.node.api_port, true);
    r.opt_text("listen_addr_v6", c.node.listen_addr_v6);
  }
  {
    SectionReader r("storage", "struct StorageConfig", 2, required_section(root, "storage"));
    r.uint("contributed_gb", c.storage.contributed_gb, true);
    // Optional fields are read after the required ones, so a short array is enough: `storage =
    // [10]` sets contributed_gb and leaves this default.
    r.uint("chunk_cache_mb", c.storage.chunk_cache_mb, false);
  }
  {
    SectionReader r("mount", "struct MountConfig", 3, required_section(root, "mount"));
    r.text("mountpoint", c.mount.mountpoint, true);
    r.uint("cache_mb", c.mount.cache_mb, true);
    r.boolean("fuse_allow_other", c.mount.fuse_allow_other, true);
  }
  {
    SectionReader r("crypto", "struct CryptoConfig", 4, required_section(root, "crypto"));
    r.uint("argon2_memory_kb", c.crypto.argon2_memory_kb, true);
    r.uint("argon2_iterations", c.crypto.argon2_iterations, true);
    r.uint("argon2_parallelism", c.crypto.argon2_parallelism, true);
    r.opt_text("manifest_key_context", c.crypto.manifest_key_context);
  }
  {
    SectionReader r("erasure", "struct ErasureConfig", 2, required_section(root, "erasure"));
    r.uint("data_shards", c.erasure.data_shards, true);
    r.uint("parity_shards", c.erasure.parity_shards, true);
  }
  {
    SectionReader r("network", "struct NetworkConfig", 3, required_section(root, "network"));
    r.uint("chunk_size_bytes", c.network.chunk_size_bytes, true);
    r.uint("connection_timeout_secs", c.network.connection_timeout_secs, true);
    r.uint("check_interval_secs", c.network.check_interval_secs, false);
    r.uint("check_budget_shards", c.network.check_budget_shards, false);
    r.uint("check_budget_mib", c.network.check_budget_mib, false);
  }
  // Optional sections: a missing one keeps the defaults already in `c`.
  if (auto* n = root.get("locale")) {
    SectionReader r("locale", "struct LocaleConfig", 1, n);
    r.text("language", c.locale.language, false);
  }
  if (auto* n = root.get("discovery")) {
    SectionReader r("discovery", "struct DiscoveryConfig", 4, n);
    r.text("scan_mode", c.discovery.scan_mode, false);
    r.uint("scan_interval_secs", c.discovery.scan_interval_secs, false);
    r.boolean("auto_add", c.discovery.auto_add, false);
    r.opt_text_list("stun_servers", c.discovery.stun_servers);
  }
  if (auto* n = root.get("relay")) {
    SectionReader r("relay", "struct RelayConfig", 4, n);
    r.boolean("enabled", c.relay.enabled, false);
    r.uint("max_connections", c.relay.max_connections, false);
    r.boolean("circuit_enabled", c.relay.circuit_enabled, false);
    r.text_list("circuit_addrs", c.relay.circuit_addrs, false);
  }
  if (auto* n = root.get("gc")) {
    SectionReader r("gc", "struct GcConfig", 2, n);
    r.boolean("enabled", c.gc.enabled, false);
    r.uint("threshold_days", c.gc.threshold_days, false);
  }
  return c;
}

// Config text is written as given: a value that is not UTF-8 keeps its bytes.
std::string quote(std::string_view s) { return core::toml_basic_string(s); }

// An empty vector gives "[]", which reads back as a list that is present but empty.
std::string list(const std::vector<std::string>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ", ";
    out += quote(v[i]);
  }
  return out + "]";
}

// TOML needs the words here; std::to_string would write 1 or 0, which SectionReader::boolean
// refuses.
const char* boolean(bool b) { return b ? "true" : "false"; }

}  // namespace

// The values come from the member initializers in config.h, which read_config also starts from, so
// a default is changed in one place.
Config default_config() { return Config{}; }


std::string serialize_config(const Config& c) {
  std::string out;
  auto line = [&out](std::string_view key, std::string_view value) {
    out += fmt::format("{} = {}\n", key, value);
  };
  // Puts a blank line before each section except the first, when `out` is still empty.
  auto header = [&out](std::string_view name) {
    if (!out.empty()) out += '\n';
    out += fmt::format("[{}]\n", name);
  };
  header("node");
  line("peer_id", quote(c.node.peer_id));
  line("listen_host", quote(c.node.listen_host));
  line("listen_port", std::to_string(c.node.listen_port));
  line("api_host", quote(c.node.api_host));
  line("api_port", std::to_string(c.node.api_port));
  // TOML has no null, so an unset optional is expressed by leaving its line out.
  if (c.node.listen_addr_v6) line("listen_addr_v6", quote(*c.node.listen_addr_v6));
  header("storage");
  line("contributed_gb", std::to_string(c.storage.contributed_gb));
  header("mount");
  line("mountpoint", quote(c.mount.mountpoint));
  line("cache_mb", std::to_string(c.mount.cache_mb));
  line("fuse_allow_other", boolean(c.mount.fuse_allow_other));
  header("crypto");
  line("argon2_memory_kb", std::to_string(c.crypto.argon2_memory_kb));
  line("argon2_iterations", std::to_string(c.crypto.argon2_iterations));
  line("argon2_parallelism", std::to_string(c.crypto.argon2_parallelism));
  if (c.crypto.manifest_key_context) {
    line("manifest_key_context", quote(*c.crypto.manifest_key_context));
  }
  header("erasure");
  line("data_shards", std::to_string(c.erasure.data_shards));
  line("parity_shards", std::to_string(c.erasure.parity_shards));
  header("network");
  line("chunk_size_bytes", std::to_string(c.network.chunk_size_bytes));
  line("connection_timeout_secs", std::to_string(c.network.connection_timeout_secs));
  line("check_interval_secs", std::to_string(c.network.check_interval_secs));
  // Left out at its default, because a missing key reads back as that same default. A value of 500
  // is written and survives the round trip.
  if (c.network.check_budget_shards != kDefaultCheckBudgetShards) {
    line("check_budget_shards", std::to_string(c.network.check_budget_shards));
  }
  if (c.network.check_budget_mib != kDefaultCheckBudgetMib) {
    line("check_budget_mib", std::to_string(c.network.check_budget_mib));
  }
  header("locale");
  line("language", quote(c.locale.language));
  header("discovery");
  line("scan_mode", quote(c.discovery.scan_mode));
  line("scan_interval_secs", std::to_string(c.discovery.scan_interval_secs));
  line("auto_add", boolean(c.discovery.auto_add));
  if (c.discovery.stun_servers) line("stun_servers", list(*c.discovery.stun_servers));
  header("relay");
  line("enabled", boolean(c.relay.enabled));
  line("max_connections", std::to_string(c.relay.max_connections));
  line("circuit_enabled", boolean(c.relay.circuit_enabled));
  line("circuit_addrs", list(c.relay.circuit_addrs));
  header("gc");
  line("enabled", boolean(c.gc.enabled));
  line("threshold_days", std::to_string(c.gc.threshold_days));
  return out;
}

// The tree lives only inside the try block; the Config returned owns copies of its strings.
std::variant<Config, std::string> parse_config(std::string_view text) {
  try {
    toml::table root = toml::parse(text);
    return read_config(root);
  } catch (const toml::parse_error& e) {
    const auto& b = e.source().begin;
    // toml++ keeps the position out of description(), so it is added here in the same wording as
    // where() uses.
    return fmt::format("{} at line {} column {}", e.description(), b.line, b.column);
  } catch (const ParseError& e) {
    return std::string(e.what());
  }
}

// A missing file and an unreadable one give the same empty result, so a caller that must tell them
// apart has to check for existence itself, as load_config does.
std::optional<std::string> read_config_text(core::env::Env& env,
                                            const std::filesystem::path& path) {
  try {
    // Followed when a link: the file holds no secret, and an administrator
    // may keep it elsewhere.
    return env.read_file(path, core::env::kMaxSmallFile, /*follow_links=*/true);
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

Config load_config(core::env::Env& env, const core::env::NodeLayout& layout) {
  const auto path = layout.config_path();
  auto log = logger(kTargetDaemon);
  // Only a path with nothing at it leads to writing. A file that is there but broken takes the
  // reading branch below, so the user's text is never replaced by defaults.
  if (!path_exists(env, path)) {
    Config defaults = default_config();
    std::string text;
    try {
      text = serialize_config(defaults);
    } catch (...) {
      return defaults;  // nothing to write; run on the defaults as they are
    }
    try {
      if (path.has_parent_path()) env.create_dirs(path.parent_path());
    } catch (const std::system_error&) {
      // dropped: a failure shows in the write below
    }
    // Not following links: a dangling one at the path must not make us
    // create its target.
    core::env::OpenOptions o;
    o.access = core::env::OpenOptions::Access::Write;
    o.create = o.truncate = true;
    o.mode = 0666;
    try {
      // Success or failure here changes only the log line; the caller gets the defaults both ways,
      // so a read-only disk does not stop the daemon.
      write_file_synced(env, path, text, o);
      log->info("Created default config at {}", path.string());
    } catch (const std::system_error&) {
      log->warn("Could not write default config to {}", path.string());
    }
    return defaults;
  }
  // An unreadable or non-UTF-8 file reads as the empty text, which then fails
  // for its missing sections.
  std::string text = read_config_text(env, path).value_or(std::string());
  if (!core::is_valid_utf8(text)) text.clear();
  auto parsed = parse_config(text);
  if (auto* c = std::get_if<Config>(&parsed)) return std::move(*c);
  log->warn("Failed to parse config: {}, using defaults", std::get<std::string>(parsed));
  return default_config();
}

}  // namespace morvane::daemon
