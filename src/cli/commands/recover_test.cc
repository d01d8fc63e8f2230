// recover: both roads against a fake daemon, a fake peer and stand-in
// programs, with the passphrase typed on a pseudo-terminal.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <sstream>

#include "cli/commands/recovery_steps.h"
#include "cli/helpers.h"
#include "cli/commands/recovery_test_util.h"
#include "cli/i18n/i18n.h"
#include "cli/peer_fetch.h"
#include "cli/test_support.h"
#include "core/keys/identity_toml.h"

namespace morvane::cli {
namespace {

using namespace testing;

// Expected texts come from the same catalogue as the client's output, so the tests hold the order
// and the values of the messages, not their wording.
std::string tr(const char* key, std::vector<std::string> args = {}) {
  return i18n::translate(key, args);
}

class Recover : public ::testing::Test {
 protected:
  Recover() {
    shims_.add("pkill", 1);  // no daemon process to signal
    shims_.add("fusermount", 0);
  }
  // TMPDIR points to a directory of the test's own, so that scratch files left behind by the
  // client can be found.
  EnvOverrides env() const {
    return {{"MORVANE_ROOT", root_.path().string()}, {"PATH", shims_.path_env(true)},
            {"TMPDIR", tmp_.path().string()}};
  }
  // recover with the daemon down (nothing listens on the API port).
  RunResult recover(std::vector<std::string> args, const std::string& passphrase = "",
                    const std::string& stdin_text = "", std::string api = "") {
    // An empty api stands for a daemon that is down. Tests with a fake daemon pass its address
    // instead.
    if (api.empty()) api = "http://127.0.0.1:" + std::to_string(closed_port());
    args.insert(args.begin(), {"--api", api, "recover"});
    // Without a passphrase the client runs with no terminal. With one, it is typed at the prompt
    // on a pseudo-terminal, while stdin_text remains the separate input for the "yes" question.
    if (passphrase.empty()) return run_client(args, env(), stdin_text);
    return run_client_tty(args, env(), {{tr("mount_passphrase_prompt"), passphrase + "\n"}},
                          stdin_text);
  }
  std::filesystem::path node(const char* relative) const { return root_.path() / relative; }
  // The second setting is there to show that replacing the peer id leaves the other lines alone.
  void write_config() const {
    root_.write("config/config.conf", "[node]\npeer_id      = \"old\"\nlisten_port  = 7474\n");
  }

