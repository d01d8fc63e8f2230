#include "core/mount_table.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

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

// The table names the path the kernel mounted on: links in the folders
// above, and a mount point that is itself a link, are followed.
TEST(MountTable, ResolvedMountPoints) {
  testing::TempDir dir;
  const std::string real = std::filesystem::canonical(dir.path()).string();
  std::filesystem::create_directories(real + "/home/u/nas");
  std::filesystem::create_directory_symlink(real + "/home/u", real + "/u");   // a linked folder
  std::filesystem::create_directory_symlink("u/nas", real + "/nas-link");     // a linked mount point
  std::filesystem::create_symlink("loop", real + "/loop");
  struct Case {
    std::string given, resolved;
  } cases[] = {
      {real + "/u/nas", real + "/home/u/nas"},
      {real + "/u/nas/", real + "/home/u/nas"},
      {real + "/u/../u/nas", real + "/home/u/nas"},
      {real + "/nas-link", real + "/home/u/nas"},
      {real + "/u/missing/deeper", real + "/home/u/missing/deeper"},  // kept as named past what exists
      {real + "/loop", real + "/loop"},                                // a link loop ends
      {"/", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_mountpoint(c.given), c.resolved) << c.given;
  EXPECT_TRUE(same_mountpoint(real + "/nas-link", real + "/u/nas/"));
  EXPECT_FALSE(same_mountpoint(real + "/u", real + "/u/nas"));
}

TEST(MountTable, OwnerOfTheMountOnTop) {
  testing::TempDir dir;
  const std::string real = std::filesystem::canonical(dir.path()).string();
  std::filesystem::create_directories(real + "/data/nas");
  std::filesystem::create_directory_symlink(real + "/data", real + "/home");
  const auto table = parse_mount_table("morvane:0a1b " + real + "/data/nas fuse rw 0 0\n"
                                        "morvane /m/old fuse rw 0 0\n"
                                        "morvane:ffee /m/other fuse rw 0 0\n"
                                        "tmpfs /m/disk tmpfs rw 0 0\n");
  const std::optional<std::string> own = "0a1b";
  struct Case {
    std::string mountpoint;
    std::optional<std::string> id;
    bool node_mountpoint;
    MountOwner owner;
  } cases[] = {
      {real + "/home/nas", own, false, MountOwner::Own},  // through the linked folder
      {real + "/home/nas", std::nullopt, true, MountOwner::OtherNode},
      // A mount of an earlier build, named by no node: the node's own on its
      // configured mount point only.
      {"/m/old", own, true, MountOwner::Own},
      {"/m/old", own, false, MountOwner::OtherNode},
      {"/m/old", std::nullopt, true, MountOwner::OtherNode},
      {"/m/other", own, true, MountOwner::OtherNode},
      {"/m/disk", own, true, MountOwner::Foreign},
      {"/m/none", own, true, MountOwner::None},
  };
  for (const auto& c : cases)
    EXPECT_EQ(mount_owner(table, c.mountpoint, c.id, c.node_mountpoint).owner, c.owner)
        << c.mountpoint << " " << c.node_mountpoint;
}

TEST(MountTable, FilesAMountWouldHide) {
  testing::TempDir dir;
  const auto mp = dir.path() / "mnt";
  std::filesystem::create_directories(mp);
  // The node's mark is no file of the owner's, even a FIFO in its place.
  ASSERT_EQ(::mkfifo((mp / kMountpointMark).c_str(), 0600), 0);
  auto files = files_under_mountpoint(mp.string());
  ASSERT_TRUE(files);
  EXPECT_EQ(files->count, 0u);

  for (const char* name : {"d.txt", "b.txt", ".hidden", "c", "a dir"}) std::ofstream(mp / name) << "x";
  files = files_under_mountpoint(mp.string());
  ASSERT_TRUE(files);
  EXPECT_EQ(files->count, 5u);
  EXPECT_EQ(describe_files(*files), ".hidden, a dir, b.txt, \u2026");
  files = files_under_mountpoint(mp.string(), 5);
  EXPECT_EQ(describe_files(*files), ".hidden, a dir, b.txt, c, d.txt");

  EXPECT_FALSE(files_under_mountpoint((dir.path() / "missing").string()));
  EXPECT_FALSE(files_under_mountpoint((mp / "c").string()));  // not a folder
}

}  // namespace
}  // namespace morvane::core
