/*
 * Drives DaemonClient against a fake daemon and checks both sides: the request as it arrived
 * (target, headers, body) and what the client made of the answer. The fixture gives each test a
 * daemon and a root of its own; a route is set before the request that needs it, and
 * daemon.requests() then lists what arrived, in order. Failures are compared as lists of messages,
 * outermost first. Transfer files land in the shared /tmp, so their numbers are compared with a
 * count taken earlier, not with zero.
 */
#include "mount/daemon_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "core/error.h"
#include "testing/fake_daemon.h"
#include "testing/temp_root.h"

namespace morvane::mount {
namespace {

using morvane::testing::FakeDaemon;
using Reply = FakeDaemon::Reply;

// Leaves out the passphrase verifier and the wrapped data key, which StatusRecordDecoding expects
// to read as empty. The raw strings need the delimiter j: the )" after "build 256" would end a
// plain one.
constexpr const char* kStatus =
    R"j({"version":"0.1.0 (build 256)","peer_id":"abc","peers_count":2,"quota_used":0,"quota_total":0,)j"
    R"j("uptime_secs":1,"mountpoint":"/mnt/m","mounted":false,"argon2_salt_hex":"00",)j"
    R"j("argon2_memory_kb":8,"argon2_iterations":1,"argon2_parallelism":1})j";

// An empty list means that nothing was thrown, so comparing with an expected chain also fails when
// the call succeeds.
std::vector<std::string> chain_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return core::error_chain(e);
  }
  return {};
}

size_t files_with_prefix(std::string_view prefix) {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/tmp"))
    if (e.path().filename().string().starts_with(prefix)) ++n;
  return n;
}

class DaemonClientTest : public ::testing::Test {
 protected:
  // Each call builds a new client, which reads the token file in its constructor; token()
  // therefore has to come before client() to have an effect.
  DaemonClient client(const std::string& url_suffix = "") { return DaemonClient(daemon.url() + url_suffix, root.layout()); }
  void token(const std::string& text) { morvane::testing::write_text(root.layout().api_token_path(), text); }

  FakeDaemon daemon;
  morvane::testing::TempRoot root;
};

TEST_F(DaemonClientTest, BaseUrlAndToken) {
  daemon.route_json("GET", "/status", kStatus);
  token("tok\n");
  // The slashes at the end of the base URL must go, or the target would arrive as "////status".
  EXPECT_TRUE(client("///").daemon_reachable());
  ASSERT_EQ(daemon.requests().size(), 1u);
  EXPECT_EQ(daemon.requests()[0].target, "/status");
  EXPECT_EQ(daemon.requests()[0].headers.at("authorization"), "Bearer tok");

  token("");
  client().daemon_reachable();
  EXPECT_EQ(daemon.requests().back().headers.count("authorization"), 0u);

  // The escape ends before k, which is no hex digit, so the token holds the single control byte 1.
  // The constructor already throws; no request is needed.
  token("to\x01k");
  EXPECT_EQ(chain_of([&] { client(); }), std::vector<std::string>{"Building Authorization header"});
}

TEST_F(DaemonClientTest, RefusalsNameTheRequestAndStatus) {
  daemon.route("GET", "/files/attr", Reply{404, "text/plain", "Not found: x"});
  daemon.route("GET", "/status", Reply{500, "text/plain", "boom"});
  daemon.route("GET", "/files/pull", Reply{500, "text/plain", "cannot rebuild"});
  auto c = client();
  try {
    c.request_attr("dir/x y");
    FAIL();
  } catch (const StatusError& e) {
    // The message is built from the operation, its path and the status line; the body "Not found:
    // x" does not appear in it.
    EXPECT_EQ(std::string(e.what()), "get_attr 'dir/x y': 404 Not Found");
    EXPECT_TRUE(is_not_found(e));
  }
  EXPECT_EQ(daemon.requests().back().target, "/files/attr?path=dir%2Fx%20y");
  EXPECT_FALSE(c.daemon_reachable());
  // The 500 answer carries the same outer message as a record that cannot be decoded.
  EXPECT_EQ(chain_of([&] { c.request_status(); }).front(), "Parsing /status response");
  const size_t pulls = files_with_prefix("morvane_pull_");
  EXPECT_EQ(chain_of([&] { pull_to_temp_and_read(c, "f", 1 << 20); }),
            std::vector<std::string>{"pull_file 'f': 500 Internal Server Error"});
  // A refused pull must leave no temporary file behind, so the count is what it was before.
  EXPECT_EQ(files_with_prefix("morvane_pull_"), pulls);
}