  TempDir root_;
  TempDir tmp_;  // the client's temporary directory
  ShimDir shims_;
};

TEST_F(Recover, IdentityStringWithWrappedKeyRestoresTheNode) {
  // With true the identity has a wrapped data key: the passphrase unlocks that key, and the
  // snapshot below is sealed with the key, not with the passphrase's own.
  const auto id = make_identity("pass word", true);
  TempDir scratch;
  make_manifest(scratch.path() / "m.db", 2, {"203.0.113.5:7474"});
  const std::string manifest = read_text(scratch.path() / "m.db");
  const core::Bytes snapshot = seal_block_snapshot(manifest, id.data_key.get());
  FakePeer peer(snapshot_reply(snapshot));
  write_config();
  // SQLite looks for a log by this name beside the database, so one left by the old manifest must
  // not stay next to the new one.
  root_.write("data/manifest.db-wal", "stale");

  // No answer is given on standard input: the node has no manifest yet, so there is nothing to
  // confirm.
  const auto r = recover({core::encode_identity_string(id.record.fields()), "--peer", peer.addr()},
                         "pass word");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // The peer is asked by the owner's id alone. Nothing derived from the passphrase is sent.
  EXPECT_EQ(peer.request(), R"({"owner_peer_id":")" + id.record.peer_id + R"(","type":"FetchManifest"})");
  // The whole output is compared, which fixes the order: the manifest is fetched and described
  // before the identity and the peers are restored. This manifest yields no snapshot time, hence
  // the line about an unknown age.
  EXPECT_EQ(r.out, tr("recover_fetching_manifest", {peer.addr()}) + "\n" +
                       tr("recover_files_found", {"2"}) + "\n" + tr("recover_snapshot_age_unknown") + "\n" +
                       tr("recover_identity_restored") +
                       "\n" + tr("recover_peers_restored", {"1"}) + "\n    203.0.113.5:7474\n" +
                       tr("recover_hint") + "\n");
  // The manifest is installed byte for byte as it was before sealing.
  EXPECT_EQ(read_text(node("data/manifest.db")), manifest);
  EXPECT_EQ(mode_of(node("data/manifest.db")), 0600u);
  EXPECT_FALSE(std::filesystem::exists(node("data/manifest.db-wal")));
  // The fetched snapshot waits for the daemon to seal its next one over it.
  EXPECT_EQ(read_text(node("data/manifest.snapshot.restored")), std::string(snapshot.begin(), snapshot.end()));
  EXPECT_EQ(mode_of(node("data/manifest.snapshot.restored")), 0600u);
  // The digest in the map is taken over the sealed bytes, which ties the map to the snapshot file
  // beside it.
  const auto map = core::parse_block_map(read_text(node("data/manifest.snapshot.restored.map")));
  ASSERT_TRUE(map);
  EXPECT_EQ(map->digest, core::blake3_hex(snapshot));
  // The restored file keeps the wrapped key, with a verifier for it.
  const auto table = core::parse_identity_toml(read_text(node("identity/identity.conf")));
  EXPECT_EQ(core::identity_fields_from_table(table), id.record.fields());
  // The identity string carries no verifier, so this one was made during the recovery. It is
  // checked against a key derived afresh from the passphrase and the salt, and this works only
  // with the parameters the identity was made with.
  const auto* verifier = table.get_as<std::string>("passphrase_verifier_hex");
  ASSERT_TRUE(verifier);
  EXPECT_TRUE(core::check_passphrase_verifier(
      core::derive_key("pass word", *core::from_hex(id.record.argon2_salt_hex), kFastParams).get(),
      verifier->get()));
  EXPECT_EQ(mode_of(node("identity/identity.conf")), 0600u);
  EXPECT_EQ(read_text(node("config/config.conf")),
            "[node]\npeer_id      = \"" + id.record.peer_id + "\"\nlisten_port  = 7474\n");
  EXPECT_TRUE(shims_.calls().empty());  // nothing is signalled by name, nothing unmounted
  // The fetched snapshot and the manifest read from it leave nothing behind.
  EXPECT_TRUE(std::filesystem::is_empty(tmp_.path()));
  // Opened read-only, so the check cannot create the database it is looking for.
  auto quota = core::sqlite::Connection::open(morvane::testing::real_env(), node("data/quota.db"), core::sqlite::kOpenReadOnly);
  auto row = quota.prepare("SELECT peer_id, addr, last_seen FROM peers");
  ASSERT_TRUE(row.step());
  // The manifest gives only an address for this peer, so the address fills the id column as well.
  EXPECT_EQ(row.column_text(0), "203.0.113.5:7474");
  EXPECT_EQ(row.column_text(1), "203.0.113.5:7474");
  // One peer was listed, and a second row would mean that it was stored twice.
  EXPECT_FALSE(row.step());
}

// The passphrase is tried on the wrapped key, which comes with the identity, so a wrong one shows
// before anything else happens. The order matters: a later check could leave the daemon stopped
// for nothing.
TEST_F(Recover, WrongPassphraseChangesNothing) {
  const auto id = make_identity("right", true);
  FakePeer peer("");
  const auto r = recover({core::encode_identity_string(id.record.fields()), "--peer", peer.addr()},
                         "wrong");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, tr("error_label") + ": " + tr("mount_wrong_passphrase") + "\n");
  EXPECT_TRUE(shims_.calls().empty());  // the daemon was not stopped
  // The peer is running and could have been asked. The empty request shows that the client gave up
  // first.
  EXPECT_TRUE(peer.request().empty());
  EXPECT_FALSE(std::filesystem::exists(node("data")));
}

// Goes through the answers a peer can give, from a broken frame to a well-formed snapshot sealed
// with another key. Each must end in an error that names the cause and leave the node as it was.
TEST_F(Recover, WhatThePeerAnswers) {
  const auto id = make_identity("pw", false);  // the passphrase key is the data key
  const std::string id_string = core::encode_identity_string(id.record.fields());
  const auto fetch_failed = [](const std::string& t) { return "Fetch failed: " + t; };
  std::string too_large(4, '\0');
  // Only a header, announcing one byte more than the limit, with no body after it. The client has
  // to refuse on the announced length, since waiting for the body would end in a different error.
  const auto h = core::frame_header(kMaxReplyFrame + 1);
  too_large.assign(h.begin(), h.end());
  // 12 bytes are the fewest that pass the length check. They reach decryption and fail there,
  // while 11 bytes are reported as too short.
  const core::Bytes twelve(12, 7);
  struct Case {
    std::string reply;
    // Two values are special: PEER_UNKNOWN stands for a message that contains the peer's address,
    // not known until the peer runs, and an empty string means that only the start of the message
    // is compared.
    std::string error;
  };
  // A snapshot must be an array of byte values: text in its place, or an element of 256, counts as
  // no snapshot at all. Valid JSON that is not an object is an unexpected response, whereas JSON
  // that breaks off is reported by its reader.
  const std::vector<Case> cases = {
      {too_large, fetch_failed("Response too large")},
      {frame(R"({"type":"ManifestNotFound","owner_peer_id":"x"})"), "PEER_UNKNOWN"},
      {frame(R"({"type":"Error","message":"Unauthorized"})"), fetch_failed("Unauthorized")},
      {frame(R"({"type":"Error"})"), fetch_failed("unknown")},
      {"", fetch_failed("unexpected end of file")},
      {frame(R"({"type":"ManifestSnapshot","snapshot":"abc"})"),
       fetch_failed("no snapshot field in response")},
      {frame(R"({"type":"ManifestSnapshot","snapshot":[1,256]})"),
       fetch_failed("no snapshot field in response")},
      {frame(R"({"type":"Pong"})"), fetch_failed("unexpected response")},
      {frame(R"([1,2])"), fetch_failed("unexpected response")},
      {frame("{\"type\":"), ""},  // the JSON reader's own message
      {snapshot_reply({}), "Manifest snapshot too short (corrupted?)"},
      {snapshot_reply(core::Bytes(11, 1)), "Manifest snapshot too short (corrupted?)"},
      {snapshot_reply(twelve), tr("recover_decrypt_failed")},
      {snapshot_reply(seal_snapshot("manifest", core::random_array<32>())),
       tr("recover_decrypt_failed")},
  };
  for (const auto& c : cases) {
    // The reply is fixed when the peer is built, so each case needs a peer of its own.
    FakePeer peer(c.reply);
    const auto r = recover({id_string, "--peer", peer.addr()}, "pw");
    EXPECT_EQ(r.status, 1) << c.error;
    const std::string expected =
        c.error == "PEER_UNKNOWN" ? tr("recover_peer_unknown_id", {peer.addr()}) : c.error;
    if (expected.empty())
      EXPECT_EQ(r.err.rfind(tr("error_label") + ": Fetch failed: ", 0), 0u) << r.err;
    else
      EXPECT_EQ(r.err, tr("error_label") + ": " + expected + "\n");
  }
  const std::string closed = "127.0.0.1:" + std::to_string(closed_port());
  // With nobody listening there is no reply to describe, and the error names the address instead.
  const auto r = recover({id_string, "--peer", closed}, "pw");
  EXPECT_EQ(r.err, tr("error_label") + ": " + tr("recover_peer_unreachable", {closed}) + "\n");
  // Nothing of the node was written by any of them.
  EXPECT_FALSE(std::filesystem::exists(node("data")));
  // The identity is written last, after the manifest is in place, so a failed fetch must not leave
  // one behind.
  EXPECT_FALSE(std::filesystem::exists(node("identity")));
}

// The hot road: a running daemon receives the manifest over HTTP and swaps it in itself, while the
// client still restores the identity file.
TEST_F(Recover, IdentityFileToRunningDaemon) {
  const auto id = make_identity("pw", true);
  root_.write("backup/identity.conf", id.record.to_toml());
  FakeDaemon daemon;
  // This status names no peer id. The client takes the daemon for another node only when an id is
  // given and differs, so here it is not stopped.
  daemon.route_json("GET", "/status", "{}");
  // The daemon says what it restored: how many files, and when the snapshot
  // was taken.
  daemon.route_json("POST", "/admin/restore", R"({"status":"restored","files":4321,"snapshot_time":1700000000})");
  // The final newline is no part of the token: the header checked below is "Bearer tok".
  root_.write("identity/api_token", "tok\n");
  std::filesystem::create_directories(node("data"));  // the running node's data folder
  // The content is not a database. On this road the file count and the time come from the daemon's
  // answer, so the client does not need to read them from the manifest.
  FakePeer peer(snapshot_reply(seal_block_snapshot("the manifest", id.data_key.get())));
  const auto r = recover({node("backup/identity.conf").string(), "--peer", peer.addr()}, "pw", "",
                         daemon.url());
  ASSERT_EQ(r.status, 0) << r.err;
  // Joined into one string, so that the count has to follow directly on the success line.
  EXPECT_NE(r.out.find(tr("recover_hot_restoring") + "\n" + tr("recover_hot_ok") + "\n" +
                       tr("recover_files_found", {"4321"}) + "\n"),
            std::string::npos)
      << r.out;
  // 1700000000 is 2023-11-14 22:13:20 in UTC.
  EXPECT_NE(r.out.find("2023-11-14 22:13"), std::string::npos) << r.out;
  const auto posted = daemon.requests_to("POST", "/admin/restore");
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].body, "the manifest");
  EXPECT_EQ(posted[0].headers.at("content-type"), "application/octet-stream");
  EXPECT_EQ(posted[0].headers.at("authorization"), "Bearer tok");
  // Replacing the database is left to the daemon, which has it open. The client must not write the
  // file under it.
  EXPECT_FALSE(std::filesystem::exists(node("data/manifest.db")));
  EXPECT_TRUE(shims_.calls().empty());  // a running daemon is left running
  // Verifier and wrapped key come back as they were in the file.
  EXPECT_EQ(read_text(node("identity/identity.conf")), id.record.to_toml());
  // The daemon seals its next snapshot over the fetched one.
  EXPECT_TRUE(std::filesystem::exists(node("data/manifest.snapshot.restored.map")));

  // A refused manifest takes its snapshot back.
  daemon.route("POST", "/admin/restore", FakeDaemon::Reply{400, "text/plain", "Not a valid morvane manifest database"});
  // The first run left its snapshot and map in place, and this one hands over its own before it
  // posts. After the refusal both files must be gone, or the daemon would seal its next snapshot
  // over one whose manifest it never took.
  FakePeer again(snapshot_reply(seal_block_snapshot("x", id.data_key.get())));
  const auto refused = recover({node("backup/identity.conf").string(), "--peer", again.addr()}, "pw",
                               "", daemon.url());
  EXPECT_EQ(refused.status, 1);
  // Both the status and the daemon's text reach the owner.
  EXPECT_EQ(refused.err, tr("error_label") +
                             ": Hot restore failed (400 Bad Request): Not a valid morvane manifest "
                             "database\n");
  EXPECT_FALSE(std::filesystem::exists(node("data/manifest.snapshot.restored.map")));
  EXPECT_FALSE(std::filesystem::exists(node("data/manifest.snapshot.restored")));
}

