// The node's own mount as the client tells it from the mount table, its
// unmount (quiet, busy told apart), the clearing of a mount left without its
// daemon, and the choice of a mount point no other node uses.
#include "cli/node_daemon.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cli/i18n/i18n.h"
#include "cli/test_support.h"
#include "core/error.h"

namespace morvane::cli {
namespace {

using namespace testing;
using Calls = std::vector<std::string>;
namespace fs = std::filesystem;

const std::string kOwn = "0a1b2c";
const std::string kOther = "ffee99";

// A node under `root` whose config names its peer id and mount point.
core::env::NodeLayout node_at(const TempDir& dir, const std::string& root, const std::string& peer_id,
                              const std::string& mountpoint) {
  dir.write(root + "/config/config.conf",
            "[node]\npeer_id = \"" + peer_id + "\"\n[mount]\nmountpoint = \"" + mountpoint + "\"\n");
  return core::env::NodeLayout::under(dir.path() / root);
}

TEST(NodeMount, OwnerOfTheMountOnTop) {
  TempDir dir;
  dir.write("mounts",
            "morvane:" + kOwn + " /m/own fuse rw 0 0\n"
            "morvane:" + kOther + " /m/other fuse rw 0 0\n"
            "morvane /m/unnamed fuse rw 0 0\n"
            "tmpfs /m/disk tmpfs rw 0 0\n"
            "other /m/fuse fuse.sshfs rw 0 0\n"
            "morvane:" + kOwn + " /m/stacked fuse rw 0 0\n"
            "morvane:" + kOther + " /m/stacked fuse rw 0 0\n"
            "morvane:" + kOwn + " /m/a\\040b fuse rw 0 0\n");
  const auto table = dir.path() / "mounts";
  struct Case {
    std::string mountpoint;
    std::optional<std::string> own;
    MountOwner owner;
    std::string type;
  } cases[] = {
      {"/m/own", kOwn, MountOwner::Own, "fuse"},
      {"/m/own/", kOwn, MountOwner::Own, "fuse"},
      {"/m/x/../own", kOwn, MountOwner::Own, "fuse"},
      {"/m/a b", kOwn, MountOwner::Own, "fuse"},
      {"/m/own", std::nullopt, MountOwner::OtherNode, "fuse"},  // a node without an id owns nothing
      {"/m/other", kOwn, MountOwner::OtherNode, "fuse"},
      {"/m/unnamed", kOwn, MountOwner::OtherNode, "fuse"},
      {"/m/stacked", kOwn, MountOwner::OtherNode, "fuse"},  // the one on top decides
      {"/m/disk", kOwn, MountOwner::Foreign, "tmpfs"},
      {"/m/fuse", kOwn, MountOwner::Foreign, "fuse.sshfs"},
      {"/m/none", kOwn, MountOwner::None, ""},
      {"/m", kOwn, MountOwner::None, ""},
  };
  for (const auto& c : cases) {
    const MountAt at = mount_at(c.mountpoint, c.own, table);
    EXPECT_EQ(at.owner, c.owner) << c.mountpoint;
    EXPECT_EQ(at.type, c.type) << c.mountpoint;
  }
  EXPECT_EQ(mount_at("/m/own", kOwn, dir.path() / "missing").owner, MountOwner::None);
}

// The table lists the path the kernel mounted on: a mount point reached
// through a linked folder, or one that is itself a link, is the same mount.
TEST(NodeMount, MountPointThroughLinks) {
  TempDir dir;
  const std::string real = fs::canonical(dir.path()).string();
  fs::create_directories(real + "/data/nas");
  fs::create_directory_symlink(real + "/data", real + "/home");
  fs::create_directory_symlink(real + "/data/nas", real + "/nas-link");
  dir.write("mounts", "morvane:" + kOwn + " " + real + "/data/nas fuse rw 0 0\n");
  const auto table = dir.path() / "mounts";
  for (const std::string& mp : {real + "/home/nas", real + "/home/nas/", real + "/nas-link"})
    EXPECT_EQ(mount_at(mp, kOwn, table).owner, MountOwner::Own) << mp;
}


TEST(NodeMount, UnmountTellsBusyFromOtherFailuresAndFallsBack) {
  ShimDir shims;
  auto& env = core::env::default_env();
  const auto shim = [&](const char* name) { return (shims.bin() / name).string(); };
  const std::string missing = (shims.bin() / "missing").string();

  shims.add_script("busy", "echo 'busy: failed to unmount /m: Device or resource busy' >&2\nexit 1\n");
  EXPECT_EQ(unmount_mount(env, "/m", false, {shim("busy")}).kind, UnmountResult::Kind::Busy);

  shims.add_script("fails", "echo 'fails: entry for /m not found' >&2\nexit 1\n");
  auto r = unmount_mount(env, "/m", false, {shim("fails"), shim("busy")});
  EXPECT_EQ(r.kind, UnmountResult::Kind::Failed);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.message, "fails: entry for /m not found");
  try {
    throw_unmount_failure(r, "/m");
    ADD_FAILURE();
  } catch (const core::Error& e) {
    EXPECT_EQ(core::error_chain(e),
              (std::vector<std::string>{i18n::translate("umount_failed", {"/m", "Some(1)"}),
                                        "fails: entry for /m not found"}));
  }

  // The second program only when the first cannot be started; -z when lazy.
  shims.add("works");
  EXPECT_EQ(unmount_mount(env, "/m b", true, {missing, shim("works")}).kind, UnmountResult::Kind::Done);
  EXPECT_EQ(shims.calls(), (Calls{"busy -u /m", "fails -u /m", "works -u -z /m b"}));

