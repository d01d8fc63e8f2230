/*
 * Runs the status, quota, session key and shutdown handlers against a real AppState on fresh
 * databases in a temporary node directory. Each request goes through run, which blocks on the
 * handler's coroutine and turns an ApiFailure into the response a client would get. The tests then
 * look past the response at what the handler left behind: the held key bytes, identity.conf with
 * its mode, and the captured log text. The two identity text helpers are tested directly, without
 * a node.
 */
#include "daemon/routes/core_routes.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <spdlog/sinks/ostream_sink.h>

#include <regex>
#include <sstream>

#include "core/db/manifest.h"
#include "core/db/quota_db.h"
#include "core/paths.h"
#include "daemon/node/app_state.h"
#include "daemon/logging/logging.h"
#include "testing/temp_root.h"
#include "testing/node_runtime.h"

namespace morvane::daemon {

// The session key's storage as it is, held or not.
struct SessionKeysTestPeer {
  // Reads the slot itself, because copy() yields nothing once the key is cleared and so could not
  // show whether the bytes were wiped.
  static core::Key raw(SessionKeys& keys) {
    return keys.slot_.with([](const SessionKeys::Slot& s) { return s.bytes; });
  }
};

namespace {

using testing::mode_of;
using testing::read_text;
using testing::TempRoot;
using testing::write_text;

// A state over fresh databases under a temporary node directory.
class RoutesTest : public ::testing::Test {
 protected:
  // Log output is redirected before the state is built, so tests can search logs_ for what the
  // handlers write.
  RoutesTest() : rt_(2, 2) {
    set_log_outputs({std::make_shared<spdlog::sinks::ostream_sink_mt>(logs_)}, default_log_filter());
    std::filesystem::create_directories(root_.layout().data_dir());
    // Only the directory is made, not identity.conf, so each test starts with no identity file and
    // writes its own where it needs one.
    std::filesystem::create_directories(root_.layout().identity_dir());
    state_ = std::make_shared<AppState>(rt_.io().get_executor(), NodeIdentity("node-a", NodeId{}),
                                        root_.layout(), Config{}, 7474, morvane::testing::real_env(), morvane::testing::test_node_runtime());
    auto quota = std::make_shared<core::QuotaDb>(core::open_quota_db(root_.layout().quota_db_path()));
    // 10 << 30 is 10 * 1073741824 = 10737418240, the figure the status and quota tests expect.
    quota->set_contributed_bytes(10ULL << 30);
    state_->databases().install_quota(quota);
    // The temporary string behind the view lives until the end of this whole statement, so the
    // view holds while open_manifest runs.
    state_->databases().install_manifest(std::make_shared<core::Manifest>(
        core::open_manifest(root_.layout().manifest_db_path(),
                            std::string_view(std::string(64, 'a')))));
    state_->peers().restore({"192.0.2.1:7474", "192.0.2.2:7474"}, {});
  }
  // The sink writes into logs_ by reference, so it is taken out of the logger here, before the
  // members are destroyed.
  ~RoutesTest() override { set_log_outputs({}, default_log_filter()); }

  // As the server answers: a route's failure becomes its status and text.
  api::Response run(awaitable<api::Response> a) {
    // Only ApiFailure is turned into a response; another exception escapes and fails the test.
    try {
      return rt_.block_on(std::move(a));
    } catch (const api::ApiFailure& f) {
      return api::Response::failure(f);
    }
  }
  api::Response set_key(const std::string& key, const std::string& verifier = {}) {
    // The handler takes the body by reference and may suspend while using it, so it is a named
    // local that outlives the blocking run.
    core::api::SetSessionKeyBody body(key, verifier);
    return run(handle_set_session_key(*state_, body));
  }

