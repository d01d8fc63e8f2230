// The mount program's command line and start-up, run as the built program
// against a fake daemon (no mount is made: each case ends before it).
#include <gtest/gtest.h>

#include "core/bytes.h"
#include "core/keys/passphrase_keys.h"
#include "mount/args.h"
#include "mount/startup.h"
#include "testing/fake_daemon.h"
#include "testing/run_program.h"
#include "testing/temp_root.h"

namespace morvane::mount {
namespace {

using morvane::testing::FakeDaemon;
using morvane::testing::run_program;

constexpr uint64_t kMiB = uint64_t{1} << 20;

// Argument 0 is the program name. In the `--mountpoint` form, flags and `-o` options both count.
// In the `<source> <mountpoint>` form, settings come only from `-o`, so `--allow-other` and `--api
// x` after `/mnt/b` change nothing. Options match as whole comma-separated items, so
// `allow_other_x` is ignored, and the last `api=` wins even when it is empty.
TEST(MountArgs, BothForms) {
  struct Case {
    std::vector<std::string> argv;
    std::string mountpoint, api;
    bool allow_other;
  };
  // Expected whenever no API value is given, including a trailing `--api` with nothing after it.
  const std::string def = "http://127.0.0.1:7475";
  const std::vector<Case> cases = {
      {{"m", "--mountpoint", "/mnt/a"}, "/mnt/a", def, false},
      {{"m", "--api", "http://x:1", "--allow-other", "--mountpoint", "/mnt/a"}, "/mnt/a", "http://x:1", true},
      {{"m", "--mountpoint", "/mnt/a", "--api"}, "/mnt/a", def, false},
      // A mount point whose name holds the letters does not open the mount to everyone.
      {{"m", "--mountpoint", "/mnt/allow_other_files"}, "/mnt/allow_other_files", def, false},
      {{"m", "--mountpoint", "/mnt/a", "-o", "rw,allow_other"}, "/mnt/a", def, true},
      {{"m", "src", "/mnt/b", "-o", "rw,api=http://127.0.0.1:9000/,allow_other"}, "/mnt/b", "http://127.0.0.1:9000/", true},
      {{"m", "src", "/mnt/b", "-o", "api=a,api="}, "/mnt/b", "", false},
      {{"m", "src", "/mnt/b", "--allow-other", "--api", "x"}, "/mnt/b", def, false},
      {{"m", "src", "/mnt/b", "-o"}, "/mnt/b", def, false},
      {{"m", "src", "/mnt/b", "-o", "allow_other_x"}, "/mnt/b", def, false},
  };
  for (const auto& c : cases) {
    // The last argument labels a failure. It is not unique: the first two cases both show
    // `/mnt/a`.
    SCOPED_TRACE(c.argv.back());
    const auto args = parse_mount_args(c.argv);
    EXPECT_EQ(args.mountpoint, c.mountpoint);
    EXPECT_EQ(args.api_url, c.api);
    EXPECT_EQ(args.allow_other, c.allow_other);
  }
}

TEST(MountArgs, Budgets) {
  // 2^50 bytes of memory puts the quarter-of-memory cap far above these quotas, so the quota alone
  // decides the result.
  const uint64_t big_machine = uint64_t{1} << 50;
  // Quota goes in as bytes and the budget comes out in whole MiB, rounded down: 268959744 is 256.5
  // MiB and gives 256, and 314572805 is 300 MiB plus 5 bytes and gives 300.
  EXPECT_EQ(read_cache_budget_mb(268959744, big_machine), 256u);
  EXPECT_EQ(read_cache_budget_mb(314572805, big_machine), 300u);
  // A zero quota still yields a working budget of 256 MiB, not an empty cache.
  EXPECT_EQ(read_cache_budget_mb(0, big_machine), 256u);
  // A terabyte of quota on an 8 GiB machine: a quarter of the memory.
  EXPECT_EQ(read_cache_budget_mb(uint64_t{1} << 40, uint64_t{8} << 30), 2048u);
  // The largest file is bounded by half the memory: 8 GiB gives 4 GiB.
  EXPECT_EQ(max_file_bytes(uint64_t{8} << 30), uint64_t{4} << 30);
}

class MountProgramTest : public ::testing::Test {
 protected:
  // Starts every test with an empty salt. The members are already constructed when this body runs,
  // so the route can be registered here.
  MountProgramTest() { status_json(""); }