  r = unmount_mount(env, "/m", false, {missing, missing});
  EXPECT_EQ(r.kind, UnmountResult::Kind::Missing);
  try {
    throw_unmount_failure(r, "/m");
    ADD_FAILURE();
  } catch (const core::Error& e) {
    EXPECT_EQ(core::error_chain(e).front(), i18n::translate("umount_fuse_missing"));
  }
}

// start, mount and stop share this: only the node's own mount, and only
// while no daemon of the node runs.
TEST(NodeMount, DeadMountOfTheNodeIsCleared) {
  TempDir dir;
  ShimDir shims;
  shims.add("unmount");
  const auto layout = node_at(dir, "a", kOwn, "/m/a");
  const std::vector<std::string> programs = {(shims.bin() / "unmount").string()};
  auto& env = core::env::default_env();

  dir.write("mounts", "morvane:" + kOther + " /m/a fuse rw 0 0\n");
  EXPECT_FALSE(clear_dead_mount(env, layout, dir.path() / "mounts", programs));
  EXPECT_TRUE(shims.calls().empty());

  dir.write("mounts", "morvane:" + kOwn + " /m/a fuse rw 0 0\n");
  const auto dead = clear_dead_mount(env, layout, dir.path() / "mounts", programs);
  ASSERT_TRUE(dead);
  EXPECT_EQ(dead->mountpoint, "/m/a");
  EXPECT_EQ(dead->result.kind, UnmountResult::Kind::Done);
  EXPECT_EQ(shims.calls(), (Calls{"unmount -u /m/a"}));
  std::ostringstream out;
  report_dead_mount(*dead, out);
  EXPECT_EQ(out.str(), i18n::translate("mount_dead_cleared", {"/m/a"}) + "\n");

  // A mount of an earlier build, whose mounts named no node, on the node's
  // own mount point is the node's: cleared alike.
  dir.write("mounts", "morvane /m/a fuse rw 0 0\n");
  const auto unnamed = clear_dead_mount(env, layout, dir.path() / "mounts", programs);
  ASSERT_TRUE(unnamed);
  EXPECT_EQ(unnamed->result.kind, UnmountResult::Kind::Done);
  EXPECT_EQ(shims.calls(), (Calls{"unmount -u /m/a", "unmount -u /m/a"}));
}

TEST(NodeMount, MountPointChoiceSkipsMountsOtherNodesAndContent) {
  TempDir dir;
  const std::string base = (dir.path() / "mnt/morvane").string();
  const auto layout = node_at(dir, "new", kOwn, base);
  const auto table = dir.path() / "mounts";
  dir.write("mounts", "");
  EXPECT_EQ(pick_mountpoint(layout, table, base), base);  // nothing there yet

  // base: a mount; -2: not empty; -3: another node's (its mark, and its
  // config naming it); -4: a stale mark (that node moved elsewhere).
  dir.write("mounts", "tmpfs " + base + " tmpfs rw 0 0\n");
  dir.write("mnt/morvane-2/file", "x");
  const auto other = node_at(dir, "other", kOther, base + "-3");
  fs::create_directories(base + "-3");
  mark_mountpoint(base + "-3", other);
  const auto moved = node_at(dir, "moved", "77", base + "-4");
  fs::create_directories(base + "-4");
  mark_mountpoint(base + "-4", moved);
  node_at(dir, "moved", "77", "/elsewhere");
  EXPECT_FALSE(mountpoint_free_for(base, layout, table));
  EXPECT_TRUE(mountpoint_free_for(base + "-2", layout, table));
  EXPECT_FALSE(mountpoint_unused_for(base + "-2", layout, table));
  EXPECT_FALSE(mountpoint_free_for(base + "-3", layout, table));
  EXPECT_TRUE(mountpoint_free_for(base + "-3", other, table));  // its own
  EXPECT_TRUE(mountpoint_unused_for(base + "-3", other, table));
  EXPECT_EQ(pick_mountpoint(layout, table, base), base + "-4");

  // The node's own mount is its own to keep.
  dir.write("mounts", "morvane:" + kOwn + " " + base + " fuse rw 0 0\n");
  EXPECT_EQ(pick_mountpoint(layout, table, base), base);
}

// A FIFO in a mark's place is neither waited on (an open for reading would
// block until a writer came) nor taken for a mark; nor is a link. The check
// runs in a child that a watchdog ends, so a wait fails the test instead of
// hanging it.
TEST(NodeMount, MarkThatIsNoFileIsNotWaitedOn) {
  TempDir dir;
  const std::string base = (dir.path() / "mnt/morvane").string();
  const auto layout = node_at(dir, "new", kOwn, base);
  const auto other = node_at(dir, "other", kOther, base + "-2");
  dir.write("mounts", "");
  fs::create_directories(base);
  ASSERT_EQ(::mkfifo((fs::path(base) / kMountpointMark).c_str(), 0600), 0);
  fs::create_directories(base + "-2");
  mark_mountpoint(base + "-2", other);
  fs::create_directories(base + "-3");
  fs::create_symlink(fs::path(base + "-2") / kMountpointMark, fs::path(base + "-3") / kMountpointMark);
  const auto table = dir.path() / "mounts";
  std::fflush(nullptr);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::alarm(60);
    const bool ok = mountpoint_free_for(base, layout, table) && mountpoint_unused_for(base, layout, table) &&
                    !mountpoint_free_for(base + "-2", layout, table) && mountpoint_free_for(base + "-3", layout, table) &&
                    pick_mountpoint(layout, table, base) == base;
    // Writing a mark over the FIFO neither waits nor writes into it.
    mark_mountpoint(base, layout);
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status)) << "the check waited on the FIFO";
  EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0);
}

}  // namespace
}  // namespace morvane::cli