// A large snapshot shows a line as each tenth arrives; a small one, none.
TEST(SnapshotProgress, ALinePerTenthOfALargeSnapshot) {
  // 20 MiB in steps of 512 KiB makes 41 calls but only ten lines. The first line comes at 2 MiB,
  // the fifth call, as "10" percent and "2.0 MB"; the call with 0 bytes prints nothing.
  const uint64_t large = 20u << 20;
  std::ostringstream out;
  SnapshotProgress progress(out);
  for (uint64_t got = 0; got <= large; got += 512 * 1024) progress(got, large);
  // Repeating the end must not add an eleventh line.
  progress(large, large);  // the end said twice
  const std::string text = out.str();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 10) << text;
  EXPECT_NE(text.find(tr("recover_fetch_progress", {"10", "2.0 MB", "20.0 MB"}) + "\n"), std::string::npos) << text;
  EXPECT_NE(text.find(tr("recover_fetch_progress", {"100", "20.0 MB", "20.0 MB"}) + "\n"), std::string::npos);
  std::ostringstream small_out;
  SnapshotProgress small(small_out);
  // One byte short of 8 MiB still counts as small, so no step prints a line.
  for (uint64_t got = 0; got <= (8u << 20) - 1; got += 1 << 20) small(got, (8u << 20) - 1);
  EXPECT_TRUE(small_out.str().empty());
}

