// init: a fresh node unattended and interactively, reinitialisation that
// asks and checks everything before it erases, and a restore from a peer.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <cstdlib>

#include "cli/commands/recovery_test_util.h"
#include "cli/helpers.h"
#include "cli/i18n/i18n.h"
#include "cli/test_support.h"
#include "core/db/manifest.h"
#include "core/db/manifest_snapshot.h"
#include "core/keys/identity_toml.h"
#include "core/keys/manifest_key.h"
#include "testing/real_manifest_kdf.h"

namespace morvane::cli {
namespace {

using namespace testing;
namespace fs = std::filesystem;

std::string tr(const char* key, std::vector<std::string> args = {}) {
  return i18n::translate(key, args);
}

class Init : public ::testing::Test {
 protected:
  Init() {
    shims_.add("pkill", 0);  // "a daemon was signalled"
    shims_.add("fusermount", 0);
  }
  EnvOverrides env(std::optional<std::string> passphrase = std::nullopt) const {
    return {{"MORVANE_ROOT", root_.path().string()},
            {"PATH", shims_.path_env(true)},
            {"MORVANE_PASSPHRASE", passphrase}};
  }
  std::vector<std::string> init_args(std::vector<std::string> more = {}) const {
    std::vector<std::string> args{"--api", "http://127.0.0.1:" + std::to_string(closed_port()),
                                  "init"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }
  // An interactive init: `stdin_text` answers the questions, `pass` is typed
  // twice on the terminal.
  RunResult interactive(const std::string& stdin_text, const std::string& pass = "pw",
                        const std::string& confirm = "") {
    return run_client_tty(init_args(), env(),
                          {{tr("init_passphrase"), pass + "\n"},
                           {tr("init_passphrase_confirm"), (confirm.empty() ? pass : confirm) + "\n"}},
                          stdin_text);
  }
  fs::path node(const char* relative) const { return root_.path() / relative; }

  TempDir root_;
  ShimDir shims_;
};

// Unattended init mounts at the fixed /mnt/morvane. The run gets a private
// mount namespace with a fresh /mnt, so the machine's own /mnt stays as it
// was (other tests look at it). Nothing when namespaces are not available.
// `setup` runs first in the namespace (shell text without single quotes);
// `more_env` adds variables (NAME=value, no single quotes).
std::optional<RunResult> run_with_private_mnt(const std::vector<std::string>& args,
                                              const std::string& root,
                                              const std::string& passphrase,
                                              const std::string& setup = "true",
                                              const std::string& more_env = "") {
  if (std::system("/usr/bin/unshare --mount --propagation private /bin/true 2>/dev/null") != 0)
    return std::nullopt;
  TempDir io;
  std::string cmd = "/usr/bin/env -u LC_ALL -u LANG -u LANGUAGE MORVANE_ROOT='" + root +
                    "' MORVANE_PASSPHRASE='" + passphrase + "' " + more_env +
                    " /usr/bin/unshare --mount --propagation private /bin/sh -c "
                    "'mount -t tmpfs tmpfs /mnt && " + setup + " && exec \"$@\"' sh " MORVANE_CLIENT_BINARY;
  for (const auto& a : args) cmd += " '" + a + "'";
  cmd += " >" + (io.path() / "out").string() + " 2>" + (io.path() / "err").string() + " </dev/null";
  const int status = std::system(cmd.c_str());
  RunResult r;
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = read_text(io.path() / "out");
  r.err = read_text(io.path() / "err");
  return r;
}

TEST_F(Init, UnattendedMakesANodeWithSessionKeyThenSkips) {
  const auto run = run_with_private_mnt(init_args(), root_.path().string(), "a long passphrase");
  if (!run) GTEST_SKIP() << "no private mount namespace for /mnt";
  const RunResult& r = *run;
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char* dir : {"config", "data", "data/chunks", "data/inbox", "logs"})
    EXPECT_EQ(mode_of(node(dir)), 0750u) << dir;
  // The keys' folder: its owner only, as save-key advises.
  EXPECT_EQ(mode_of(node("identity")), 0700u);
  const std::string identity_text = read_text(node("identity/identity.conf"));
  EXPECT_EQ(mode_of(node("identity/identity.conf")), 0600u);
  const auto table = core::parse_identity_toml(identity_text);
  const auto fields = core::identity_fields_from_table(table);
  EXPECT_EQ(fields.peer_id.size(), 64u);
  EXPECT_EQ(fields.argon2_salt_hex.size(), 32u);
  // The passphrase unlocks the data key that session.key holds.
  const auto derived = core::derive_key("a long passphrase", *core::from_hex(fields.argon2_salt_hex), {});
  const auto data_key = core::unwrap_data_key(derived.get(), fields.wrapped_data_key_hex);
  EXPECT_EQ(read_text(node("identity/session.key")), core::to_hex(data_key.get()));
  EXPECT_EQ(mode_of(node("identity/session.key")), 0400u);
  const std::string config = read_text(node("config/config.conf"));
  EXPECT_NE(config.find("peer_id      = \"" + fields.peer_id + "\"\n"), std::string::npos);
  EXPECT_NE(config.find("contributed_gb = 10\n"), std::string::npos);
  EXPECT_NE(config.find("listen_host  = \"0.0.0.0\"\nlisten_port  = 7474\n"), std::string::npos);
  EXPECT_NE(config.find("manifest_db    = \"" + node("data/manifest.db").string() + "\"\n"),
            std::string::npos);
  EXPECT_NE(config.find("mountpoint       = \"/mnt/morvane\"\n"), std::string::npos);
  EXPECT_NE(config.find("\ndata_shards   = 4\n"), std::string::npos);
  EXPECT_NE(config.find("\nparity_shards = 2\n"), std::string::npos);
  EXPECT_EQ(r.out, tr("init_starting") + "\n\n" +
                       tr("init_success", {fields.peer_id.substr(0, 16), "/mnt/morvane"}) + "\n" +
                       tr("init_start_hint") + "\n" + tr("init_save_id_hint") + "\n");

