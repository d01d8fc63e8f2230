/*
 * Compares the paths a NodeLayout hands out with the expected strings. One table drives
 * from_root_variable through the kinds of value that MORVANE_ROOT can take; the other tests take a
 * fixed layout from system() or under() and check its accessors one by one.
 */
#include "core/env/layout.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace morvane::core::env {
namespace {

// An absent root is passed on as nullptr and gives /var/lib/morvane/chunks, while "" stays a real
// empty string and gives data/chunks.
TEST(NodeLayout, RootRuleTable) {
  struct Case {
    std::optional<std::string> root;
    std::string chunks, identity_conf, config;
  };
  // A trailing slash changes nothing. The bytes \xff\xfe cannot occur in UTF-8, so that root
  // counts as unset.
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
    SCOPED_TRACE(c.root.value_or("<unset>"));
    const auto layout = NodeLayout::from_root_variable(c.root ? c.root->c_str() : nullptr);
    EXPECT_EQ(layout.chunks_dir(), c.chunks);
    EXPECT_EQ(layout.identity_conf_path(), c.identity_conf);
    EXPECT_EQ(layout.config_path(), c.config);
  }
}

TEST(NodeLayout, DefaultLayoutOfEveryPath) {
  const auto l = NodeLayout::system();
  EXPECT_EQ(l.config_dir(), "/etc/morvane");
  EXPECT_EQ(l.identity_dir(), "/var/lib/morvane/identity");
  EXPECT_EQ(l.session_key_path(), "/var/lib/morvane/identity/session.key");
  EXPECT_EQ(l.api_token_path(), "/var/lib/morvane/identity/api_token");
  EXPECT_EQ(l.data_dir(), "/var/lib/morvane");
  EXPECT_EQ(l.manifest_db_path(), "/var/lib/morvane/manifest.db");
  EXPECT_EQ(l.quota_db_path(), "/var/lib/morvane/quota.db");
  EXPECT_EQ(l.inbox_dir(), "/var/lib/morvane/inbox");
  EXPECT_EQ(l.logs_dir(), "/var/log/morvane");
  EXPECT_EQ(NodeLayout::under("/r").api_token_path(), "/r/identity/api_token");
}

// Parents come before their children, /r/data before /r/data/chunks, so the directories can be
// made one level at a time.
TEST(NodeLayout, NodeDirsOrder) {
  const std::vector<path> want = {"/r/config", "/r/identity", "/r/data",
                                  "/r/data/chunks", "/r/data/inbox", "/r/logs"};
  EXPECT_EQ(NodeLayout::under("/r").node_dirs(), want);
}

// The first two characters of an id name its directory: "ab12_3" goes under ab. An id shorter than
// that, such as "a", goes under 00.
TEST(NodeLayout, IdDirectories) {
  const auto l = NodeLayout::under("/r");
  EXPECT_EQ(l.shard_path("ab12_3"), "/r/data/chunks/ab/ab12_3");
  EXPECT_EQ(l.shard_path("a"), "/r/data/chunks/00/a");
  EXPECT_EQ(l.shard_path("ab"), "/r/data/chunks/ab/ab");
  const std::string id = "c0ffee" + std::string(58, '1');
  EXPECT_EQ(l.local_chunk_path(id), "/r/data/chunks/c0/" + id + ".enc");
  EXPECT_EQ(l.manifest_snapshot_path("cafe"), "/r/data/chunks/manifests/cafe.bin");
}

}  // namespace
}  // namespace morvane::core::env