TEST_F(DaemonClientTest, RequestsAndBodies) {
  daemon.route_json("GET", "/files", R"([{"virtual_path":"a/b","size":3,"chunks_count":1,"upload_date":-1,"is_dir":false}])");
  // Answers the requests without a route of their own; only the listing needs a body that can be
  // parsed.
  daemon.fallback([](const FakeDaemon::Request&) { return Reply{200, "text/plain", "ok"}; });
  auto c = client();
  const auto list = c.request_list_files("a");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].upload_date, -1);
  c.request_delete_file("a?b #%");
  c.request_rename("x", "y");
  c.request_create_dir("d");
  c.request_queue_file("/tmp/morvane_write_1_00", "v");
  c.request_set_session_key(core::Key{}, "");
  const auto r = daemon.requests();
  // An assertion that stops the test, because the lines below index r by the order of the calls,
  // up to r[5].
  ASSERT_EQ(r.size(), 6u);
  EXPECT_EQ(r[0].target, "/files?dir=a");
  EXPECT_EQ(r[1].method, "DELETE");
  // Unescaped, the ? would start a query and the # a fragment, cutting the name short; the % is
  // escaped too, so that it is not read as an escape itself.
  EXPECT_EQ(r[1].target, "/files/a%3Fb%20%23%25");
  EXPECT_EQ(r[2].body, R"({"old_path":"x","new_path":"y"})");
  EXPECT_EQ(r[2].headers.at("content-type"), "application/json");
  EXPECT_EQ(r[3].body, R"({"virtual_path":"d"})");
  EXPECT_EQ(r[4].body, R"({"local_path":"/tmp/morvane_write_1_00","virtual_path":"v"})");
  EXPECT_EQ(r[5].body, R"({"key_hex":")" + std::string(64, '0') + R"(","verifier_hex":""})");
}

// The content's hash is read when the daemon sends it; a daemon that does not
// gives an empty one.
TEST_F(DaemonClientTest, AttributesWithAndWithoutTheHash) {
  // Has no braces, so that the handler can close the object with or without the hash.
  const std::string entry = R"("virtual_path":"f","size":3,"chunks_count":1,"upload_date":5,"is_dir":false)";
  std::atomic<bool> with_hash = true;  // read on the fake daemon's thread
  daemon.route("GET", "/files/attr", [&](const FakeDaemon::Request&) {
    return Reply{200, "application/json", "{" + entry + (with_hash ? R"(,"blake3_hash":"ab12"})" : "}")};
  });
  auto c = client();
  EXPECT_EQ(c.request_attr("f").blake3_hash, "ab12");
  // The same client asks again, which also shows that the hash of the first answer is not carried
  // over.
  with_hash = false;
  const auto attr = c.request_attr("f");
  EXPECT_EQ(attr.blake3_hash, "");
  EXPECT_EQ(attr.size, 3u);
  EXPECT_EQ(attr.upload_date, 5);
}

TEST_F(DaemonClientTest, StatusRecordDecoding) {
  daemon.route_json("GET", "/status", kStatus);
  const auto status = client().request_status();
  EXPECT_EQ(status.peer_id, "abc");
  EXPECT_TRUE(status.passphrase_verifier_hex.empty());
  EXPECT_TRUE(status.wrapped_data_key_hex.empty());
  std::string no_salt = kStatus;
  // 23 is the length of the field with its trailing comma, so what remains is still valid JSON and
  // only the missing field can be the error.
  no_salt.replace(no_salt.find(R"("argon2_salt_hex":"00",)"), 23, "");
  daemon.route_json("GET", "/status", no_salt);
  EXPECT_EQ(chain_of([&] { client().request_status(); }),
            (std::vector<std::string>{"Parsing /status response", "missing field `argon2_salt_hex`"}));
}