  const auto again = run_client(init_args(), env("other"));  // skips: /mnt is not touched
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.out, "morvane est déjà initialisé, initialisation ignorée.\n");
  EXPECT_EQ(again.err, tr("init_already_initialized", {node("data").string()}) + "\n");
  EXPECT_EQ(read_text(node("identity/identity.conf")), identity_text);
  EXPECT_TRUE(shims_.calls().empty());
}

// A key guarded by nothing is never made, unattended or not; a short
// passphrase is taken with a warning.
TEST_F(Init, RefusesAnEmptyPassphraseAndWarnsOfAShortOne) {
  const auto unattended = run_with_private_mnt(init_args(), root_.path().string(), "");
  if (!unattended) GTEST_SKIP() << "no private mount namespace for /mnt";
  EXPECT_EQ(unattended->status, 1);
  EXPECT_EQ(unattended->err, tr("error_label") + ": " + tr("passwd_empty_error") + "\n");
  EXPECT_FALSE(fs::exists(node("identity/identity.conf")));
  EXPECT_FALSE(fs::exists(node("identity/session.key")));

  const std::string mp = node("mnt").string();
  auto r = interactive("\n" + mp + "\n", "");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, tr("error_label") + ": " + tr("passwd_empty_error") + "\n");
  EXPECT_FALSE(fs::exists(node("identity/identity.conf")));

  r = interactive("\n" + mp + "\n", "short");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(tr("passphrase_short_warning")), std::string::npos);
  EXPECT_NE(r.out.find(tr("init_save_id_hint")), std::string::npos);
}

TEST_F(Init, InteractiveShowsTheIdentityStringThatRecoversTheNode) {
  const std::string mp = node("mnt").string();
  const auto r = interactive("+5\n " + mp + " \n");
  ASSERT_EQ(r.status, 0) << r.out << r.err << r.tty;
  EXPECT_EQ(r.tty.find("pw"), std::string::npos);  // typed without echo
  const auto fields = core::identity_fields_from_table(
      core::parse_identity_toml(read_text(node("identity/identity.conf"))));
  ASSERT_FALSE(fields.wrapped_data_key_hex.empty());
  EXPECT_NE(r.out.find("\n  " + core::encode_identity_string(fields) + "\n"), std::string::npos);
  EXPECT_NE(r.out.find(tr("init_backup_box_title")), std::string::npos);
  EXPECT_NE(r.out.find(tr("init_success", {fields.peer_id.substr(0, 16), mp})), std::string::npos);
  EXPECT_NE(read_text(node("config/config.conf")).find("contributed_gb = 5\n"), std::string::npos);
  EXPECT_TRUE(fs::is_directory(mp));
  EXPECT_FALSE(fs::exists(node("identity/session.key")));

  TempDir other;
  const auto mismatch = run_client_tty(
      init_args(), {{"MORVANE_ROOT", other.path().string()}, {"PATH", shims_.path_env(true)}},
      {{tr("init_passphrase"), "a\n"}, {tr("init_passphrase_confirm"), "b\n"}},
      "\n" + (other.path() / "mnt").string() + "\n");
  EXPECT_EQ(mismatch.status, 1);
  EXPECT_EQ(mismatch.err, tr("error_label") + ": " + tr("init_passphrase_mismatch") + "\n");
  EXPECT_FALSE(fs::exists(other.path() / "identity"));
}

