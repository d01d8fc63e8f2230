#include "daemon/routes/session_key_routes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/db/manifest.h"
#include "daemon/maintenance/sync_pass.h"
#include "daemon/routes/route_state_test_util.h"

namespace morvane::daemon {

// The session key's storage as it is, held or not.
struct SessionKeysTestPeer {
  static core::Key raw(SessionKeys& keys) {
    return keys.slot_.with([](const SessionKeys::Slot& s) { return s.bytes; });
  }
};

namespace {

using morvane::testing::mode_of;
using morvane::testing::read_text;
using morvane::testing::write_text;

class SessionKeyRoutesTest : public ::testing::Test, public testing::RouteState {
 protected:
  api::Response set_key(const std::string& key, const std::string& verifier = {}) {
    core::api::SetSessionKeyBody body(key, verifier);
    return run(handle_set_session_key(deps_, body));
  }
};

TEST_F(SessionKeyRoutesTest, SessionKeyRejectsBadKeysAndChangesNothing) {
  struct Case {
    std::string key;
    const char* text;
  };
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
  EXPECT_FALSE(deps_.session_keys.copy());
  EXPECT_FALSE(std::filesystem::exists(layout().identity_conf_path()));
}

TEST_F(SessionKeyRoutesTest, SessionKeySetReplacedAndClearedWithZeroing) {
  EXPECT_EQ(set_key(std::string(64, 'A')).status, 204);
  core::Key aa;
  aa.fill(0xaa);
  EXPECT_EQ(deps_.session_keys.copy()->get(), aa);
  // The held bytes: replaced in place, then wiped when cleared.
  EXPECT_EQ(set_key(std::string(64, 'b')).status, 204);
  EXPECT_EQ(SessionKeysTestPeer::raw(deps_.session_keys)[0], 0xbb);
  EXPECT_EQ(run(handle_clear_session_key(deps_)).status, 204);
  EXPECT_FALSE(deps_.session_keys.copy());
  EXPECT_EQ(SessionKeysTestPeer::raw(deps_.session_keys), core::Key{});
  EXPECT_EQ(run(handle_clear_session_key(deps_)).status, 204);  // nothing held: still 204
  EXPECT_NE(logs_.str().find("Session key set"), std::string::npos);
  EXPECT_NE(logs_.str().find("Session key cleared"), std::string::npos);
}

// An unmount asks the key to go once what the mount queued is stored: kept
// while a queued file waits, cleared by the distribution that empties the
// queue; with nothing queued it goes at once. A new key drops the wish.
TEST_F(SessionKeyRoutesTest, KeyClearedWhenStoredWaitsForTheQueue) {
  auto clear_when_stored = [&](const char* query = "when=stored") {
    return run(handle_clear_session_key(deps_, query));
  };
  auto distribute = [&] {
    rt_.block_on([](maintenance::Deps d) -> awaitable<void> {
      co_await maintenance::distribute_queued_files(std::move(d));
    }(deps_.sync));
  };
  ASSERT_EQ(set_key(std::string(64, 'c')).status, 204);
  EXPECT_EQ(clear_when_stored().status, 204) << "nothing queued: cleared at once";
  EXPECT_FALSE(deps_.session_keys.copy());

  ASSERT_EQ(set_key(std::string(64, 'c')).status, 204);
  node_->manifest()->queue_inbox_file("um.bin", 3, (layout().inbox_dir() / "x.inbox").string());
  auto kept = clear_when_stored();
  EXPECT_EQ(kept.status, 202);
  EXPECT_EQ(kept.body, "Session key kept until the 1 file(s) queued through the mount are stored");
  EXPECT_TRUE(deps_.session_keys.copy());
  EXPECT_TRUE(deps_.session_keys.clear_pending());
  // Stored (its mark cleared as an upload clears it): the next distribution
  // finds nothing queued and lets the key go.
  node_->manifest()->clear_inbox_path("um.bin");
  distribute();
  EXPECT_FALSE(deps_.session_keys.copy());
  EXPECT_NE(logs_.str().find("Session key cleared: the files queued through the mount are stored"),
            std::string::npos);

  // Mounted again before the queue emptied: the new key stays.
  ASSERT_EQ(set_key(std::string(64, 'c')).status, 204);
  node_->manifest()->queue_inbox_file("um2.bin", 3, (layout().inbox_dir() / "y.inbox").string());
  EXPECT_EQ(clear_when_stored().status, 202);
  ASSERT_EQ(set_key(std::string(64, 'd')).status, 204);
  EXPECT_FALSE(deps_.session_keys.clear_pending());
  node_->manifest()->clear_inbox_path("um2.bin");
  distribute();
  EXPECT_TRUE(deps_.session_keys.copy());

  auto bad = clear_when_stored("when=later");
  EXPECT_EQ(bad.status, 400);
  EXPECT_TRUE(deps_.session_keys.copy()) << "a refused request changes nothing";
  EXPECT_EQ(clear_when_stored("").status, 204) << "a plain clear goes at once";
  EXPECT_FALSE(deps_.session_keys.copy());
}

TEST_F(SessionKeyRoutesTest, VerifierIsAddedOnceAndAtomically) {
  const auto path = layout().identity_conf_path();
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
  for (auto& e : std::filesystem::directory_iterator(layout().identity_dir())) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1u);
}

TEST_F(SessionKeyRoutesTest, VerifierWithoutIdentityFileOnlyWarns) {
  EXPECT_EQ(set_key(std::string(64, 'a'), "ab:cd").status, 204);
  EXPECT_TRUE(deps_.session_keys.copy());
  EXPECT_FALSE(std::filesystem::exists(layout().identity_conf_path()));
  EXPECT_NE(logs_.str().find("Could not read identity.conf to persist verifier: "),
            std::string::npos);
}

TEST(VerifierLine, EscapesAndNewline) {
  EXPECT_EQ(add_verifier_line("a = 1", "x\"y\\z"),
            "a = 1\npassphrase_verifier_hex = \"x\\\"y\\\\z\"\n");
  EXPECT_EQ(add_verifier_line("", "00:ff"), "passphrase_verifier_hex = \"00:ff\"\n");
  EXPECT_FALSE(add_verifier_line("# passphrase_verifier_hex\n", "00"));
}

}  // namespace
}  // namespace morvane::daemon