TEST_F(DaemonClientTest, ChunkTransferFiles) {
  const size_t before = files_with_prefix("morvane_chunk_");
  std::string sent_file;
  daemon.route("POST", "/files/patch_chunk", [&](const FakeDaemon::Request& req) {
    // 35 is the length of the whole path: "/tmp/morvane_chunk_" takes 19 characters and the rest
    // of the name 16. The mode is checked inside the handler because the file is gone once the
    // refusal has been handled.
    sent_file = req.body.substr(req.body.find("/tmp/"), 35);
    EXPECT_EQ(std::filesystem::status(sent_file).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    return Reply{400, "text/plain", "slice is not the stored chunk"};
  });
  auto c = client();
  const core::Bytes slice{1, 2, 3};
  const std::string base(64, 'a');
  EXPECT_EQ(chain_of([&] { c.request_patch_chunk("f", 1, slice, base); }),
            std::vector<std::string>{"patch_chunk 'f' chunk 1: 400 Bad Request"});
  const std::string body = daemon.requests().back().body;
  EXPECT_TRUE(body.starts_with(R"({"virtual_path":"f","chunk_index":1,"local_path":"/tmp/morvane_chunk_)"));
  EXPECT_NE(body.find("\"base_hash\":\"" + base + "\""), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(sent_file));  // refused: the daemon is done with it
  // Without an answer the file stays: the daemon may still be reading it.
  daemon.set_mode(FakeDaemon::Mode::Close);
  const auto chain = chain_of([&] { c.request_patch_chunk("f", 0, slice, base); });
  // Without an answer there is no status to report, so the outer message names the method and
  // route instead of the chunk.
  EXPECT_EQ(chain.front(), "POST /files/patch_chunk");
  // One more than at the start: the refused patch removed its file, the unanswered one left its
  // own, which the loop below clears away.
  EXPECT_EQ(files_with_prefix("morvane_chunk_"), before + 1);
  for (const auto& e : std::filesystem::directory_iterator("/tmp"))
    if (e.path().filename().string().starts_with("morvane_chunk_")) {
      std::error_code ec;
      std::filesystem::remove(e.path(), ec);
    }
}

// A patch answers the file's new content hash; an answer that is not one
// (an older daemon's "ok") tells nothing.
TEST_F(DaemonClientTest, PatchAnswersTheNewContentHash) {
  const std::string hash(64, 'b');
  // The handler reads this variable at each request, so the assignment further down changes the
  // next answer. The newline must not be part of the returned hash.
  std::string answer = hash + "\n";
  daemon.route("POST", "/files/patch_chunk", [&](const FakeDaemon::Request&) {
    return Reply{200, "text/plain", answer};
  });
  auto c = client();
  const core::Bytes slice{1, 2, 3};
  EXPECT_EQ(c.request_patch_chunk("f", 0, slice, std::string(64, 'a')), hash);
  answer = "ok";
  EXPECT_EQ(c.request_patch_chunk("f", 0, slice, std::string(64, 'a')), "");
}

// The link stands where a transfer file would, pointing at a file that must be neither read nor
// overwritten through it. The second half checks the size limit of take.
TEST(TransferFiles, LinksAndOversizedFilesAreRefused) {
  morvane::testing::TempDir dir;
  const std::string target = (dir.path() / "secret").string();
  morvane::testing::write_text(target, "private");
  const std::string link = random_transfer_name("pull_");
  std::filesystem::create_symlink(target, link);
  EXPECT_THROW(HeldFile::take(link, 1 << 20), std::system_error);
  EXPECT_THROW(write_private_file(link, core::Bytes{1}), std::system_error);  // never written through
  EXPECT_EQ(morvane::testing::read_text(target), "private");
  std::filesystem::remove(link);

  const std::string big = random_transfer_name("pull_");
  write_private_file(big, core::Bytes(100));
  try {
    HeldFile::take(big, 99);
    FAIL();
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), EFBIG);
  }
  // The limit is inclusive: 100 bytes pass at 100 and fail at 99. The refused take left the file
  // in place, or this one would find nothing; a successful take removes the name.
  EXPECT_EQ(HeldFile::take(big, 100).size(), 100u);
  EXPECT_FALSE(std::filesystem::exists(big));
}

}  // namespace
}  // namespace morvane::mount