// A second node of the machine gets a mount point of its own: without a
// terminal the next free one, said so, or the one MORVANE_MOUNTPOINT names,
// which may not be a mount already.
TEST_F(Init, UnattendedTakesAFreeMountPointOrTheOneAsked) {
  const std::string busy = "mkdir /mnt/morvane && mount -t tmpfs other /mnt/morvane";
  // A second node on the machine also needs a peer port of its own: the one
  // it is made with is kept in its config (the API port is, as before).
  const auto run = run_with_private_mnt(init_args(), root_.path().string(), "a long passphrase", busy,
                                        "MORVANE_LISTEN=0.0.0.0:7600");
  if (!run) GTEST_SKIP() << "no private mount namespace for /mnt";
  ASSERT_EQ(run->status, 0) << run->err;
  const std::string config = read_text(node("config/config.conf"));
  EXPECT_NE(config.find("listen_host  = \"0.0.0.0\"\nlisten_port  = 7600\n"), std::string::npos);
  EXPECT_NE(run->out.find(tr("init_mount_chosen", {"/mnt/morvane", "/mnt/morvane-2"}) + "\n"), std::string::npos)
      << run->out;
  EXPECT_NE(read_text(node("config/config.conf")).find("mountpoint       = \"/mnt/morvane-2\"\n"),
            std::string::npos);

  TempDir second;
  const auto refused = run_with_private_mnt(init_args(), second.path().string(), "a long passphrase", busy,
                                            "MORVANE_MOUNTPOINT=/mnt/morvane");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 1);
  EXPECT_EQ(refused->err, tr("error_label") + ": " + tr("init_mount_taken", {"/mnt/morvane"}) + "\n");
  EXPECT_FALSE(fs::exists(second.path() / "identity"));
}

// A mount point stays a node's while its config names it, mounted or not.
TEST_F(Init, AnotherNodesMountPointIsRefused) {
  const std::string mp = node("shared").string();
  EnvOverrides with_mp = env("a long passphrase");
  with_mp["MORVANE_MOUNTPOINT"] = mp;
  auto r = run_client(init_args(), with_mp);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find(tr("init_mount_chosen", {"/mnt/morvane", mp})), std::string::npos);
  EXPECT_NE(read_text(node("config/config.conf")).find("mountpoint       = \"" + mp + "\"\n"), std::string::npos);

  TempDir other;
  EnvOverrides other_env = {{"MORVANE_ROOT", other.path().string()}, {"PATH", shims_.path_env(true)},
                            {"MORVANE_PASSPHRASE", "a long passphrase"}, {"MORVANE_MOUNTPOINT", mp}};
  r = run_client(init_args(), other_env);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, tr("error_label") + ": " + tr("init_mount_taken", {mp}) + "\n");
  r = run_client_tty(init_args(), {{"MORVANE_ROOT", other.path().string()}, {"PATH", shims_.path_env(true)}},
                     {}, "\n" + mp + "\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, tr("error_label") + ": " + tr("init_mount_taken", {mp}) + "\n");
  EXPECT_FALSE(fs::exists(other.path() / "identity"));
}

class Reinit : public Init {
 protected:
  void SetUp() override {
    root_.write("identity/identity.conf", "peer_id = \"old\"\nargon2_salt_hex = \"00\"\n");
    make_encrypted_manifest(node("data/manifest.db"));
    root_.write("identity/session.key", std::string(64, 'a'));
    root_.write("identity/api_token", "tok");
    root_.write("data/chunks/ab/abc", "chunk");
    root_.write("config/config.conf", "[mount]\n  mountpoint = \"/mnt/old\"\n");
    before_ = snapshot();
  }
  void TearDown() override {
    for (const auto& dir : made_) fs::remove_all(dir);
  }
  std::map<std::string, std::string> snapshot() const {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(root_.path()))
      if (e.is_regular_file()) files[e.path().string()] = read_text(e.path());
    return files;
  }
  int64_t now() const {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  // Both make /tmp/morvane_backup_* directories named by the clock: run in
  // one test, one after the other.
  void failed_backup_erases_nothing();
  void backs_up_stops_erases_and_starts_afresh();
  void backup_holds_what_a_running_daemon_committed();

  std::map<std::string, std::string> before_;
  std::vector<fs::path> made_;
};

