// passwd, save-key and forget-key: the passphrases on a pseudo-terminal, the
// files they leave, the daemon as a fake.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "cli/commands/key_fixture_test_util.h"
#include "cli/i18n/i18n.h"
#include "cli/test_support.h"
#include "core/keys/identity_toml.h"

namespace morvane::cli {
namespace {

using namespace testing;

// Expected texts come from the catalogue the client itself prints from, so a reworded message does
// not break the comparison.
std::string tr(const char* key, std::vector<std::string> args = {}) {
  return i18n::translate(key, std::move(args));
}

// Each test has its own node directory with an identity.conf made from id_, and its own fake
// daemon. Runs find the directory through MORVANE_ROOT, so each needs env().
class Keys : public ::testing::Test {
 protected:
  void SetUp() override { root_.write("identity/identity.conf", id_.toml()); }
  EnvOverrides env() const { return {{"MORVANE_ROOT", root_.path().string()}}; }
  // Runs passwd on a terminal and answers its prompts in this order. The newline that ends an
  // answer is part of the argument, so a test can leave it out or type something else.
  RunResult passwd(const std::string& current, const std::string& fresh, const std::string& again,
                   const std::string& api) {
    return run_client_tty({"--api", api, "passwd"}, env(),
                          {{"Current passphrase: ", current},
                           {"New passphrase: ", fresh},
                           {"Confirm new passphrase: ", again}});
  }
  // A missing file reads as an empty string, so a test that must tell the two apart asks
  // std::filesystem::exists.
  std::string read(const char* rel) const {
    std::ifstream f(root_.path() / rel);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  // A file that cannot be looked up gives 0, so expecting 0600 or 0400 also proves that the file
  // is there.
  mode_t mode(const char* rel) const {
    struct stat st {};
    return ::stat((root_.path() / rel).c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }
  // The data key that `passphrase` opens in the current identity.conf.
  std::string open_data_key(const std::string& passphrase) const {
    // Derives a key from the passphrase and the salt now in the file, checks it against the
    // verifier, then unwraps the data key with it. The derivation parameters come from id_, not
    // from the file, so this works only as long as passwd keeps them.
    const auto table = core::parse_identity_toml(read("identity/identity.conf"));
    const auto salt = *core::from_hex(core::identity_string_field(table, "argon2_salt_hex"));
    const auto derived = core::derive_key(passphrase, salt, id_.params);
    // Not an ASSERT: those return without a value, which a function returning a string cannot do.
    EXPECT_TRUE(core::check_passphrase_verifier(
        derived.get(), core::identity_string_field(table, "passphrase_verifier_hex")));
    const auto data =
        core::unwrap_data_key(derived.get(), core::identity_string_field(table, "wrapped_data_key_hex"));
    return core::to_hex(data.get());
  }
  KeyedIdentity id_{"old"};
  TempDir root_;
  FakeDaemon daemon_;
};

// A session.key that is already there is rewritten with the data key; the next test shows that
// none is created where there was none. The daemon's empty JSON object is enough for it to count
// as running.
TEST_F(Keys, PasswdWrapsTheSameDataKeyAndRefreshesSessionKey) {
  root_.write("identity/session.key", "stale");
  daemon_.route_json("GET", "/status", "{}");
  const auto r = passwd("old\n", "a new passphrase\n", "a new passphrase\n", daemon_.url());
  ASSERT_EQ(r.status, 0) << r.err << r.tty;
  // Ends by saying that the old identity string still opens the data with the
  // old passphrase, and that the new one is to be kept.
  EXPECT_EQ(r.out, tr("passwd_identity_updated") + "\n" + tr("passwd_session_key_updated") + "\n" +
                       tr("passwd_daemon_running") + "\n" + tr("passwd_success") + "\n" +
                       tr("passwd_old_copies") + "\n");
  EXPECT_EQ(open_data_key("a new passphrase"), id_.data_hex());
  const auto table = core::parse_identity_toml(read("identity/identity.conf"));
  EXPECT_NE(core::identity_string_field(table, "argon2_salt_hex"), id_.salt_hex);
  // The texts depend on the new salt, so only their lengths are fixed here; open_data_key has
  // already used both fields above.
  EXPECT_EQ(core::identity_string_field(table, "passphrase_verifier_hex").size(), 85u);
  EXPECT_EQ(core::identity_string_field(table, "wrapped_data_key_hex").size(), 121u);
  EXPECT_EQ(core::identity_string_field(table, "peer_id"), id_.peer_id);
  EXPECT_EQ(mode("identity/identity.conf"), 0600u);
  EXPECT_EQ(read("identity/session.key"), id_.data_hex());
  EXPECT_EQ(mode("identity/session.key"), 0400u);
  EXPECT_EQ(daemon_.requests_to("GET", "/status").size(), 1u);
}

TEST_F(Keys, PasswdWithoutWrappedKeyMakesTheOldKeyTheDataKey) {
  // SetUp has already written the other identity, so the file is written again to match the new
  // id_.
  id_ = KeyedIdentity("old", /*wrapped_key=*/false);
  root_.write("identity/identity.conf", id_.toml());
  const auto r = passwd("old\n", "new\n", "new\n", "http://127.0.0.1:" + std::to_string(closed_port()));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(tr("passwd_daemon_not_running")), std::string::npos);
  // A short passphrase is taken, with a warning before anything is written.
  EXPECT_EQ(r.out.rfind(tr("passphrase_short_warning") + "\n" + tr("passwd_identity_updated"), 0), 0u)
      << r.out;
  EXPECT_EQ(open_data_key("new"), id_.data_hex());
  EXPECT_FALSE(std::filesystem::exists(root_.path() / "identity/session.key"));
}

// passwd must finish its checks before the first write: each refusal here exits with 1, prints one
// error line and leaves identity.conf byte for byte as it was.
TEST_F(Keys, PasswdRefusalsLeaveTheIdentityAlone) {
  const std::string before = read("identity/identity.conf");
  const std::string api = "http://127.0.0.1:" + std::to_string(closed_port());
  // Answers to prompts that are not reached are left empty. The third case fixes the order of two
  // checks: an empty new passphrase confirmed with "x" is a mismatch, and only when both are empty
  // is it refused as empty.
  struct Case {
    std::string current, fresh, again, error;
  } cases[] = {
      {"wrong\n", "", "", tr("mount_wrong_passphrase")},
      {"old\n", "a\n", "b\n", tr("init_passphrase_mismatch")},
      {"old\n", "\n", "x\n", tr("init_passphrase_mismatch")},
      {"old\n", "\n", "\n", tr("passwd_empty_error")},
  };
  for (const auto& c : cases) {
    const auto r = passwd(c.current, c.fresh, c.again, api);
    EXPECT_EQ(r.status, 1) << c.error;
    EXPECT_EQ(r.err, "Error: " + c.error + "\n");
    EXPECT_EQ(read("identity/identity.conf"), before);
  }
  // A wrong passphrase is refused before the new one is asked for.
  EXPECT_EQ(passwd("wrong\n", "", "", api).tty.find("New passphrase"), std::string::npos);
  // \x04 is Ctrl-D, which a terminal takes as the end of input: the read itself fails, and the
  // error says so instead of calling the passphrase wrong. 33 is the length of the expected text;
  // the cause after it is left open.
  EXPECT_EQ(passwd("\x04", "", "", api).err.substr(0, 33), "Error: Reading current passphrase");
}

TEST_F(Keys, PasswdNeedsAnIdentityWithASalt) {
  std::filesystem::remove(root_.path() / "identity/identity.conf");
  auto r = run_client({"passwd"}, env());
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(tr("identity_not_found", {(root_.path() / "identity/identity.conf").string()})),
            std::string::npos);
  root_.write("identity/identity.conf", "peer_id = \"abc\"\n");
  r = run_client({"passwd"}, env());
  EXPECT_EQ(r.err, "Error: identity.conf has no argon2_salt_hex \u2014 run 'morvane init' first\n");
}

// save-key goes by what the daemon's /status says about the identity, here the values of id_. The
// old content of session.key must not survive.
TEST_F(Keys, SaveKeyWritesTheDataKey) {
  daemon_.route_json("GET", "/status", id_.status_json("/mnt/x"));
  root_.write("identity/session.key", "stale");
  const auto r = run_client_tty({"--api", daemon_.url(), "save-key"}, env(),
                                {{"morvane passphrase: ", "old\n"}});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string file = (root_.path() / "identity/session.key").string();
  // The warning names the node's own identity directory, not the default one.
  const std::string dir = (root_.path() / "identity").string() + "/";
  EXPECT_EQ(r.out, tr("save_key_written", {file}) + "\n" + tr("save_key_warning", {dir}) + "\n");
  EXPECT_NE(r.out.find("Keep " + dir + " at mode 700."), std::string::npos);
  EXPECT_EQ(read("identity/session.key"), id_.data_hex());
  EXPECT_EQ(mode("identity/session.key"), 0400u);

  const auto wrong = run_client_tty({"--api", daemon_.url(), "save-key"}, env(),
                                    {{"morvane passphrase: ", "nope\n"}});
  EXPECT_EQ(wrong.err, "Error: " + tr("mount_wrong_passphrase") + "\n");
  EXPECT_EQ(read("identity/session.key"), id_.data_hex());
}

// Four ways to fail before there is a key: no daemon, a refused token, a reply that is no JSON,
// and a reply with an empty salt. None may leave a session.key behind, which the last line checks
// for all of them.
TEST_F(Keys, SaveKeyDaemonFailures) {
  auto r = run_client({"--api", "http://127.0.0.1:" + std::to_string(closed_port()), "save-key"}, env());
  EXPECT_EQ(r.err.substr(0, r.err.find('\n')), "Error: " + tr("daemon_not_responding"));
  daemon_.route("GET", "/status", FakeDaemon::Reply{401, "", ""});
  r = run_client({"--api", daemon_.url(), "save-key"}, env());
  // The refused token's file is named over the status.
  const std::string token_file = (root_.path() / "identity/api_token").string();
  EXPECT_TRUE(r.err.starts_with("Error: " + tr(std::filesystem::exists(token_file) ? "api_token_refused"
                                                                                     : "api_token_missing",
                                               {token_file})))
      << r.err;
  EXPECT_TRUE(r.err.ends_with("    0: " + tr("api_error", {"401 Unauthorized"}) + "\n")) << r.err;
  daemon_.route_json("GET", "/status", "{garbage");
  r = run_client({"--api", daemon_.url(), "save-key"}, env());
  EXPECT_EQ(r.status, 1);
  // identity.conf in the test directory does have a salt; the empty one in the daemon's reply
  // decides.
  daemon_.route_json("GET", "/status", R"({"argon2_salt_hex":""})");
  r = run_client({"--api", daemon_.url(), "save-key"}, env());
  EXPECT_EQ(r.err,
            "Error: identity.conf has no argon2_salt_hex \u2014 re-run 'morvane init' to migrate.\n");
  EXPECT_FALSE(std::filesystem::exists(root_.path() / "identity/session.key"));
}

// Forgetting a key that is not there is a success with its own message, so the command can be
// repeated. The second answer also shows that the first run removed the file.
TEST_F(Keys, ForgetKeyTwice) {
  root_.write("identity/session.key", id_.data_hex());
  auto r = run_client({"forget-key"}, env());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, tr("forget_key_done") + "\n");
  r = run_client({"forget-key"}, env());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, tr("forget_key_not_found") + "\n");
}

}  // namespace
}  // namespace morvane::cli
