/*
 * Checks the configuration code from two sides. The text tests feed strings to parse_config and
 * serialize_config and compare records, exact text or parts of error messages. The file tests run
 * load_config on a temporary root with the real environment, then look at the returned record, the
 * file left on disk and the captured log. Many inputs are kRequired with a piece added, cut or
 * replaced, so its wording and section order matter to the tests that edit it.
 */
#include "daemon/config/config.h"

#include <gtest/gtest.h>

#include <sstream>

#include "core/paths.h"
#include "daemon/logging/log_capture.h"
#include "testing/temp_root.h"

namespace morvane::daemon {
namespace {

using testing::read_text;
using testing::real_env;
using testing::TempRoot;
using testing::write_text;

// The exact bytes a fresh installation gets. A change of a default, a key's place or the spacing
// in serialize_config has to be matched here.
const char* const kDefaultFile =
    "[node]\n"
    "peer_id = \"unknown\"\n"
    "listen_host = \"0.0.0.0\"\n"
    "listen_port = 7474\n"
    "api_host = \"127.0.0.1\"\n"
    "api_port = 7475\n"
    "\n"
    "[storage]\n"
    "contributed_gb = 10\n"
    "\n"
    "[mount]\n"
    "mountpoint = \"/mnt/morvane\"\n"
    "cache_mb = 256\n"
    "fuse_allow_other = false\n"
    "\n"
    "[crypto]\n"
    "argon2_memory_kb = 65536\n"
    "argon2_iterations = 3\n"
    "argon2_parallelism = 4\n"
    "\n"
    "[erasure]\n"
    "data_shards = 10\n"
    "parity_shards = 4\n"
    "\n"
    "[network]\n"
    "chunk_size_bytes = 4194304\n"
    "connection_timeout_secs = 10\n"
    "check_interval_secs = 30\n"
    "\n"
    "[locale]\n"
    "language = \"auto\"\n"
    "\n"
    "[discovery]\n"
    "scan_mode = \"auto\"\n"
    "scan_interval_secs = 60\n"
    "auto_add = false\n"
    "\n"
    "[relay]\n"
    "enabled = true\n"
    "max_connections = 10\n"
    "circuit_enabled = false\n"
    "circuit_addrs = []\n"
    "\n"
    "[gc]\n"
    "enabled = true\n"
    "threshold_days = 180\n";

// Holds the required keys and nothing optional. It ends inside [network], so a bare key appended
// to it belongs to that section, while a new section needs its own header. Several values differ
// from the defaults, such as 4 and 2 shards against 10 and 4, so a test can tell a value that was
// read from one that was left alone.
const std::string kRequired =
    "[node]\npeer_id = \"node-a\"\nlisten_host = \"0.0.0.0\"\nlisten_port = 7474\n"
    "api_host = \"127.0.0.1\"\napi_port = 7475\n"
    "[storage]\ncontributed_gb = 10\n"
    "[mount]\nmountpoint = \"/mnt/x\"\ncache_mb = 1\nfuse_allow_other = false\n"
    "[crypto]\nargon2_memory_kb = 1\nargon2_iterations = 1\nargon2_parallelism = 1\n"
    "[erasure]\ndata_shards = 4\nparity_shards = 2\n"
    "[network]\nchunk_size_bytes = 100\nconnection_timeout_secs = 5\n";

// Pins the text byte for byte and also its size and line count, then reads it back to show that it
// stands for the same record as default_config().
TEST(Config, DefaultFileIsExact) {
  const std::string text = serialize_config(default_config());
  EXPECT_EQ(text, kDefaultFile);
  EXPECT_EQ(text.size(), 666u);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 46);
  auto back = parse_config(text);
  ASSERT_TRUE(std::holds_alternative<Config>(back));
  EXPECT_EQ(std::get<Config>(back), default_config());
  // The manifest key context is optional and absent from the default file.
  EXPECT_EQ(text.find("manifest_key_context"), std::string::npos);
  // Spelled out instead of using the constant: the manifest key is derived from this text, so a
  // changed built-in context should fail here.
  EXPECT_EQ(default_config().crypto.effective_manifest_key_context(), "Corvid ledgerseal 9");
  // So is the STUN server list, which then is the built-in one.
  EXPECT_EQ(text.find("stun_servers"), std::string::npos);
  EXPECT_EQ(default_config().discovery.effective_stun_servers().size(), 3u);
}

// Covers the empty list as well as a filled one, because an optional holding an empty vector must
// not collapse into an unset one on the way through the file.
TEST(Config, StunServerListIsASettingThatRoundTrips) {
  for (const std::vector<std::string>& servers :
       {std::vector<std::string>{}, std::vector<std::string>{"127.0.0.1:3478", "[::1]:9"}}) {
    Config c = default_config();
    c.discovery.stun_servers = servers;
    const std::string text = serialize_config(c);
    // The key is expected directly after auto_add, its place in the section, whether or not the
    // list has entries.
    EXPECT_NE(text.find("auto_add = false\nstun_servers = ["), std::string::npos) << text;
    auto back = parse_config(text);
    ASSERT_TRUE(std::holds_alternative<Config>(back));
    EXPECT_EQ(std::get<Config>(back), c);
    // For the empty list this must stay empty; falling back to the three built-in servers would
    // turn the probe on again.
    EXPECT_EQ(std::get<Config>(back).discovery.effective_stun_servers(), servers);
  }
  // A single string is not taken as a list of one, and the message names section and key together.
  auto wrong = parse_config(kRequired + "[discovery]\nstun_servers = \"x:1\"\n");
  ASSERT_TRUE(std::holds_alternative<std::string>(wrong));
  EXPECT_NE(std::get<std::string>(wrong).find("discovery.stun_servers"), std::string::npos);
}

// The check budget is optional: absent from a file while it has its
// default, written when it has another value, and read back as written.
TEST(Config, CheckBudgetIsAnOptionalSettingThatRoundTrips) {
  EXPECT_EQ(serialize_config(default_config()).find("check_budget_shards"), std::string::npos);
  // kRequired has a [network] section without the key, so this is the default surviving a section
  // that is present.
  EXPECT_EQ(std::get<Config>(parse_config(kRequired)).network.check_budget_shards, 2048u);
  Config c = default_config();
  c.network.check_budget_shards = 500;
  const std::string text = serialize_config(c);
  EXPECT_NE(text.find("check_interval_secs = 30\ncheck_budget_shards = 500\n"), std::string::npos) << text;
  auto back = parse_config(text);
  ASSERT_TRUE(std::holds_alternative<Config>(back));
  EXPECT_EQ(std::get<Config>(back), c);
  // The added line falls into [network], the last section of kRequired. The field is 64 bits wide,
  // so it is the sign check that refuses -1.
  auto wrong = parse_config(kRequired + "check_budget_shards = -1\n");
  ASSERT_TRUE(std::holds_alternative<std::string>(wrong));
  EXPECT_NE(std::get<std::string>(wrong).find("network.check_budget_shards"), std::string::npos);

  // The budget in bytes alike.
  EXPECT_EQ(serialize_config(default_config()).find("check_budget_mib"), std::string::npos);
  EXPECT_EQ(std::get<Config>(parse_config(kRequired)).network.check_budget_mib, 128u);
  // `c` still has 500 shards from above, so this also shows the two optional lines standing
  // together in their fixed order.
  c.network.check_budget_mib = 64;
  const std::string both = serialize_config(c);
  EXPECT_NE(both.find("check_budget_shards = 500\ncheck_budget_mib = 64\n"), std::string::npos) << both;
  auto again = parse_config(both);
  ASSERT_TRUE(std::holds_alternative<Config>(again));
  EXPECT_EQ(std::get<Config>(again), c);
}

// Starts from an empty root, so the load has to create the file itself. It must hold exactly the
// default text, and the log must name its path.
TEST(Config, MissingFileIsWrittenWithDefaults) {
  TempRoot root;
  LogCapture logs;
  Config c = load_config(real_env(), root.layout());
  EXPECT_EQ(c, default_config());
  EXPECT_EQ(read_text(root.layout().config_path()), kDefaultFile);
  EXPECT_NE(logs.text().find("Created default config at " + root.layout().config_path().string()),
            std::string::npos);
  // A second load reads the file back and writes nothing.
  EXPECT_EQ(load_config(real_env(), root.layout()), default_config());
}

TEST(Config, UnwritableDirectoryRunsOnDefaults) {
  if (geteuid() == 0) GTEST_SKIP() << "root ignores directory permissions";
  TempRoot root;
  LogCapture logs;
  std::filesystem::create_directories(root.layout().config_dir());
  // Read and search rights stay, so the path can still be looked up and found missing; without the
  // write right the file cannot be created in the directory.
  std::filesystem::permissions(root.layout().config_dir(), std::filesystem::perms::owner_read |
                                                       std::filesystem::perms::owner_exec);
  EXPECT_EQ(load_config(real_env(), root.layout()), default_config());
  EXPECT_NE(logs.text().find("Could not write default config to " + root.layout().config_path().string()),
            std::string::npos);
  // A failed write must leave no file behind, since a later start would take an empty or partial
  // one for the user's configuration.
  EXPECT_FALSE(std::filesystem::exists(root.layout().config_path()));
}

// Shows the two ways a default is kept: check_interval_secs is missing from a section that is
// present, while [gc], [locale] and [relay] are missing altogether.
TEST(Config, RequiredSectionsOnlyTakeOptionalDefaults) {
  auto r = parse_config(kRequired);
  ASSERT_TRUE(std::holds_alternative<Config>(r)) << std::get<std::string>(r);
  const auto& c = std::get<Config>(r);
  EXPECT_EQ(c.node.peer_id, "node-a");
  EXPECT_EQ(c.network.check_interval_secs, 30u);
  EXPECT_EQ(c.gc.threshold_days, 180u);
  EXPECT_EQ(c.erasure.data_shards, 4u);
  EXPECT_EQ(c.locale, LocaleConfig{});
  EXPECT_EQ(c.relay, RelayConfig{});
  EXPECT_FALSE(c.node.listen_addr_v6);
}

// Uses a fuller file with keys that read_config never asks for, such as chunks_dir under
// [storage], which must be ignored. It also stops partway through [relay] and has no [gc], so the
// remaining fields there take their defaults.
TEST(Config, ClientTemplateIsRead) {
  const std::string text =
      "# written by init\n[node]\npeer_id = \"abc\"\nlisten_host = \"0.0.0.0\"\n"
      "listen_port = 7474\napi_host = \"127.0.0.1\"\napi_port = 7475\n\n"
      "[storage]\ncontributed_gb = 20\nchunks_dir = \"/x\"\nmanifest_db = \"/y\"\nquota_db = \"/z\"\n"
      "[mount]\nmountpoint = \"/mnt/morvane\"\ncache_mb = 256\nfuse_allow_other = false\n"
      "[crypto]\nargon2_memory_kb = 65536\nargon2_iterations = 3\nargon2_parallelism = 4\n"
      "[erasure]\ndata_shards = 4\nparity_shards = 2\n"
      "[network]\nchunk_size_bytes = 4194304\nconnection_timeout_secs = 10\ncheck_interval_secs = 30\n"
      "[locale]\nlanguage = \"fr\"\n"
      "[discovery]\nscan_mode = \"auto\"\nscan_interval_secs = 60\nauto_add = false\n"
      "[relay]\nenabled = true\nmax_connections = 10\n";
  auto r = parse_config(text);
  ASSERT_TRUE(std::holds_alternative<Config>(r)) << std::get<std::string>(r);
  const auto& c = std::get<Config>(r);
  EXPECT_EQ(c.erasure.data_shards, 4u);
  EXPECT_EQ(c.erasure.parity_shards, 2u);
  EXPECT_EQ(c.storage.contributed_gb, 20u);
  EXPECT_EQ(c.gc, GcConfig{});
  EXPECT_FALSE(c.relay.circuit_enabled);
  EXPECT_TRUE(c.relay.circuit_addrs.empty());
  EXPECT_EQ(c.locale.language, "fr");
}

TEST(Config, AcceptedVariants) {
  // Works only for additions that bring their own section header, or that belong in [network].
  auto with = [](const std::string& extra) { return kRequired + extra; };
  struct Case {
    std::string text;
    std::function<void(const Config&)> check;
  };
  // The place of each piece matters. A positional `network = [...]` has to come before the first
  // header, or it would become a key of the section above it, and the [network] table is cut off
  // so the name is not defined twice. Likewise listen_addr_v6 goes in just before [storage] to
  // land in [node], and manifest_key_context just before [erasure] to land in [crypto]. 4294967295
  // is the largest value a uint32_t field takes.
  const Case cases[] = {
      {with("[unknown]\nx = 1\n"), [](const Config&) {}},
      {kRequired + "[relay]\ncircuit_addrs = [\"1.2.3.4:7474\"]\n",
       [](const Config& c) { EXPECT_EQ(c.relay.circuit_addrs.size(), 1u); }},
      // Positional section: missing trailing key takes its default.
      {std::string("network = [4194304, 10]\n") +
           kRequired.substr(0, kRequired.find("[network]")),
       [](const Config& c) { EXPECT_EQ(c.network.check_interval_secs, 30u); }},
      {kRequired.substr(0, kRequired.find("[storage]")) + "listen_addr_v6 = \"\"\n" +
           kRequired.substr(kRequired.find("[storage]")),
       [](const Config& c) { EXPECT_EQ(c.node.listen_addr_v6, std::optional<std::string>("")); }},
      {kRequired + "[gc]\nthreshold_days = 4294967295\n",
       [](const Config& c) { EXPECT_EQ(c.gc.threshold_days, 4294967295u); }},
      {kRequired.substr(0, kRequired.find("[erasure]")) +
           "manifest_key_context = \"site ctx\"\n" + kRequired.substr(kRequired.find("[erasure]")),
       [](const Config& c) {
         EXPECT_EQ(c.crypto.effective_manifest_key_context(), "site ctx");
       }},
  };
  for (const auto& tc : cases) {
    auto r = parse_config(tc.text);
    // The streamed std::get runs only when the assertion fails, that is, when the variant does
    // hold the error string.
    ASSERT_TRUE(std::holds_alternative<Config>(r)) << tc.text << "\n" << std::get<std::string>(r);
    tc.check(std::get<Config>(r));
  }
}

TEST(Config, RejectedTexts) {
  // Changes the first match only. `from` must occur in the text: otherwise find gives npos and
  // replace throws std::out_of_range.
  auto replace = [](std::string s, const std::string& from, const std::string& to) {
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  struct Case {
    std::string text;
    std::string in_error;
  };
  // An empty in_error matches every message, because find("") returns 0; it is used where toml++
  // itself rejects the text, such as a repeated key or a second [node], and the wording is the
  // library's. The other cases name the field or record the message must mention. 70000 and
  // 4294967296 lie above the limits of uint16_t and uint32_t, and PEER_ID fails because TOML keys
  // are case-sensitive.
  const Case cases[] = {
      {"", "missing field `node`"},
      {"# only a comment\n", "missing field `node`"},
      {"[node\n", ""},
      {replace(kRequired, "listen_port = 7474", "listen_port = 70000"), "listen_port"},
      {replace(kRequired, "listen_port = 7474", "listen_port = -1"), "listen_port"},
      {replace(kRequired, "listen_port = 7474", "listen_port = \"7474\""), "invalid type"},
      {replace(kRequired, "cache_mb = 1", "cache_mb = 1.5"), "cache_mb"},
      {replace(kRequired, "peer_id = \"node-a\"", "peer_id = \"a\"\npeer_id = \"b\""), ""},
      {kRequired + "[node]\nx = 1\n", ""},
      {replace(kRequired, "peer_id = \"node-a\"", "PEER_ID = \"a\""), "missing field `peer_id`"},
      {replace(kRequired, "[erasure]\ndata_shards = 4\nparity_shards = 2\n", ""),
       "missing field `erasure`"},
      {std::string("mount = 5\n") + kRequired.substr(0, kRequired.find("[mount]")),
       "struct MountConfig"},
      {std::string("node = [\"a\", \"b\"]\n") + kRequired.substr(kRequired.find("[storage]")),
       "struct NodeConfig with 6 elements"},
      {replace(kRequired, "fuse_allow_other = false", "fuse_allow_other = 0"), "fuse_allow_other"},
      {replace(kRequired, "mountpoint = \"/mnt/x\"", "mountpoint = 3"), "mountpoint"},
      {kRequired + "[relay]\ncircuit_addrs = [1]\n", "circuit_addrs"},
      {kRequired + "[gc]\nthreshold_days = 4294967296\n", "threshold_days"},
  };
  for (const auto& tc : cases) {
    auto r = parse_config(tc.text);
    ASSERT_TRUE(std::holds_alternative<std::string>(r)) << tc.text;
    EXPECT_NE(std::get<std::string>(r).find(tc.in_error), std::string::npos)
        << std::get<std::string>(r);
  }
}

TEST(Config, BrokenFilesFallBackAndStayUntouched) {
  // The entries fail at different stages: the empty text lacks its first section, the bytes ff fe
  // fail the UTF-8 check and are then treated as empty text, the third stops the TOML parser, and
  // the last parses but has no [erasure].
  const std::string bad_files[] = {
      "",                                                  // empty
      std::string("[node]\npeer_id = \"\xff\xfe\"\n"),    // not UTF-8
      "this is not toml",                                  // not TOML
      kRequired.substr(0, kRequired.find("[erasure]")),   // missing sections
  };
  for (const auto& text : bad_files) {
    TempRoot root;
    LogCapture logs;
    write_text(root.layout().config_path(), text);
    EXPECT_EQ(load_config(real_env(), root.layout()), default_config());
    // Compares the bytes after the load, since a user who made a typing mistake must find the file
    // as it was left.
    EXPECT_EQ(read_text(root.layout().config_path()), text);
    EXPECT_NE(logs.text().find("Failed to parse config: "), std::string::npos);
    EXPECT_NE(logs.text().find(", using defaults"), std::string::npos);
  }
}

// Something is at the path, so load_config does not try to write. Reading a directory fails, which
// counts as empty text, and hence the log complains about the missing `node` section rather than
// about the directory.
TEST(Config, DirectoryAtPathIsNotOverwritten) {
  TempRoot root;
  LogCapture logs;
  std::filesystem::create_directories(root.layout().config_path());
  EXPECT_EQ(load_config(real_env(), root.layout()), default_config());
  EXPECT_TRUE(std::filesystem::is_directory(root.layout().config_path()));
  EXPECT_NE(logs.text().find("Failed to parse config: missing field `node`"), std::string::npos);
}

}  // namespace
}  // namespace morvane::daemon
