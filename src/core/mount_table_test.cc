#include "core/mount_table.h"

#include <gtest/gtest.h>

#include <fstream>

#include "testing/temp_root.h"

namespace morvane::core {
namespace {

TEST(MountTable, LinesAndFields) {
  const auto t = parse_mount_table(
      "proc /proc proc rw 0 0\r\n"
      "morvane /mnt/morvane fuse.mount_morvane rw,nosuid 0 0\n"
      "\n"
      "lonely\n"
      "x /mnt/notype\n"
      "a  /mnt/double rw\n"  // split at single blanks: the second field is empty
      "last /mnt/last ext4");
  ASSERT_EQ(t.size(), 5u);
  EXPECT_EQ(t[0].type, "proc");  // no carriage return left on any field
  EXPECT_EQ(t[1].source, "morvane");
  EXPECT_EQ(t[1].mountpoint, "/mnt/morvane");
  EXPECT_EQ(t[1].type, "fuse.mount_morvane");
  EXPECT_EQ(t[2].mountpoint, "/mnt/notype");
  EXPECT_EQ(t[2].type, "");
  EXPECT_EQ(t[3].mountpoint, "");
  EXPECT_EQ(t[4].type, "ext4");
  EXPECT_TRUE(parse_mount_table("").empty());

  EXPECT_EQ(find_mount(t, "/mnt/morvane"), &t[1]);
  EXPECT_EQ(find_mount(t, "/mnt/morvane/"), nullptr);
  EXPECT_EQ(find_mount(t, "/mnt"), nullptr);
}

TEST(MountTable, OctalEscapesInPaths) {
  struct Case {
    const char* field;
    std::string path;
  };
  const Case cases[] = {
      {R"(/mnt/a\040b)", "/mnt/a b"},
      {R"(/mnt/tab\011x\012y)", "/mnt/tab\tx\ny"},
      {R"(/mnt/back\134040)", "/mnt/back\\040"},  // an escaped backslash does not start another escape
      {R"(/mnt/\101\102)", "/mnt/AB"},
      // Not an escape of a byte: kept as written.
      {R"(/mnt/x\400)", R"(/mnt/x\400)"},
      {R"(/mnt/x\08)", R"(/mnt/x\08)"},
      {R"(/mnt/x\04)", R"(/mnt/x\04)"},
      {R"(/mnt/x\)", R"(/mnt/x\)"},
  };
  for (const auto& c : cases) {
    const auto t = parse_mount_table(std::string(c.field) + " " + c.field + " fuse rw 0 0\n");
    ASSERT_EQ(t.size(), 1u) << c.field;
    EXPECT_EQ(t[0].source, c.path) << c.field;
    EXPECT_EQ(t[0].mountpoint, c.path) << c.field;
  }
}

TEST(MountTable, ReadFromAFile) {
  testing::TempDir dir;
  std::ofstream(dir.path() / "mounts") << "morvane /mnt/a\\040b fuse rw 0 0\n";
  const auto t = read_mount_table(dir.path() / "mounts");
  ASSERT_TRUE(t);
  ASSERT_NE(find_mount(*t, "/mnt/a b"), nullptr);
  EXPECT_FALSE(read_mount_table(dir.path() / "missing"));
  // The running system's own table lists its root.
  const auto own = read_mount_table();
  ASSERT_TRUE(own);
  EXPECT_NE(find_mount(*own, "/"), nullptr);
}

}  // namespace
}  // namespace morvane::core