  // The daemon's status with the given identity members.
  void status_json(const std::string& salt, const std::string& verifier = "", const std::string& wrapped = "") {
    // Calling this again changes what the next run sees. The arguments are pasted in unescaped, so
    // they must stay plain hex. The peer ID has 20 characters, while the expected log lines carry
    // only its first 16.
    daemon.route_json("GET", "/status",
                      R"j({"version":"0.1.0 (build 256)","peer_id":"0123456789abcdef0123","peers_count":3,)j"
                      R"j("quota_used":0,"quota_total":0,"uptime_secs":1,"mountpoint":"/mnt/m","mounted":false,)j"
                      R"j("argon2_salt_hex":")j" + salt + R"j(","argon2_memory_kb":8,"argon2_iterations":1,)j"
                      R"j("argon2_parallelism":1,"passphrase_verifier_hex":")j" + verifier +
                      R"j(","wrapped_data_key_hex":")j" + wrapped + R"j("})j");
  }
  // With `ready` the program gets `MORVANE_SESSION_READY=1` and goes on without a passphrase, so
  // the empty salt does no harm. Without it, the salt is needed.
  morvane::testing::RunResult run(std::vector<std::string> args, bool ready = true) {
    return run_program(MORVANE_MOUNT_BINARY, args,
                       {{"MORVANE_ROOT", root.dir().string()},
                        {"MORVANE_SESSION_READY", ready ? std::optional<std::string>("1") : std::nullopt},
                        {"NO_COLOR", "1"}});
  }

  FakeDaemon daemon;
  morvane::testing::TempRoot root;
};

