/*
 * Checks the shard routes over real HTTP on loopback, against a node whose server runs on a
 * background thread. GoogleTest builds a fresh fixture for each test, so each one starts and stops
 * a server of its own. Requests go through call(), which adds the node's token. The refusal and
 * challenge cases sit in tables that compare the status and then the answer's text.
 */
#include "daemon/routes/shard_routes.h"

#include <gtest/gtest.h>

#include "core/bytes.h"
#include "daemon/routes/routes_test_util.h"

namespace morvane::daemon {
namespace {

class ShardRoutesTest : public ::testing::Test, public testing::ServedNode {
 protected:
  // serve() can run here because the ServedNode base, with its node and deps, is fully built
  // before this body. The base's destructor shuts the server down and joins the thread.
  ShardRoutesTest() { serve(); }
  // The query includes its leading question mark, or is empty for a request without one. The false
  // leaves out the JSON content type, since the body is raw bytes.
  morvane::testing::ClientResponse store(const std::string& query, const std::string& body) {
    return call("POST", "/shards/store" + query, body, false);
  }
};

TEST_F(ShardRoutesTest, StoreAndReadBack) {
  // The length 3 is needed: the text starts with a zero byte, so a std::string made from the bare
  // literal would be empty.
  auto r = store("?fragment_id=ab01_0", std::string("\x00\x01\xff", 3));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "Stored");
  auto got = call("GET", "/shards/ab01_0");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.content_type, "application/octet-stream");
  EXPECT_EQ(got.body, std::string("\x00\x01\xff", 3));
  // Replaced by a second store; an empty body is an empty shard.
  EXPECT_EQ(store("?fragment_id=ab01_0", "").body, "Stored");
  got = call("GET", "/shards/ab01_0");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "");
  // Nothing else is recorded or signalled.
  EXPECT_EQ(quota().read_local_quota().used_bytes, 0u);
}

TEST_F(ShardRoutesTest, RefusalsTable) {
  struct Case {
    std::string method, target, body;
    int status;
    std::string text;
  };
  // One character over the longest accepted id. In the table 200 characters pass the check and
  // reach the store, giving 404, while 201 are refused with 400.
  const std::string long_id(201, 'a');
  const Case cases[] = {
      {"POST", "/shards/store", "bytes", 400, "Missing fragment_id"},
      {"POST", "/shards/store?other=1", "bytes", 400, "Missing fragment_id"},
      {"POST", "/shards/store?fragment_id=", "bytes", 400, "Invalid fragment_id length"},
      {"POST", "/shards/store?fragment_id=" + long_id, "", 400, "Invalid fragment_id length"},
      {"POST", "/shards/store?fragment_id=..%2Fx", "", 400, "fragment_id contains illegal characters"},
      {"POST", "/shards/store?fragment_id=abc-1", "", 400, "fragment_id contains illegal characters"},
      {"POST", "/shards/store?fragment_id=ab%00", "", 400, "fragment_id contains illegal characters"},
      {"GET", "/shards/ab02_0", "", 404, "Shard not found: ab02_0"},
      {"GET", "/shards/" + std::string(200, 'b'), "", 404, "Shard not found: "},
      {"GET", "/shards/" + long_id, "", 400, "Invalid fragment_id length"},
      {"GET", "/shards/..%2F..%2Fetc", "", 400, "fragment_id contains illegal characters"},
      {"GET", "/shards/g1", "", 400, "fragment_id contains illegal characters"},
      {"GET", "/shards/store", "", 405, ""},
  };
  for (const auto& c : cases) {
    auto r = call(c.method, c.target, c.body, false);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    // Compares just the start of the body, so a row can leave out the tail of a message, and an
    // empty text checks the status alone.
    EXPECT_EQ(r.body.substr(0, c.text.size()), c.text) << c.method << " " << c.target;
  }
  // No refused store left a file behind.
  auto shards = deps().store;
  auto store_files = shards.list_stored_files(layout().chunks_dir());
  EXPECT_TRUE(store_files.empty());
  // A store that fails on disk: a file stands where the shard's directory goes.
  morvane::testing::write_text(layout().chunks_dir() / "cd", "");
  // The id is well formed and begins with cd, the name of the file just written, so the 500 comes
  // from the store and not from the id check.
  auto r = store("?fragment_id=cd01_0", "bytes");
  EXPECT_EQ(r.status, 500);
  // The 11 characters are the fixed prefix; what follows is shown on failure but not compared.
  EXPECT_EQ(r.body.substr(0, 11), "I/O error: ") << r.body;
}