  // Members are destroyed in reverse order: state_ lets go of its share before rt_, whose executor
  // it was given, and the directory goes last.
  TempRoot root_;
  std::ostringstream logs_;
  Runtime rt_;
  std::shared_ptr<AppState> state_;
};

TEST_F(RoutesTest, StatusReportsStateAndIdentityDefaults) {
  auto r = run(handle_status(*state_));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.content_type, "application/json");
  // Uptime depends on the machine's load; the rest is exact.
  r.body = std::regex_replace(r.body, std::regex("\"uptime_secs\":[0-9]+"), "\"uptime_secs\":0");
  // The whole body is compared as text, so a renamed, added or reordered field fails here.
  EXPECT_EQ(r.body,
            "{\"version\":\"0.1.0 (build 257)\",\"peer_id\":\"node-a\",\"peers_count\":2,"
            "\"quota_used\":0,\"quota_total\":10737418240,\"uptime_secs\":0,"
            "\"mountpoint\":\"/mnt/morvane\",\"mounted\":false,\"argon2_salt_hex\":\"\","
            "\"argon2_memory_kb\":65536,\"argon2_iterations\":3,\"argon2_parallelism\":4,"
            "\"passphrase_verifier_hex\":\"\",\"wrapped_data_key_hex\":\"\"}");
  // The handler reads identity.conf on each request, so the new file shows without a restart. It
  // leaves out argon2_memory_kb, which keeps its default of 65536 beside the 7 iterations that
  // were set.
  write_text(root_.layout().identity_conf_path(),
             "peer_id = \"x\"\nargon2_salt_hex = \"abcd\"\nargon2_iterations = 7\n"
             "wrapped_data_key_hex = \"w\"\n");
  r = run(handle_status(*state_));
  EXPECT_NE(r.body.find("\"argon2_salt_hex\":\"abcd\",\"argon2_memory_kb\":65536,"
                        "\"argon2_iterations\":7"),
            std::string::npos);
  EXPECT_NE(r.body.find("\"wrapped_data_key_hex\":\"w\""), std::string::npos);
}

// Integers are cut to 32 bits: -1 becomes 4294967295, and 4294967297 (2^32 + 1) becomes 1. A value
// of the wrong type leaves that field's default. Text that does not parse gives defaults
// throughout, so even the good salt line ahead of the broken one is dropped.
TEST(IdentityValues, Table) {
  auto v = read_identity_values("argon2_iterations = -1\nargon2_memory_kb = \"big\"\n");
  EXPECT_EQ(v.argon2_iterations, 4294967295u);
  EXPECT_EQ(v.argon2_memory_kb, 65536u);
  v = read_identity_values("argon2_parallelism = 4294967297\npassphrase_verifier_hex = 5\n");
  EXPECT_EQ(v.argon2_parallelism, 1u);
  EXPECT_EQ(v.passphrase_verifier_hex, "");
  v = read_identity_values("argon2_salt_hex = \"ab\"\nnot toml [[");
  EXPECT_EQ(v.argon2_salt_hex, "");
  EXPECT_EQ(v.argon2_iterations, 3u);
}

TEST_F(RoutesTest, QuotaOnFreshNode) {
  auto r = run(handle_quota(*state_));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            "{\"contributed_bytes\":10737418240,\"used_bytes\":0,\"available_bytes\":10737418240}");
}

// Status and quota report one used figure: the node's own files, not the
// size of the chunk store (which also holds other nodes' shards and caches).
TEST_F(RoutesTest, StatusAndQuotaReportTheSameUsedBytes) {
  auto files = [](core::Manifest& m) {
    core::FileRecord f;
    f.virtual_path = "a.bin";
    f.real_size = 1234;
    f.blake3_hash = std::string(64, 'b');
    m.insert_file(f);
    // A directory entry adds nothing to the total, which stays 1234.
    m.create_dir_entry("dir");
  };
  rt_.block_on(state_->databases().with_manifest(files));
  // A figure unlike the file total, so a handler that took its used bytes from the quota database
  // would show 999999.
  rt_.block_on(state_->databases().with_quota([](core::QuotaDb& q) { q.set_used_bytes(999999); }));
  const auto status = nlohmann::json::parse(run(handle_status(*state_)).body);
  const auto quota = nlohmann::json::parse(run(handle_quota(*state_)).body);
  EXPECT_EQ(status.at("quota_used"), 1234);
  EXPECT_EQ(quota.at("used_bytes"), 1234);
  EXPECT_EQ(status.at("version"), std::string(core::kVersion));
}

TEST_F(RoutesTest, SessionKeyRejectsBadKeysAndChangesNothing) {
  struct Case {
    std::string key;
    const char* text;
  };
  // The length check counts bytes, not characters: 62 letters plus the two-byte \xC3\xA9 make 64,
  // so the last case passes it and fails at the hex decoding.
  const Case cases[] = {
      {std::string(63, 'a'), "key_hex must be exactly 64 hex characters (32 bytes)"},
      {std::string(65, 'a'), "key_hex must be exactly 64 hex characters (32 bytes)"},
      {std::string(63, 'a') + "g", "key_hex is not valid hexadecimal"},
      {std::string(62, 'a') + "\xC3\xA9", "key_hex is not valid hexadecimal"},
  };
  for (const auto& tc : cases) {
    auto r = set_key(tc.key, "v:1");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, tc.text);
  }
  EXPECT_FALSE(state_->session_key().copy());
  EXPECT_FALSE(std::filesystem::exists(root_.layout().identity_conf_path()));
}

