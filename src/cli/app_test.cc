// Drives the built program: exit statuses, where output goes, the id command
// against real identity files, and the token header check.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>

#include "cli/i18n/i18n.h"
#include "cli/test_support.h"
#include "core/keys/identity.h"

namespace morvane::cli {
namespace {

using testing::run_client;
using testing::TempDir;

// The expected text is looked up in the test process while the client translates in its own, so
// the comparisons hold only when both settle on the same language.
std::string label(const char* key) { return i18n::translate(key); }

// Each test gets its own fixture and so its own root directory: files written in one test are
// never seen by another, while several run() calls within a test share them.
class Client : public ::testing::Test {
 protected:
  testing::RunResult run(const std::vector<std::string>& args) {
    return run_client(args, {{"MORVANE_ROOT", root_.path().string()}});
  }
  TempDir root_;
};

TEST_F(Client, ExitStatusesAndStreams) {
  const auto none = run({});
  EXPECT_EQ(none.status, 2);
  EXPECT_TRUE(none.out.empty());
  const auto help_flag = run({"--help"});
  EXPECT_EQ(help_flag.status, 0);
  EXPECT_TRUE(help_flag.err.empty());
  // No arguments and --help print the same root help; only the stream and the exit status differ.
  EXPECT_EQ(none.err, help_flag.out);
  const auto help_cmd = run({"help"});
  EXPECT_EQ(help_cmd.status, 0);
  EXPECT_EQ(help_cmd.out, help_flag.out);
  EXPECT_EQ(run({"help", "peers"}).status, 0);
  EXPECT_EQ(run({"help", "peers"}).out, run({"peers", "--help"}).out);
  EXPECT_EQ(run({"help", "nope"}).status, 2);
  EXPECT_EQ(run({"quota"}).status, 2);
  EXPECT_EQ(run({"-V"}).out, "morvane 0.1.0 (build 257)\n");
}

TEST_F(Client, IdPrintsTheIdentityString) {
  // Of the last two members only "w" is expected back in the string; "v" must not appear in it.
  root_.write("identity/identity.conf",
              core::IdentityToml{std::string(64, 'c'), std::string(32, 'd'), 65536, 3, 4, "v", "w"}
                  .to_toml());
  const auto r = run({"id"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The wrapped data key travels as the string's sixth member.
  const core::IdentityFields expected{std::string(64, 'c'), std::string(32, 'd'), 65536, 3, 4,
                                      "w"};
  EXPECT_EQ(r.out, core::encode_identity_string(expected) + "\n");
  EXPECT_EQ(core::decode_identity_string(r.out.substr(0, r.out.size() - 1)), expected);
}

TEST_F(Client, IdAppliesNumberDefaultsAndLowBits) {
  // 4294967301 is 2^32 + 5, so its low 32 bits give 5, and -1 becomes 4294967295. The file has no
  // wrapped key, which reads as an empty string.
  root_.write("identity/identity.conf",
              "argon2_salt_hex = \"00\"\npeer_id = \"p\"\nargon2_memory_kb = \"65536\"\n"
              "argon2_iterations = 4294967301\nargon2_parallelism = -1\n");
  const auto r = run({"id"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(core::decode_identity_string(r.out.substr(0, r.out.size() - 1)),
            (core::IdentityFields{"p", "00", 65536, 5, 4294967295u, ""}));
}

TEST_F(Client, IdReportsAStringThatCouldNotBeWritten) {
  root_.write("identity/identity.conf", "peer_id = \"p\"\nargon2_salt_hex = \"00\"\n");
  // The identity is valid, so the failure can come only from the output: every write to /dev/full
  // fails for lack of space. The shell is used to redirect standard output there.
  const std::string command = "MORVANE_ROOT=" + root_.path().string() + " " +
                              MORVANE_CLIENT_BINARY + " id >/dev/full 2>/dev/null";
  const int status = std::system(command.c_str());
  // std::system returns a wait status, and WEXITSTATUS has meaning only after WIFEXITED holds.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
}

TEST_F(Client, IdFailures) {
  const auto path = (root_.path() / "identity/identity.conf").string();
  auto r = run({"id"});
  EXPECT_EQ(r.status, 1);
  // Without the node's identity, the likely cause is MORVANE_ROOT, not a
  // missing init (which would make a second node).
  EXPECT_EQ(r.err.rfind(label("error_label") + ": " + i18n::translate("identity_not_found", {path}) +
                            "\n\n" + label("caused_by_label") + ":\n    0: ",
                        0),
            0u)
      << r.err;
  EXPECT_NE(r.err.find("MORVANE_ROOT"), std::string::npos);

  root_.write("identity/identity.conf", "peer_id = \"abc\"\n");  // the daemon's own form
  r = run({"id"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, label("error_label") + ": Missing 'argon2_salt_hex' in identity.conf\n");

  // A number where a string belongs is reported the same way as an absent key.
  root_.write("identity/identity.conf", "peer_id = 5\nargon2_salt_hex = \"00\"\n");
  EXPECT_EQ(run({"id"}).err, label("error_label") + ": Missing 'peer_id' in identity.conf\n");

  root_.write("identity/identity.conf", "peer_id = \"unterminated\n");
  r = run({"id"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind(label("error_label") + ": Parsing identity.conf\n\n", 0), 0u) << r.err;

  root_.write("identity/identity.conf", std::string(2 * 1024 * 1024, '#'));
  EXPECT_EQ(run({"id"}).status, 1);  // oversized: refused, not read
}

TEST_F(Client, TokenThatIsNoHeaderValueFailsEveryCommand) {
  // The carriage return stands between other characters, so trimming the ends of the token would
  // not remove it.
  root_.write("identity/api_token", "abc\rdef\n");
  // A bare "help" is parsed as a command and so reaches the token check, unlike --help, which the
  // parse answers itself.
  for (const char* cmd : {"id", "help", "forget-key"}) {
    const auto r = run({cmd});
    EXPECT_EQ(r.status, 1) << cmd;
    EXPECT_EQ(r.err, label("error_label") + ": Building Authorization header\n");
  }
}

TEST_F(Client, HelpAndIdNeedNoTokenOrDaemon) {
  // No api_token file at all.
  EXPECT_EQ(run({"help"}).status, 0);
  root_.write("identity/identity.conf", "peer_id = \"p\"\nargon2_salt_hex = \"00\"\n");
  // The trailing slashes on the API address must not make the command fail.
  EXPECT_EQ(run({"--api", "http://127.0.0.1:1///", "id"}).status, 0);
}

}  // namespace
}  // namespace morvane::cli