TEST_F(ShardRoutesTest, BodyLimitComesBeforeTheQueryChecks) {
  // One byte too many, sent below without a fragment_id, so the request is wrong in two ways and
  // 413 has to win over 400. A body of exactly kApiBodyLimit bytes is still accepted.
  const std::string big(api::kApiBodyLimit + 1, 'x');
  EXPECT_EQ(store("", big).status, 413);
  EXPECT_EQ(store("?fragment_id=ab03_0", std::string(api::kApiBodyLimit, 'x')).status, 200);
}

// Answers come from the stored bytes, cut at the shard's end; every read
// failure is a 500 with the store's text, an absent shard included.
TEST_F(ShardRoutesTest, ChallengeTable) {
  // Byte i holds the value i, from 0 to 99, so the hex in an answer shows which offset it was read
  // from: a read at offset 10 starts with 0a.
  std::string shard(100, '\0');
  for (size_t i = 0; i < shard.size(); ++i) shard[i] = static_cast<char>(i);
  ASSERT_EQ(store("?fragment_id=ab04_1", shard).status, 200);
  // The id is pasted into the JSON without escaping, so use ids that need none.
  auto ask = [](const std::string& id, uint64_t offset, uint64_t length) {
    return "{\"type\":\"CHALLENGE\",\"fragment_id\":\"" + id +
           "\",\"offset\":" + std::to_string(offset) + ",\"length\":" + std::to_string(length) + "}";
  };
  // The range is half open: hex(10, 42) covers 32 bytes, which is 64 hex characters.
  auto hex = [&shard](size_t from, size_t to) {
    return core::to_hex(core::as_bytes(std::string_view(shard).substr(from, to - from)));
  };
  struct Case {
    std::string body;
    int status;
    std::string text;  // the whole JSON answer, or the start of an error text
  };
  // With a shard of 100 bytes, offset 90 and length 32 give the last 10 bytes, and an offset of
  // 100 or far beyond gives empty data, not an error. A length of 4096 is accepted and 4097
  // refused, wherever the shard ends.
  const Case cases[] = {
      {ask("ab04_1", 10, 32), 200,
       R"({"type":"CHALLENGE_RESP","fragment_id":"ab04_1","data":")" + hex(10, 42) + "\"}"},
      {ask("ab04_1", 90, 32), 200,
       R"({"type":"CHALLENGE_RESP","fragment_id":"ab04_1","data":")" + hex(90, 100) + "\"}"},
      {ask("ab04_1", 100, 32), 200, R"({"type":"CHALLENGE_RESP","fragment_id":"ab04_1","data":""})"},
      {ask("ab04_1", 1ull << 40, 4096), 200,
       R"({"type":"CHALLENGE_RESP","fragment_id":"ab04_1","data":""})"},
      {ask("ab04_9", 0, 32), 500, "Store error: Shard not found: ab04_9"},
      {ask("ab04_1", 0, 4097), 500,
       "Store error: Invalid fragment ID: read length 4097 exceeds max 4096"},
      {ask("ab04_1", 0, 2000000), 500,
       "Store error: Invalid fragment ID: read length 2000000 exceeds max 4096"},
      {ask("../x", 0, 32), 400, "fragment_id contains illegal characters"},
      {ask("", 0, 32), 400, "Invalid fragment_id length"},
      {R"({"type":"CHALLENGE","fragment_id":"ab04_1","offset":0})", 422, ""},
      {R"({"type":"CHALLENGE","fragment_id":"ab04_1","offset":-1,"length":32})", 422, ""},
      {"{not json", 400, ""},
  };
  for (const auto& c : cases) {
    auto r = call("POST", "/shards/challenge", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    // A good answer must match in full, including the order of the JSON fields; an error is
    // matched by its beginning.
    if (c.status == 200) {
      EXPECT_EQ(r.content_type, "application/json") << c.body;
      EXPECT_EQ(r.body, c.text) << c.body;
    } else {
      EXPECT_EQ(r.body.substr(0, c.text.size()), c.text) << c.body << " -> " << r.body;
    }
  }
  // The same body with the content type is a valid challenge, so the 415 is due to the missing
  // header alone.
  EXPECT_EQ(call("POST", "/shards/challenge", ask("ab04_1", 0, 32), false).status, 415);
}

}  // namespace
}  // namespace morvane::daemon