// Sources that fail before any network traffic or change to the node. The files differ in what is
// wrong: no peer id, a salt that is a number, a salt with an odd count of hex digits, and text
// that is not TOML.
TEST_F(Recover, SourcesThatCannotRecover) {
  root_.write("no_peer.conf", "argon2_salt_hex = \"00\"\n");
  root_.write("no_salt.toml", "peer_id = \"p\"\nargon2_salt_hex = 5\n");
  root_.write("bad_salt.conf", "peer_id = \"p\"\nargon2_salt_hex = \"abc\"\n");
  root_.write("bad_toml.conf", "peer_id = \n");
  const std::string dir = root_.path().string() + "/";
  // Nothing listens here. A case that got as far as the fetch would report an unreachable peer
  // instead of the error it expects.
  const std::string peer = "127.0.0.1:" + std::to_string(closed_port());
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // The first two cases lack --peer, and that is what they report, although x.conf does not exist
  // and the string has nothing after its prefix: the peer is required before the source is read.
  const std::vector<Case> cases = {
      {{"x.conf"}, tr("recover_peer_required")},
      {{"morvane:v1:"}, tr("recover_peer_required")},
      {{"--identity", "morvane:v1:e30", "--peer", peer},
       tr("recover_invalid_identity_string") +
           ": identity string payload is invalid: missing field `peer_id`"},
      {{"--identity", "morvane:v1:@@", "--peer", peer},
       tr("recover_invalid_identity_string") +
           ": identity string is corrupted (base64 decode failed)"},
      {{dir + "no_peer.conf", "--peer", peer}, tr("recover_no_peer_id")},
      {{dir + "no_salt.toml", "--peer", peer}, tr("recover_no_argon2_salt")},
      {{dir + "bad_salt.conf", "--peer", peer}, "Decoding argon2_salt_hex"},
      {{dir + "bad_toml.conf", "--peer", peer}, "Parsing identity.conf"},
      {{dir + "missing.conf", "--peer", peer}, "Reading " + dir + "missing.conf"},
  };
  for (const auto& c : cases) {
    const auto r = recover(c.args);
    EXPECT_EQ(r.status, 1) << c.error;
    // Only the first line is compared, because the underlying causes follow on lines of their own.
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), tr("error_label") + ": " + c.error);
  }
  EXPECT_TRUE(shims_.calls().empty());

  // Argon2id numbers that cannot run are named before a passphrase is asked.
  core::IdentityFields small{"p", "0011223344556677", 7, 1, 1, ""};
  auto r = recover({core::encode_identity_string(small), "--peer", peer});
  EXPECT_EQ(r.err, tr("error_label") + ": Invalid argon2 params: memory cost is too small\n");
  // The salt is 4 bytes long. The check of the numbers does not cover it, so the failure comes
  // from the derivation itself, and a passphrase has to be typed to get there.
  core::IdentityFields short_salt{"p", "00112233", 64, 1, 1, ""};
  r = recover({core::encode_identity_string(short_salt), "--peer", peer}, "pw");
  EXPECT_EQ(r.err.rfind(tr("error_label") + ": Key derivation failed: ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("salt is too short"), std::string::npos);
}

// The node already holds a manifest, and replacing it would lose what it records, so the client
// asks first. The fetch comes after the question, which is why the peer needs no real reply.
TEST_F(Recover, TheDaemonsManifestIsNotReplacedUnasked) {
  make_encrypted_manifest(node("data/manifest.db"));
  const std::string before = read_text(node("data/manifest.db"));
  const auto id = make_identity("pw", false);
  // As with the quota, only "yes" in lower case agrees. The end of input counts as a refusal, so a
  // closed input cannot confirm by accident.
  for (const char* answer : {"no\n", "Yes\n", ""}) {
    FakePeer peer("");
    const auto r = recover({core::encode_identity_string(id.record.fields()), "--peer", peer.addr()},
                           "pw", answer);
    EXPECT_EQ(r.status, 1);
    // The output stops at the prompt, and "cancelled" goes to the error stream as an error,
    // whereas a cancelled quota resize prints it on standard output.
    EXPECT_EQ(r.out, tr("recover_warn_data_exists", {node("data/manifest.db").string()}) + "\n" +
                         tr("recover_will_replace") + "\n" + tr("recover_confirm_prompt"));
    EXPECT_EQ(r.err, tr("error_label") + ": " + tr("cancelled") + "\n");
  }
  // Read once after the three refusals: none of them changed a byte.
  EXPECT_EQ(read_text(node("data/manifest.db")), before);
  EXPECT_TRUE(shims_.calls().empty());
}

// The command status and init advise runs as printed with MORVANE_PASSPHRASE
// and no terminal: no question waits for "yes". A daemon running as another
// node (a plain init first) is stopped, and the manifest installed as for a
// stopped daemon, instead of a hot restore it would refuse.
TEST_F(Recover, UnattendedOntoAnotherNodesRunningDaemon) {
  // An existing manifest is what would normally bring up the question.
  make_encrypted_manifest(node("data/manifest.db"));
  const auto id = make_identity("pw", false);
  TempDir scratch;
  make_manifest(scratch.path() / "m.db", 3, {});
  const std::string manifest = read_text(scratch.path() / "m.db");
  FakePeer peer(snapshot_reply(seal_block_snapshot(manifest, id.data_key.get())));
  FakeDaemon daemon;
  // This id differs from the one in the identity string, which sends a running daemon down the
  // road for a stopped one.
  daemon.route_json("GET", "/status", R"({"peer_id":"another-node"})");
  daemon.route("POST", "/shutdown", FakeDaemon::Reply{204, "text/plain", ""});
  auto vars = env();
  // Unattended takes two things together: the passphrase from the environment and no terminal on
  // standard input. run_client supplies the second.
  vars["MORVANE_PASSPHRASE"] = "pw";
  const auto r = run_client({"--api", daemon.url(), "recover", core::encode_identity_string(id.record.fields()),
                             "--peer", peer.addr()},
                            vars, "");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // The warning about the replacement is still printed, so the record of an unattended run shows
  // what was overwritten.
  EXPECT_NE(r.out.find(tr("recover_will_replace") + "\n" + tr("recover_unattended") + "\n"), std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find(tr("recover_confirm_prompt")), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(tr("recover_other_node_running", {"another-node"})), std::string::npos) << r.out;
  // The daemon was asked to stop exactly once and was not offered the manifest.
  EXPECT_EQ(daemon.requests_to("POST", "/shutdown").size(), 1u);
  EXPECT_TRUE(daemon.requests_to("POST", "/admin/restore").empty());
  EXPECT_EQ(read_text(node("data/manifest.db")), manifest);
  // No daemon reported a count on this road, so the client read the number from the file it had
  // installed.
  EXPECT_NE(r.out.find(tr("recover_files_found", {"3"})), std::string::npos) << r.out;
}

// Recovery from a backup folder. It involves neither a peer nor a passphrase, so these tests run
// the client without a terminal.
class RecoverBackup : public Recover {};

TEST_F(RecoverBackup, RestoresManifestIdentityPeerIdAndPeers) {
  make_manifest(node("backup/manifest.db"), 3, {"198.51.100.9:7474"});
  // The backup has no identity.conf, so the client falls back to this name. The copy still ends up
  // as identity.conf on the node.
  root_.write("backup/identity.toml", "peer_id = \"restored\"\nargon2_salt_hex = \"00\"\n");
  make_manifest(node("data/manifest.db"), 0, {});  // empty: not worth a question
  // A shared-memory file belongs to the database it was made for and has to go with the old
  // manifest.
  root_.write("data/manifest.db-shm", "stale");
  write_config();
  const std::string dir = node("backup").string();
  const auto r = recover({dir});
  ASSERT_EQ(r.status, 0) << r.err;
  // The files are counted before anything is replaced, so an unreadable backup fails while the
  // node is still whole. The identity and the peers follow once the manifest is in place.
  EXPECT_EQ(r.out, tr("recover_files_found", {"3"}) + "\n" + tr("recover_restored", {dir}) + "\n" +
                       tr("recover_identity_restored") + "\n" +
                       tr("recover_peers_restored", {"1"}) + "\n    198.51.100.9:7474\n" +
                       tr("recover_hint") + "\n");
  EXPECT_EQ(read_text(node("data/manifest.db")), read_text(node("backup/manifest.db")));
  EXPECT_EQ(mode_of(node("data/manifest.db")), 0600u);
  EXPECT_FALSE(std::filesystem::exists(node("data/manifest.db-shm")));
  // The identity is copied as text, not rebuilt from its fields, so anything else in the file is
  // kept.
  EXPECT_EQ(read_text(node("identity/identity.conf")), read_text(node("backup/identity.toml")));
  EXPECT_EQ(mode_of(node("identity/identity.conf")), 0600u);
  EXPECT_EQ(read_text(node("config/config.conf")),
            "[node]\npeer_id      = \"restored\"\nlisten_port  = 7474\n");

  // Again: now the restored manifest is asked about, then the same peer
  // lines come and no new row.
  const auto again = recover({dir}, "", "yes\n");
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.out.find(tr("recover_warn_remote_shards", {"1", "3"})), std::string::npos);
  EXPECT_NE(again.out.find(tr("recover_peers_restored", {"1"}) + "\n    198.51.100.9:7474\n"),
            std::string::npos);
  auto quota = core::sqlite::Connection::open(morvane::testing::real_env(), node("data/quota.db"), core::sqlite::kOpenReadOnly);
  auto rows = quota.prepare("SELECT COUNT(*) FROM peers");
  ASSERT_TRUE(rows.step());
  EXPECT_EQ(rows.column_count(0), 1u);
}