TEST_F(Reinit, NothingIsErasedUntilEverythingIsAnswered) {
  fs::create_directories(node("full"));
  root_.write("full/file", "x");
  struct Case {
    std::string stdin_text;
    std::string error;  // empty: cancelled, exit 1 without an error report
  };
  const std::vector<Case> cases = {
      {"y\n", ""},
      {"", ""},
      {"yes\n-1\n", "Invalid input"},
      {"yes\n5GB\n", "Invalid input"},
      {"yes\n" + std::string(100000, '9') + "\n", "Invalid input"},
      {"yes\n\n" + node("full").string() + "\n", tr("init_mount_not_empty")},
      {"yes\n\n" + node("identity/identity.conf").string() + "\n",
       "Creating mountpoint " + node("identity/identity.conf").string()},
  };
  for (const auto& c : cases) {
    const auto r = run_client(init_args(), env(), c.stdin_text);
    if (c.error.empty()) {
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_EQ(r.err, "");
      EXPECT_NE(r.out.find(tr("init_warn_data_loss")), std::string::npos);
      EXPECT_EQ(r.out.substr(r.out.size() - tr("cancelled").size() - 1), tr("cancelled") + "\n");
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err.substr(0, r.err.find('\n')), tr("error_label") + ": " + c.error);
    }
  }
  // A wrong second passphrase comes before any erasing too.
  const auto r = interactive("yes\n\n" + node("mp").string() + "\n", "a", "b");
  EXPECT_EQ(r.status, 1);
  before_[node("full/file").string()] = "x";
  EXPECT_EQ(snapshot(), before_);
  EXPECT_TRUE(shims_.calls().empty());
}

void Reinit::backs_up_stops_erases_and_starts_afresh() {
  const int64_t start = now();
  // Another node's init on this machine took the names of this second and
  // the next: the backup takes the next free one and leaves them alone.
  std::vector<fs::path> others;
  for (int64_t s = start; s < start + 2; ++s) {
    others.push_back(fmt::format("/tmp/morvane_backup_{}", s));
    fs::create_directories(others.back());
  }
  const auto r = interactive("yes\n\n" + node("mp").string() + "\n");
  for (int64_t s = start; s <= now() + 2; ++s) made_.push_back(fmt::format("/tmp/morvane_backup_{}", s));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  for (const auto& dir : others) EXPECT_TRUE(fs::is_empty(dir)) << dir;
  fs::path backup;
  for (const auto& dir : made_)
    if (fs::exists(dir / "identity.conf")) backup = dir;
  ASSERT_FALSE(backup.empty());
  EXPECT_EQ(mode_of(backup), 0700u);
  EXPECT_EQ(read_text(backup / "manifest.db"), before_[node("data/manifest.db").string()]);
  EXPECT_EQ(read_text(backup / "identity.conf"), before_[node("identity/identity.conf").string()]);
  EXPECT_EQ(mode_of(backup / "identity.conf"), 0600u);
  // No daemon of this node runs and nothing is mounted on /mnt/old: nothing
  // is signalled (least of all by name) and nothing unmounted.
  EXPECT_NE(r.out.find(tr("init_backup_created", {backup.string()}) + "\n" +
                       tr("init_backup_hint", {backup.string()}) + "\n" +
                       tr("init_data_erased") + "\n"),
            std::string::npos);
  EXPECT_TRUE(shims_.calls().empty());
  // The old key must not unlock the new identity.
  EXPECT_FALSE(fs::exists(node("identity/session.key")));
  EXPECT_FALSE(fs::exists(node("identity/api_token")));
  EXPECT_FALSE(fs::exists(node("data/manifest.db")));
  EXPECT_TRUE(fs::is_empty(node("data/chunks")));
  EXPECT_EQ(read_text(node("identity/identity.conf")).find("\"old\""), std::string::npos);
}

