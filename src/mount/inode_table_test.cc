#include "mount/inode_table.h"

#include <gtest/gtest.h>

#include <string>

#include "mount/mount_fs.h"

namespace morvane::mount {
namespace {

TEST(InodeTable, NumbersAreHandedOutOnceAndFollowTheName) {
  InodeTable t;
  const uint64_t a = t.add("a", false);
  const uint64_t b = t.of_kind("d/b", false);
  EXPECT_EQ(a, 2u);
  EXPECT_EQ(b, 3u);
  EXPECT_EQ(t.of_kind("a", false), a);
  EXPECT_EQ(t.parent_path(kRootInode), "/");
  EXPECT_EQ(t.parent_path(999), "/");
  // The other kind under a name is a new inode; the old one names nothing.
  const uint64_t a_dir = t.of_kind("a", true);
  EXPECT_NE(a_dir, a);
  EXPECT_FALSE(t.path_of(a));
  EXPECT_EQ(t.inode_of("a"), a_dir);
  // A rename carries what is below; what it lands on loses its name.
  const uint64_t c = t.add("c", false);
  t.move("d", "c");
  EXPECT_EQ(t.path_of(b), "c/b");
  EXPECT_FALSE(t.path_of(c));
  EXPECT_FALSE(t.inode_of("d/b"));
  t.detach_under("c");
  EXPECT_FALSE(t.path_of(b));
  EXPECT_FALSE(t.inode_of("c/b"));
  // The root stays whatever happens.
  t.detach(kRootInode);
  t.forget(kRootInode, 5);
  EXPECT_EQ(t.path_of(kRootInode), "/");
}

// What holds an inode: the kernel's references, handles and the writers'
// file. Let go, a named inode stays (the kernel forgets entries it looks up
// again), an unnamed one goes.
TEST(InodeTable, RecordsGoOnlyWhenNothingHoldsThemAndTheyNameNothing) {
  InodeTable t;
  const size_t base = t.records();
  const uint64_t f = t.add("f", false);
  t.looked_up(f);
  t.looked_up(f);
  t.forget(f, 2);
  EXPECT_EQ(t.inode_of("f"), f);
  EXPECT_EQ(t.records(), base + 1);

  auto writers = std::make_shared<OpenFileEntry>();
  t.opened(f, writers);
  EXPECT_TRUE(t.open_here(f));
  EXPECT_EQ(t.writers_of(f), writers);
  t.detach(f);  // replaced while open: still answers for its handle
  EXPECT_TRUE(t.find(f));
  t.closed(f);
  EXPECT_TRUE(t.find(f));  // the writers' file still holds it
  writers.reset();
  t.release_if_unheld(f);
  EXPECT_FALSE(t.find(f));
  EXPECT_FALSE(t.open_here(f));
  EXPECT_EQ(t.records(), base);
}

// Past the bound the longest unheld named inodes go first; one held again
// since it was first let go is counted from its last release.
TEST(InodeTable, UnheldNamedInodesAreBounded) {
  InodeTable t;
  const uint64_t first = t.add("first", false);
  const uint64_t second = t.add("second", false);
  t.looked_up(second);
  t.forget(second, 1);  // let go again: now the newest
  for (size_t i = 0; i + 2 < InodeTable::kMaxUnheld; ++i) t.add("n" + std::to_string(i), false);
  EXPECT_EQ(t.records(), 1 + InodeTable::kMaxUnheld);
  t.add("one more", false);
  EXPECT_FALSE(t.find(first));
  EXPECT_EQ(t.inode_of("second"), second);
  t.add("and another", false);
  EXPECT_FALSE(t.find(second));
  EXPECT_EQ(t.records(), 1 + InodeTable::kMaxUnheld);
}

}  // namespace
}  // namespace morvane::mount