TEST_F(RecoverBackup, ToRunningDaemonAndFailures) {
  make_manifest(node("backup/manifest.db"), 1, {});
  FakeDaemon daemon;
  daemon.route_json("GET", "/status", "{}");
  // An answer without a file count is accepted too.
  daemon.route_json("POST", "/admin/restore", "{}");
  const std::string dir = node("backup").string();
  auto r = recover({dir}, "", "", daemon.url());
  ASSERT_EQ(r.status, 0) << r.err;
  // The daemon is sent exactly the bytes of the backup's manifest.
  EXPECT_EQ(daemon.requests_to("POST", "/admin/restore").at(0).body,
            read_text(node("backup/manifest.db")));
  // A backup without an identity is not an error: the client says so and still ends with status 0.
  EXPECT_NE(r.out.find(tr("recover_identity_not_found")), std::string::npos);
  EXPECT_TRUE(shims_.calls().empty());

  // A folder without a manifest is a backup without one; a name that is
  // nothing on disk is no identity (a mistyped string, most likely).
  std::filesystem::create_directories(node("empty-backup"));
  r = recover({node("empty-backup").string()});
  EXPECT_EQ(r.err, tr("error_label") + ": " +
                       tr("recover_manifest_not_found", {node("empty-backup").string()}) + "\n");
  // A full path and a bare word are treated alike: neither is an identity string or names a .conf
  // or .toml file, and the lookup on disk finds nothing.
  for (const std::string& typed : {node("nowhere").string(), std::string("garbage")}) {
    r = recover({"--identity", typed});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, tr("error_label") + ": " + tr("identity_source_unknown", {typed}) + "\n");
  }

  // A restored identity that cannot be written is an error, not a success.
  root_.write("backup/identity.conf", "peer_id = \"p\"\n");
  // A plain file takes the name of the directory, so identity.conf cannot be created beneath it.
  // By then the manifest has already been installed, and the failure has to be reported all the
  // same.
  root_.write("identity", "a file where the directory should be");
  r = recover({dir});
  EXPECT_EQ(r.status, 1);
  // The message starts with the step that failed, and the cause follows on the next line.
  EXPECT_EQ(r.err.rfind(tr("error_label") + ": Restoring identity.conf\n", 0), 0u) << r.err;
}