TEST_F(RoutesTest, SessionKeySetReplacedAndClearedWithZeroing) {
  // Upper-case digits are accepted too: each "AA" pair decodes to 0xaa.
  EXPECT_EQ(set_key(std::string(64, 'A')).status, 204);
  core::Key aa;
  aa.fill(0xaa);
  EXPECT_EQ(state_->session_key().copy()->get(), aa);
  // The held bytes: replaced in place, then wiped when cleared.
  EXPECT_EQ(set_key(std::string(64, 'b')).status, 204);
  EXPECT_EQ(SessionKeysTestPeer::raw(state_->session_key())[0], 0xbb);
  EXPECT_EQ(run(handle_clear_session_key(*state_)).status, 204);
  EXPECT_FALSE(state_->session_key().copy());
  EXPECT_EQ(SessionKeysTestPeer::raw(state_->session_key()), core::Key{});
  EXPECT_EQ(run(handle_clear_session_key(*state_)).status, 204);  // nothing held: still 204
  EXPECT_NE(logs_.str().find("Session key set"), std::string::npos);
  EXPECT_NE(logs_.str().find("Session key cleared"), std::string::npos);
}

TEST_F(RoutesTest, VerifierIsAddedOnceAndAtomically) {
  const auto path = root_.layout().identity_conf_path();
  // There is no newline at the end, so one has to be added before the verifier or it would run
  // into the wrapped key's line.
  write_text(path, "peer_id = \"x\"\nwrapped_data_key_hex = \"00:11\"");
  std::filesystem::permissions(path, std::filesystem::perms(0600));
  EXPECT_EQ(set_key(std::string(64, 'a'), "ab:cd").status, 204);
  EXPECT_EQ(read_text(path),
            "peer_id = \"x\"\nwrapped_data_key_hex = \"00:11\"\npassphrase_verifier_hex = \"ab:cd\"\n");
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_NE(logs_.str().find("Passphrase verifier persisted to identity.conf"), std::string::npos);
  // A file left open to others (as earlier daemons created it) is closed
  // to them when the verifier joins it.
  write_text(path, "peer_id = \"x\"\n");
  // The new mode is the old one masked with 0600, so 0644 becomes 0600.
  std::filesystem::permissions(path, std::filesystem::perms(0644));
  EXPECT_EQ(set_key(std::string(64, 'a'), "ab:cd").status, 204);
  EXPECT_EQ(read_text(path), "peer_id = \"x\"\npassphrase_verifier_hex = \"ab:cd\"\n");
  EXPECT_EQ(mode_of(path), 0600u);
  // Present already (even empty): left alone.
  write_text(path, "passphrase_verifier_hex = \"\"\n");
  EXPECT_EQ(set_key(std::string(64, 'a'), "ef:01").status, 204);
  EXPECT_EQ(read_text(path), "passphrase_verifier_hex = \"\"\n");
  // No temporary files are left beside it.
  size_t entries = 0;
  // Only identity.conf may be here, after two rewrites by replacement and one post that changed
  // nothing.
  for (auto& e : std::filesystem::directory_iterator(root_.layout().identity_dir())) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1u);
}

// The key is set before the verifier is written, and a failed write is only logged, so the post
// still answers 204 and the key is held.
TEST_F(RoutesTest, VerifierWithoutIdentityFileOnlyWarns) {
  EXPECT_EQ(set_key(std::string(64, 'a'), "ab:cd").status, 204);
  EXPECT_TRUE(state_->session_key().copy());
  EXPECT_FALSE(std::filesystem::exists(root_.layout().identity_conf_path()));
  EXPECT_NE(logs_.str().find("Could not read identity.conf to persist verifier: "),
            std::string::npos);
}

TEST(VerifierLine, EscapesAndNewline) {
  EXPECT_EQ(add_verifier_line("a = 1", "x\"y\\z"),
            "a = 1\npassphrase_verifier_hex = \"x\\\"y\\\\z\"\n");
  EXPECT_EQ(add_verifier_line("", "00:ff"), "passphrase_verifier_hex = \"00:ff\"\n");
  // The name is searched for as plain text, so even a comment that mentions it counts as present
  // and nothing is added.
  EXPECT_FALSE(add_verifier_line("# passphrase_verifier_hex\n", "00"));
}

TEST_F(RoutesTest, ShutdownFiresOnce) {
  auto [tx, rx] = make_oneshot(rt_.io().get_executor());
  // The sender must be installed before the request, since firing it is what rx observes.
  state_->shutdown().install(std::move(tx));
  EXPECT_EQ(run(handle_shutdown(*state_)).status, 204);
  EXPECT_TRUE(rx.fired());
  // A repeated request is harmless: it answers 204 again and is logged a second time, which the
  // search from first + 1 confirms.
  EXPECT_EQ(run(handle_shutdown(*state_)).status, 204);
  const std::string text = logs_.str();
  const auto first = text.find("Shutdown requested via API");
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(text.find("Shutdown requested via API", first + 1), std::string::npos);
}

}  // namespace
}  // namespace morvane::daemon