TEST_F(MountProgramTest, ArgumentErrorsReport) {
  // A trailing `--mountpoint` is an error, unlike a trailing `--api`, which falls back to the
  // default.
  auto r = run({"--mountpoint"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: Parsing arguments\n\nCaused by:\n    Missing --mountpoint value\n");
  r = run({"only-source"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Error: Parsing arguments\n\nCaused by:\n    Usage:\n      mount.morvane <source> <mountpoint> "
            "[-o options]\n      mount.morvane --mountpoint <path> [--api <url>]\n");
  // Parsing accepts the empty URL, so the failure comes later, on contacting the daemon. The empty
  // URL is why the message has two spaces after "at".
  r = run({"src", "/mnt/x", "-o", "api="});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: Daemon not responding at  \u2014 start it first with 'morvane start'\n");
}

TEST_F(MountProgramTest, MountPointChecks) {
  morvane::testing::write_text(root.dir() / "file", "x");
  const std::string file = (root.dir() / "file").string();
  // The daemon is contacted before the mount point is checked, so the connection line appears even
  // though the run fails.
  auto r = run({"--mountpoint", file, "--api", daemon.url()});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Connected to daemon | PeerID: 0123456789abcdef | 3 peers"), std::string::npos);
  EXPECT_NE(r.err.find("Error: Mountpoint " + file + " is not a directory\n"), std::string::npos);
  EXPECT_EQ(r.out, "");
  r = run({"--mountpoint", file + "-missing", "--api", daemon.url()});
  EXPECT_NE(r.err.find("Error: Mountpoint " + file + "-missing does not exist \u2014 create it first\n"),
            std::string::npos);
  // Covers both runs above: a session marked ready sends no key.
  EXPECT_TRUE(daemon.requests_to("POST", "/session/key").empty());
}

// The last guard: whoever started it, the mount program never mounts over
// files (the node's mark aside). Run on a terminal that is hung up at once,
// so a program that mounted anyway ends instead of serving.
TEST_F(MountProgramTest, MountPointHoldingFilesIsRefused) {
  const auto mp = root.dir() / "mnt";
  morvane::testing::write_text(mp / ".morvane-node", "mark\n");
  // Written in reverse so that the sorted list in the message cannot come from creation order.
  // Four names are one more than the message lists, which brings out the ellipsis.
  for (const char* name : {"d", "c", "b", "a"}) morvane::testing::write_text(mp / name, "x");
  const auto r = morvane::testing::run_program_tty(
      MORVANE_MOUNT_BINARY, {"--mountpoint", mp.string(), "--api", daemon.url()},
      {{"MORVANE_ROOT", root.dir().string()}, {"MORVANE_SESSION_READY", "1"}, {"NO_COLOR", "1"}}, {});
  EXPECT_EQ(r.status, 1);
  // The mark file would sort before `a`, so a list starting with `a` shows that it was left out.
  EXPECT_NE(r.err.find("Error: Mountpoint " + mp.string() + " holds files that a mount would hide (a, b, c, \u2026) "
                       "\u2014 move them elsewhere, then mount again\n"),
            std::string::npos)
      << r.err;
}

TEST_F(MountProgramTest, SaltProblemsEndBeforeAnyPrompt) {
  // The mount point is missing too, yet the salt is what gets reported, so the salt check comes
  // first.
  auto r = run({"--mountpoint", "/nonexistent", "--api", daemon.url()}, /*ready=*/false);
  EXPECT_NE(r.err.find("Error: identity.conf has no argon2_salt_hex \u2014 re-run 'morvane init' to migrate.\n"),
            std::string::npos);
  // Three hex digits cannot form whole bytes, so this salt is present but fails to decode.
  status_json("abc");
  r = run({"--mountpoint", "/nonexistent", "--api", daemon.url()}, false);
  EXPECT_NE(r.err.find("Error: Decoding argon2_salt_hex from daemon status\n\nCaused by:\n    Odd number of digits\n"),
            std::string::npos);
}

TEST_F(MountProgramTest, PassphraseUnlocksTheDataKey) {
  // Must equal the argon2 numbers in `status_json`; otherwise the program derives another key and
  // even the right passphrase fails.
  const core::Argon2Params params{8, 1, 1};
  const core::Bytes salt(16, 7);
  // The passphrase key only checks the passphrase and wraps the data key; the daemon is sent the
  // data key itself.
  const auto derived = core::derive_key("right horse", salt, params);
  core::Key data_key{};
  data_key.fill(0x5a);
  status_json(core::to_hex(salt), core::make_passphrase_verifier(derived.get()),
              core::wrap_data_key(derived.get(), data_key));
  daemon.route("POST", "/session/key", FakeDaemon::Reply{204, "", ""});
  const std::vector<std::string> args = {"--mountpoint", "/nonexistent", "--api", daemon.url()};
  // The value `true` does not count as ready: the prompt still appears. Only then does the
  // passphrase path run.
  const morvane::testing::EnvOverrides env = {{"MORVANE_ROOT", root.dir().string()},
                                              {"MORVANE_SESSION_READY", "true"}};
  auto r = morvane::testing::run_program_tty(MORVANE_MOUNT_BINARY, args, env, {{"morvane passphrase: ", "wrong\n"}});
  EXPECT_NE(r.err.find("Error: Wrong passphrase \u2014 decryption failed.\n"), std::string::npos);
  EXPECT_TRUE(daemon.requests_to("POST", "/session/key").empty());

  // Same daemon and status as the failed run, so the single request counted below belongs to this
  // run alone.
  r = morvane::testing::run_program_tty(MORVANE_MOUNT_BINARY, args, env, {{"morvane passphrase: ", "right horse\n"}});
  // The key is sent before the mount point is looked at.
  EXPECT_NE(r.err.find("Mountpoint /nonexistent does not exist"), std::string::npos);
  const auto sent = daemon.requests_to("POST", "/session/key");
  ASSERT_EQ(sent.size(), 1u);
  // Compared as exact text, so member order and spacing matter. `verifier_hex` is empty although
  // the status supplied a verifier.
  EXPECT_EQ(sent[0].body, R"({"key_hex":")" + core::to_hex(data_key) + R"(","verifier_hex":""})");
}

// Whoever starts the program, its log lines and its error report reach the
// node's logs/mount.log; the terminal keeps what it showed. When standard
// error is that file itself (the client's `mount`), each line is there once.
TEST_F(MountProgramTest, LogsToTheNodesMountLog) {
  const std::string connected = "Connected to daemon | PeerID: 0123456789abcdef | 3 peers";
  const std::string failed = "Error: Mountpoint /nonexistent does not exist \u2014 create it first";
  const auto log_file = root.dir() / "logs/mount.log";
  auto r = run({"--mountpoint", "/nonexistent", "--api", daemon.url()});
  EXPECT_EQ(r.status, 1);
  // The same message has two layouts: `[mount_morvane] [info]` on standard error and ` INFO
  // mount_morvane:` in the log file.
  EXPECT_NE(r.err.find("[mount_morvane] [info] " + connected + "\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(failed + "\n"), std::string::npos) << r.err;
  std::string log = morvane::testing::read_text(log_file);
  EXPECT_NE(log.find(" INFO mount_morvane: " + connected + "\n"), std::string::npos) << log;
  EXPECT_NE(log.find("ERROR mount_morvane: " + failed + "\n"), std::string::npos) << log;

  // Clears the first run's lines, which would otherwise raise both counts to 2. The `logs`
  // directory stays, and the shell needs it, because `2>>` creates a file but no directory.
  std::filesystem::remove(log_file);
  // The words after the script become `$0`, `$1` and `$2`, so paths need no quoting of their own.
  // `exec` puts the program in the shell's place, with its standard error already appending to the
  // log.
  r = run_program("/bin/sh", {"-c", "exec \"$0\" --mountpoint /nonexistent --api \"$1\" 2>>\"$2\"",
                              MORVANE_MOUNT_BINARY, daemon.url(), log_file.string()},
                  {{"MORVANE_ROOT", root.dir().string()}, {"MORVANE_SESSION_READY", "1"}, {"NO_COLOR", "1"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "");
  log = morvane::testing::read_text(log_file);
  // Searches for the bare message without its prefix, so a copy in either layout is counted.
  const auto count = [&](const std::string& needle) {
    size_t n = 0;
    for (auto at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count(connected), 1u) << log;
  EXPECT_EQ(count(failed), 1u) << log;
}

}  // namespace
}  // namespace morvane::mount