// A daemon that takes the connection and never answers counts as down once
// the probe's 2 s are out: it is stopped and the files are written directly.
TEST_F(RecoverBackup, SilentDaemonCountsAsDown) {
  make_manifest(node("backup/manifest.db"), 1, {});
  // The server accepts connections but sends nothing, which a mere test for an open port would
  // take for a running daemon.
  FakeServer silent(200, "", /*silent=*/true);
  const auto began = std::chrono::steady_clock::now();
  const auto r = recover({node("backup").string()}, "", "", silent.url());
  ASSERT_EQ(r.status, 0) << r.err;
  // A generous limit that catches a client which waits forever. It does not measure the probe's
  // own timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(30));
  EXPECT_TRUE(shims_.calls().empty());  // nothing is signalled by name, nothing unmounted
  // The file was written directly, as it is when nothing listens at all.
  EXPECT_EQ(read_text(node("data/manifest.db")), read_text(node("backup/manifest.db")));
}

// The search runs in a shared directory where other users can create names too, so a folder must
// belong to the caller and be closed to everyone else. Each decoy below has a higher number than
// the right folder, so accepting one would change the result.
TEST(RecoverBackupDir, OnlyPrivateDirectoriesOfTheCallerCount) {
  TempDir tmp;
  // The mode is set in a second step because the umask limits the one given at creation.
  const auto make = [&](const std::string& name, unsigned mode) {
    const auto p = tmp.path() / name;
    std::filesystem::create_directory(p);
    ::chmod(p.c_str(), mode);
    return p;
  };
  EXPECT_FALSE(find_latest_backup_dir(tmp.path()));
  // A directory that does not exist gives no result, just as an empty one does, and not an
  // exception.
  EXPECT_FALSE(find_latest_backup_dir(tmp.path() / "missing"));
  // The bare prefix with no number is a match as long as nothing newer is there.
  make("morvane_backup_", 0700);
  EXPECT_EQ(find_latest_backup_dir(tmp.path()), tmp.path() / "morvane_backup_");
  make("morvane_backup_1700000000", 0700);
  make("morvane_backup_1800000000", 0777);  // anyone could have filled it
  // Access for the group is enough to rule a folder out.
  make("morvane_backup_1800000001", 0770);
  const auto foreign = make("morvane_backup_1900000000", 0700);
  // Only root can give the folder to another user. For anyone else it remains the caller's own and
  // is then rightly the newest, which is why the expected name depends on the user.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(foreign.c_str(), 12345, 12345), 0);
  }
  // The link leads to a folder that would qualify, yet the link itself does not count, although
  // its number is higher.
  std::filesystem::create_directory_symlink(tmp.path() / "morvane_backup_1700000000",
                                            tmp.path() / "morvane_backup_2000000000");
  // A plain file by such a name is no backup folder.
  tmp.write("morvane_backup_2100000000", "a file");
  const auto expected = ::geteuid() == 0 ? "morvane_backup_1700000000" : "morvane_backup_1900000000";
  EXPECT_EQ(find_latest_backup_dir(tmp.path()), tmp.path() / expected);
}

}  // namespace
}  // namespace morvane::cli