// The node made by the step before, with its daemon's manifest open under the
// key derived from the new peer id and a change still in the write-ahead log.
void Reinit::backup_holds_what_a_running_daemon_committed() {
  // The step before may have made its backup in this same second: the name
  // is free again once that one is gone.
  for (const auto& dir : made_) fs::remove_all(dir);
  made_.clear();
  // The client program copies this manifest: it must open under its count.
  morvane::testing::RealManifestKdf real_kdf;
  const auto fields = core::identity_fields_from_table(
      core::parse_identity_toml(read_text(node("identity/identity.conf"))));
  core::Manifest live =
      core::open_manifest(node("data/manifest.db"), core::derive_manifest_key(fields.peer_id));
  core::FileRecord rec;
  rec.virtual_path = "recent.txt";
  rec.blake3_hash = std::string(64, 'b');
  live.insert_file(rec);
  ASSERT_GT(fs::file_size(node("data/manifest.db-wal")), 0u);

  const int64_t start = now();
  const auto r = interactive("yes\n\n" + node("mp").string() + "\n");
  std::vector<fs::path> mine;
  for (int64_t s = start; s <= now(); ++s) mine.push_back(fmt::format("/tmp/morvane_backup_{}", s));
  made_.insert(made_.end(), mine.begin(), mine.end());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  fs::path backup;
  for (const auto& dir : mine)
    if (fs::exists(dir / "manifest.db")) backup = dir;
  ASSERT_FALSE(backup.empty());
  EXPECT_EQ(mode_of(backup / "manifest.db"), 0600u);
  EXPECT_FALSE(fs::exists(backup / "manifest.db-wal"));
  core::Manifest copy =
      core::open_manifest(backup / "manifest.db", core::derive_manifest_key(fields.peer_id));
  EXPECT_EQ(copy.get_file("recent.txt").blake3_hash, rec.blake3_hash);
}

void Reinit::failed_backup_erases_nothing() {
  // Names the backup would take, planted beforehand: directories, links to
  // a directory of the planter's and links that lead nowhere yet.
  const int64_t start = now();
  const fs::path theirs = node("planted"), nowhere = node("planted-later");
  fs::create_directories(theirs);
  for (int64_t s = start; s < start + 30; ++s) {
    made_.push_back(fmt::format("/tmp/morvane_backup_{}", s));
    if (s % 3 == 0) fs::create_directories(made_.back());
    if (s % 3 == 1) fs::create_directory_symlink(theirs, made_.back());
    if (s % 3 == 2) fs::create_directory_symlink(nowhere, made_.back());
  }
  const auto r = interactive("yes\n\n" + node("mp").string() + "\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind(tr("error_label") + ": " +
                            tr("init_backup_failed", {"x"}).substr(0, tr("init_backup_failed").find('{')),
                        0),
            0u)
      << r.err;
  EXPECT_EQ(snapshot(), before_);
  EXPECT_TRUE(shims_.calls().empty());
  for (const auto& dir : made_) {
    if (!fs::is_symlink(dir)) {
      EXPECT_TRUE(fs::is_empty(dir)) << dir;
    }
  }
  EXPECT_TRUE(fs::is_empty(theirs));
  EXPECT_FALSE(fs::exists(nowhere));
  for (const auto& dir : made_) fs::remove_all(dir);
  made_.clear();
  fs::remove(theirs);
}

TEST_F(Reinit, BackupComesFirstAndItsFailureErasesNothing) {
  failed_backup_erases_nothing();
  backs_up_stops_erases_and_starts_afresh();
  backup_holds_what_a_running_daemon_committed();
}

TEST_F(Init, ArgumentsCheckedBeforeAnythingIsRead) {
  auto r = run_client(init_args({"--peer", "192.0.2.1"}), env());
  EXPECT_EQ(r.err, tr("error_label") + ": " + tr("init_peer_requires_backup") + "\n");
  // Unattended (MORVANE_PASSPHRASE set) a restore goes ahead like any init.
  // A source that is neither an identity string nor anything on disk is
  // said to be no identity, with what one looks like.
  r = run_client(init_args({"x.conf"}), env(""));
  EXPECT_EQ(r.err, tr("error_label") + ": " + tr("identity_source_unknown", {"x.conf"}) + "\n");
  r = run_client(init_args({"--identity", "garbage"}), env());
  EXPECT_EQ(r.err, tr("error_label") + ": " + tr("identity_source_unknown", {"garbage"}) + "\n");
  r = run_client(init_args({"--identity", "morvane:v1:e30"}), env());
  EXPECT_EQ(r.err.substr(0, r.err.find('\n')), tr("error_label") + ": Decoding identity string");
  fs::create_directories(node("unreadable.conf"));  // there, but no file to read
  r = run_client(init_args({node("unreadable.conf").string()}), env());
  EXPECT_EQ(r.err.substr(0, r.err.find('\n')),
            tr("error_label") + ": Reading backup identity: " + node("unreadable.conf").string());
  EXPECT_FALSE(fs::exists(node("identity")));
}

