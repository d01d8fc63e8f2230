/*
 * Checks how a node's peer id, API token, manifest key and node id are settled, using real files
 * under a fresh temporary root for each case. The peer id tests follow the order of sources in
 * resolve_peer_id: a usable configured id, then identity.conf, then a generated one, with the
 * result written back to config.conf. The token tests cover reuse, replacement and files that must
 * not be read. Stderr is captured where an id is resolved, since the messages there are part of
 * what is checked.
 */
#include "daemon/node/identity.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/crypto/crypto.h"
#include "core/paths.h"
#include "testing/temp_root.h"

namespace morvane::daemon {
namespace {

using testing::mode_of;
using testing::read_text;
using testing::real_env;
using testing::TempRoot;
using testing::write_text;

bool is_lower_hex64(const std::string& s) {
  // The length test also rules out an empty string, for which find_first_not_of returns npos as
  // well.
  return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// A usable configured id returns before identity.conf is read or config.conf rewritten, so the
// differing id on disk stays and nothing is printed.
TEST(PeerId, ConfiguredIdWinsAndTouchesNothing) {
  TempRoot root;
  write_text(root.layout().identity_conf_path(), "peer_id = \"other\"\n");
  Config c;
  c.node.peer_id = "node-a";
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(resolve_peer_id(real_env(), root.layout(), c), "node-a");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(std::filesystem::exists(root.layout().config_path()));
  EXPECT_EQ(read_text(root.layout().identity_conf_path()), "peer_id = \"other\"\n");
}

TEST(PeerId, NewIdIsGeneratedAndRecorded) {
  TempRoot root;
  // resolve_peer_id takes the id from the Config object, not from this text; the file is here to
  // show the rewrite, which replaces the whole line and so loses its two leading spaces.
  write_text(root.layout().config_path(), "[node]\n  peer_id = \"unknown\"\nlisten_port = 1\n");
  Config c;
  ::testing::internal::CaptureStderr();
  const std::string id = resolve_peer_id(real_env(), root.layout(), c);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(is_lower_hex64(id));
  EXPECT_EQ(err, "Generated new peer_id: " + id.substr(0, 16) + "\n");
  EXPECT_EQ(c.node.peer_id, id);
  EXPECT_EQ(read_text(root.layout().identity_conf_path()), "peer_id = \"" + id + "\"\n");
  // Owner only, whatever the umask: the passphrase verifier joins it later.
  EXPECT_EQ(mode_of(root.layout().identity_conf_path()), 0600u);
  EXPECT_EQ(read_text(root.layout().config_path()),
            "[node]\npeer_id = \"" + id + "\"\nlisten_port = 1\n");
  // The next start finds the same id in identity.conf.
  Config again;
  // An empty id is as unusable as "unknown", so the lookup moves on to the identity.conf written
  // by the first call.
  again.node.peer_id = "";
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(resolve_peer_id(real_env(), root.layout(), again), id);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "peer_id loaded from identity.conf: " + id.substr(0, 16) + "\n");
}

// The message shows at most 16 characters; substr clamps, so this id of 10 is printed whole. Any
// id that is neither empty nor "unknown" is accepted, whatever its length or form.
TEST(PeerId, ShortIdFromIdentityIsPrintedWhole) {
  TempRoot root;
  write_text(root.layout().identity_conf_path(), "peer_id = \"0123456789\"\nargon2_salt_hex = \"ab\"\n");
  Config c;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(resolve_peer_id(real_env(), root.layout(), c), "0123456789");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "peer_id loaded from identity.conf: 0123456789\n");
}

TEST(PeerId, ExistingIdentityWithoutUsableIdIsNeverOverwritten) {
  // No id, an unusable id, an id of the wrong type, and text that does not parse. Each leads to a
  // generated id, while the file, which may hold the owner's wrapped key, must keep its exact
  // bytes.
  const std::string texts[] = {
      "argon2_salt_hex = \"ab\"\nwrapped_data_key_hex = \"cd\"\n",
      "peer_id = \"unknown\"\nwrapped_data_key_hex = \"cd\"\n",
      "peer_id = 5\n",
      "not toml at all [[[",
  };
  for (const auto& text : texts) {
    TempRoot root;
    write_text(root.layout().identity_conf_path(), text);
    Config c;
    ::testing::internal::CaptureStderr();
    const std::string id = resolve_peer_id(real_env(), root.layout(), c);
    ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(is_lower_hex64(id));
    EXPECT_EQ(read_text(root.layout().identity_conf_path()), text);
  }
}

TEST(PeerId, RewriteRules) {
  struct Case {
    std::string in, out;
  };
  // In turn: CRLF becomes LF, a missing final line feed stays missing, leading blanks go, the key
  // matches as a line prefix in any section, and empty text gains no line.
  const Case cases[] = {
      {"[node]\r\npeer_id = \"x\"\r\nlisten_port = 1\r\n",
       "[node]\npeer_id = \"ID\"\nlisten_port = 1\n"},
      {"[node]\npeer_id = \"x\"", "[node]\npeer_id = \"ID\""},
      {"   peer_id = \"x\"\n", "peer_id = \"ID\"\n"},
      {"peer_idx = 1\n[other]\npeer_id = 2\n\n", "peer_id = \"ID\"\n[other]\npeer_id = \"ID\"\n\n"},
      {"", ""},
  };
  for (const auto& tc : cases) EXPECT_EQ(rewrite_peer_id_lines(tc.in, "ID"), tc.out) << tc.in;
  // An id read from identity.conf may hold anything: it is written quoted,
  // so config.conf stays a TOML file the next start can read.
  EXPECT_EQ(rewrite_peer_id_lines("peer_id = 1\n", "a\"b\\"), "peer_id = \"a\\\"b\\\\\"\n");
}

TEST(PeerId, RewriteKeepsFileMode) {
  TempRoot root;
  write_text(root.layout().config_path(), "peer_id = \"a\"\n");
  // 0640 differs from the 0644 fallback in rewrite_config_peer_id, so the final check proves that
  // the mode came from the existing file.
  std::filesystem::permissions(root.layout().config_path(), std::filesystem::perms(0640));
  rewrite_config_peer_id(real_env(), root.layout(), "b");
  EXPECT_EQ(read_text(root.layout().config_path()), "peer_id = \"b\"\n");
  EXPECT_EQ(mode_of(root.layout().config_path()), 0640u);
}

TEST(ApiToken, CreatedReusedAndReplaced) {
  TempRoot root;
  const auto path = root.layout().identity_dir() / "api_token";
  const std::string token = load_or_create_api_token(real_env(), root.layout());
  EXPECT_TRUE(is_lower_hex64(token));
  EXPECT_EQ(read_text(path), token);
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(load_or_create_api_token(real_env(), root.layout()), token);

  // Only the length after trimming and valid UTF-8 count: the file has 65 bytes, the trimmed token
  // 64, so it is reused and the file keeps its line feed.
  const std::string odd(64, 'z');
  write_text(path, odd + "\n");
  EXPECT_EQ(load_or_create_api_token(real_env(), root.layout()), odd);  // 64 characters, not examined
  EXPECT_EQ(read_text(path), odd + "\n");

  // One character short of 64, so the token is replaced both in the file and in the result.
  write_text(path, std::string(63, 'a'));
  const std::string fresh = load_or_create_api_token(real_env(), root.layout());
  EXPECT_TRUE(is_lower_hex64(fresh));
  EXPECT_EQ(read_text(path), fresh);
  EXPECT_EQ(mode_of(path), 0600u);
}

// The token file is read only as a small regular file; anything else is
// replaced by a new token in a regular file, and a link's target is untouched.
TEST(ApiToken, LinkFifoOrHugeFileIsNotRead) {
  // Would be accepted if it were read, so getting a different token proves that the file was
  // refused.
  const std::string valid(64, 'e');
  struct Case {
    const char* name;
    // Captureless lambdas convert to this plain function pointer. An ASSERT inside one returns
    // from the lambda only, not from the test.
    void (*make)(const std::filesystem::path& token, const std::filesystem::path& target,
                 const std::string& valid);
  };
  const Case cases[] = {
      {"link",
       [](const auto& token, const auto& target, const std::string& v) {
         write_text(target, v);
         std::filesystem::create_symlink(target, token);
       }},
      {"fifo", [](const auto& token, const auto&, const std::string&) {
         // A blocking open of a FIFO for reading waits for a writer, and none exists here, so a
         // plain open would hang the test.
         ASSERT_EQ(::mkfifo(token.c_str(), 0600), 0);
       }},
      {"huge", [](const auto& token, const auto&, const std::string& v) {
         // Trimming would leave exactly the valid token, so only the size limit can refuse this
         // file.
         write_text(token, v + std::string(core::env::kMaxSmallFile, '\n'));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempRoot root;
    const auto path = root.layout().api_token_path();
    const auto target = root.dir() / "elsewhere";
    std::filesystem::create_directories(path.parent_path());
    c.make(path, target, valid);
    const std::string token = load_or_create_api_token(real_env(), root.layout());
    EXPECT_TRUE(is_lower_hex64(token));
    EXPECT_NE(token, valid);
    // symlink_status does not follow links, so a link left in place would fail here even if it led
    // to a regular file.
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(path)));
    EXPECT_EQ(read_text(path), token);
    // Only the link case creates the target; writing the new token must replace the link, not
    // write through it.
    if (std::filesystem::exists(target)) {
      EXPECT_EQ(read_text(target), valid);
    }
  }
}

// The linked id is a usable one, so a 64-digit hex result shows that it was not read. The new id
// must not be written through the link either.
TEST(PeerId, IdentityFileBehindALinkIsNotRead) {
  TempRoot root;
  const auto target = root.dir() / "elsewhere.conf";
  write_text(target, "peer_id = \"linked\"\n");
  std::filesystem::create_directories(root.layout().identity_dir());
  std::filesystem::create_symlink(target, root.layout().identity_conf_path());
  Config c;
  ::testing::internal::CaptureStderr();
  const std::string id = resolve_peer_id(real_env(), root.layout(), c);
  ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(is_lower_hex64(id));
  // The link and what it points at stay as they are.
  EXPECT_TRUE(std::filesystem::is_symlink(root.layout().identity_conf_path()));
  EXPECT_EQ(read_text(target), "peer_id = \"linked\"\n");
}

TEST(ManifestKey, DerivedFromPeerIdUnderContext) {
  // Pins the default context and the hex form. The key opens manifest.db, and another context
  // gives the same peer id a different key.
  const auto expected = core::blake3_derive_key("Corvid ledgerseal 9", core::as_bytes("node-a"));
  EXPECT_EQ(derive_manifest_key("node-a"),
            core::to_hex(core::ByteView(expected.data(), expected.size())));
  EXPECT_NE(derive_manifest_key("node-a", "other"), derive_manifest_key("node-a"));
  EXPECT_TRUE(is_lower_hex64(derive_manifest_key("node-a")));
}

// 64 hex digits decode to 32 bytes, here 0xaa throughout. With 63 digits nothing is decoded: the
// text itself is hashed, as for any other name.
TEST(NodeIdFor, HexDecodesElseHashes) {
  const std::string hex(64, 'a');
  NodeId expected;
  expected.fill(0xaa);
  EXPECT_EQ(node_id_for(hex), expected);
  const std::string short_hex(63, 'a');
  EXPECT_EQ(node_id_for(short_hex), core::blake3_hash(core::as_bytes(short_hex)));
  EXPECT_EQ(node_id_for("node-a"), core::blake3_hash(core::as_bytes("node-a")));
}

}  // namespace
}  // namespace morvane::daemon