namespace morvane::cli {
namespace {

// The file is rewritten line by line, and the peer id line takes one fixed form whatever its
// spacing was before.
TEST(ReplaceConfigPeerId, RewritesTopLevelPeerIdLinesOnly) {
  testing::TempDir root;
  const auto config = root.path() / "config/config.conf";
  struct Case {
    std::string before, after;
  };
  // Windows line ends come out as plain newlines, and a last line without a newline stays without
  // one.
  const std::vector<Case> cases = {
      {"[node]\r\npeer_id = \"a\"\r\nx = 1\r\n", "[node]\npeer_id      = \"new\"\nx = 1\n"},
      // An indented line sets the key as well (the daemon reads it so): the
      // recovered id must replace it, or the old one would stay in force.
      {"peer_id_old = 1\n  peer_id = \"old\"\n[b]\npeer_id=\"c\"",
       "peer_id      = \"new\"\npeer_id      = \"new\"\n[b]\npeer_id      = \"new\""},
  };
  for (const auto& c : cases) {
    root.write("config/config.conf", c.before);
    replace_config_peer_id(morvane::testing::real_env(), config, "new");
    EXPECT_EQ(testing::read_text(root.path() / "config/config.conf"), c.after);
  }
  // A bare quote inside the value would end the TOML string early and leave the configuration
  // unreadable.
  replace_config_peer_id(morvane::testing::real_env(), config, "q\"");  // written as a TOML string, escaped
  EXPECT_NE(testing::read_text(root.path() / "config/config.conf").find("= \"q\\\"\""),
            std::string::npos);
}

}  // namespace
}  // namespace morvane::cli
