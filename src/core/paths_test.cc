#include "core/paths.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

#include "testing/temp_root.h"

namespace morvane::core {
namespace {

using RootEnv = testing::ScopedRoot;

TEST(Paths, RootRuleTable) {
  struct Case {
    std::optional<std::string> root;
    std::string chunks, identity_conf, config;
  };
  const Case cases[] = {
      {std::nullopt, "/var/lib/morvane/chunks", "/var/lib/morvane/identity/identity.conf",
       "/etc/morvane/config.conf"},
      {"/srv/store", "/srv/store/data/chunks", "/srv/store/identity/identity.conf",
       "/srv/store/config/config.conf"},
      {"/srv/store/", "/srv/store/data/chunks", "/srv/store/identity/identity.conf",
       "/srv/store/config/config.conf"},
      {"", "data/chunks", "identity/identity.conf", "config/config.conf"},
      {std::string("/srv/\xff\xfe"), "/var/lib/morvane/chunks",
       "/var/lib/morvane/identity/identity.conf", "/etc/morvane/config.conf"},
  };
  for (const auto& c : cases) {
    RootEnv env(c.root);
    SCOPED_TRACE(c.root.value_or("<unset>"));
    EXPECT_EQ(chunks_dir(), c.chunks);
    EXPECT_EQ(identity_conf_path(), c.identity_conf);
    EXPECT_EQ(config_path(), c.config);
  }
}

TEST(Paths, DefaultLayoutOfEveryFunction) {
  RootEnv env(std::nullopt);
  EXPECT_EQ(config_dir(), "/etc/morvane");
  EXPECT_EQ(identity_dir(), "/var/lib/morvane/identity");
  EXPECT_EQ(session_key_path(), "/var/lib/morvane/identity/session.key");
  EXPECT_EQ(data_dir(), "/var/lib/morvane");
  EXPECT_EQ(manifest_db_path(), "/var/lib/morvane/manifest.db");
  EXPECT_EQ(quota_db_path(), "/var/lib/morvane/quota.db");
  EXPECT_EQ(inbox_dir(), "/var/lib/morvane/inbox");
  EXPECT_EQ(logs_dir(), "/var/log/morvane");
}

TEST(Paths, RootIsReadOnEveryCall) {
  RootEnv a("/one");
  EXPECT_EQ(data_dir(), "/one/data");
  RootEnv b("/two");
  EXPECT_EQ(data_dir(), "/two/data");
}

TEST(Paths, NodeDirsOrder) {
  RootEnv env("/r");
  const std::vector<path> want = {"/r/config", "/r/identity", "/r/data",
                                  "/r/data/chunks", "/r/data/inbox", "/r/logs"};
  EXPECT_EQ(node_dirs(), want);
}

TEST(Paths, IdDirectories) {
  RootEnv env("/r");
  EXPECT_EQ(shard_path("ab12_3"), "/r/data/chunks/ab/ab12_3");
  EXPECT_EQ(shard_path("a"), "/r/data/chunks/00/a");
  EXPECT_EQ(shard_path("ab"), "/r/data/chunks/ab/ab");
  const std::string id = "c0ffee" + std::string(58, '1');
  EXPECT_EQ(local_chunk_path(id), "/r/data/chunks/c0/" + id + ".enc");
}

TEST(Utf8, Validation) {
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_TRUE(is_valid_utf8("plain"));
  EXPECT_TRUE(is_valid_utf8("\xc3\xa9t\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80"));
  EXPECT_FALSE(is_valid_utf8("\xff"));
  EXPECT_FALSE(is_valid_utf8("\xc3"));             // truncated
  EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));         // overlong
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));     // surrogate
  EXPECT_FALSE(is_valid_utf8("\xf4\x90\x80\x80")); // above U+10FFFF
}

}  // namespace
}  // namespace morvane::core
