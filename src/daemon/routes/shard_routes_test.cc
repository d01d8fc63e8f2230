#include "daemon/routes/shard_routes.h"

#include <gtest/gtest.h>

#include "daemon/routes/routes_test_util.h"

namespace morvane::daemon {
namespace {

class ShardRoutesTest : public ::testing::Test, public testing::ServedNode {
 protected:
  ShardRoutesTest() { serve(); }
  morvane::testing::ClientResponse store(const std::string& query, const std::string& body) {
    return call("POST", "/shards/store" + query, body, false);
  }
};

TEST_F(ShardRoutesTest, StoreAndReadBack) {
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
    EXPECT_EQ(r.body.substr(0, c.text.size()), c.text) << c.method << " " << c.target;
  }
  // No refused store left a file behind.
  auto store_files = state().shard_store().list_stored_files(layout().chunks_dir());
  EXPECT_TRUE(store_files.empty());
  // A store that fails on disk: a file stands where the shard's directory goes.
  morvane::testing::write_text(layout().chunks_dir() / "cd", "");
  auto r = store("?fragment_id=cd01_0", "bytes");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body.substr(0, 11), "I/O error: ") << r.body;
}

TEST_F(ShardRoutesTest, BodyLimitComesBeforeTheQueryChecks) {
  const std::string big(api::kApiBodyLimit + 1, 'x');
  EXPECT_EQ(store("", big).status, 413);
  EXPECT_EQ(store("?fragment_id=ab03_0", std::string(api::kApiBodyLimit, 'x')).status, 200);
}

}  // namespace
}  // namespace morvane::daemon