TEST_F(Init, RestoresFromAPeerWithTheIdentityStringAlone) {
  const auto id = make_identity("pw", true);
  TempDir scratch;
  make_manifest(scratch.path() / "m.db", 4, {"203.0.113.7:7474"});
  FakePeer peer(snapshot_reply(seal_snapshot(read_text(scratch.path() / "m.db"), id.data_key.get())));
  const std::string mp = node("mp").string();
  const auto r = run_client_tty(
      init_args({"--identity", core::encode_identity_string(id.record.fields()), "--peer",
                 peer.addr()}),
      env(), {{tr("mount_passphrase_prompt"), "pw\n"}}, "\n" + mp + "\n");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(read_text(node("data/manifest.db")), read_text(scratch.path() / "m.db"));
  EXPECT_NE(r.out.find(tr("recover_files_found", {"4"})), std::string::npos);
  EXPECT_NE(r.out.find("    203.0.113.7:7474\n"), std::string::npos);
  const auto table = core::parse_identity_toml(read_text(node("identity/identity.conf")));
  EXPECT_EQ(core::identity_fields_from_table(table), id.record.fields());
  EXPECT_FALSE(table.get_as<std::string>("passphrase_verifier_hex")->get().empty());
  EXPECT_NE(read_text(node("config/config.conf")).find(id.record.peer_id), std::string::npos);
  EXPECT_EQ(r.out.find(tr("init_backup_box_title")), std::string::npos);

  // The wrong passphrase writes nothing.
  TempDir other;
  FakePeer unused("");
  const auto wrong = run_client_tty(
      init_args({"--identity", core::encode_identity_string(id.record.fields()), "--peer",
                 unused.addr()}),
      {{"MORVANE_ROOT", other.path().string()}, {"PATH", shims_.path_env(true)}},
      {{tr("mount_passphrase_prompt"), "nope\n"}}, "\n" + (other.path() / "mnt").string() + "\n");
  EXPECT_EQ(wrong.err, tr("error_label") + ": " + tr("mount_wrong_passphrase") + "\n");
  EXPECT_FALSE(fs::exists(other.path() / "identity"));
}

// A recovery runs unattended as init does: the passphrase comes from
// MORVANE_PASSPHRASE, nothing is asked, session.key lets the daemon unlock
// the node; the report says how many files the snapshot names and how old
// it is. A wrong passphrase still writes nothing.
TEST_F(Init, RestoresUnattendedWithThePassphraseFromTheEnvironment) {
  const auto id = make_identity("pw", true);
  TempDir scratch;
  make_manifest(scratch.path() / "m.db", 4, {"203.0.113.7:7474"});
  const int64_t taken = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count() - 7260;
  {
    auto db = core::sqlite::Connection::open(morvane::testing::real_env(), scratch.path() / "m.db");
    core::write_snapshot_info(db, core::SnapshotInfo{7, taken, true});
  }
  FakePeer peer(snapshot_reply(seal_snapshot(read_text(scratch.path() / "m.db"), id.data_key.get())));
  auto vars = env("pw");
  vars["MORVANE_MOUNTPOINT"] = node("mp").string();
  const auto args = init_args({"--identity", core::encode_identity_string(id.record.fields()), "--peer", peer.addr()});
  const auto r = run_client(args, vars);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(read_text(node("data/manifest.db")), read_text(scratch.path() / "m.db"));
  EXPECT_NE(r.out.find(tr("recover_files_found", {"4"}) + "\n" +
                       tr("recover_snapshot_age", {tr("age_hours", {"2"}), *format_utc_minute(taken)}) + "\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(read_text(node("identity/session.key")), core::to_hex(id.data_key.get()));
  EXPECT_EQ(mode_of(node("identity/session.key")), 0400u);
  EXPECT_EQ(core::identity_fields_from_table(core::parse_identity_toml(read_text(node("identity/identity.conf")))),
            id.record.fields());

  TempDir other;
  FakePeer unused("");
  const auto wrong = run_client(args, {{"MORVANE_ROOT", other.path().string()},
                                       {"PATH", shims_.path_env(true)},
                                       {"MORVANE_PASSPHRASE", "nope"},
                                       {"MORVANE_MOUNTPOINT", (other.path() / "mp").string()}});
  EXPECT_EQ(wrong.err, tr("error_label") + ": " + tr("mount_wrong_passphrase") + "\n");
  EXPECT_FALSE(fs::exists(other.path() / "identity"));
}

}  // namespace
}  // namespace morvane::cli
