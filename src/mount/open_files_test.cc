#include "mount/open_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "mount/test_support.h"

namespace morvane::mount {
namespace {

using testing::FakeApi;

core::Bytes text(std::string_view s) { return core::Bytes(s.begin(), s.end()); }

// OpenFiles beside an inode table, with the namespace's rules on versions
// reduced to their core: an inode shows the version it was given, and an
// open of a named inode nothing holds takes up the name's newer one.
class OpenFilesTest : public ::testing::Test {
 protected:
  OpenFilesTest() {
    files.on_stale_attributes([this](uint64_t ino) { told_stale.push_back(ino); });
  }

  // The name's inode, showing the version the daemon holds now.
  uint64_t named(const std::string& path) {
    const uint64_t ino = inodes.add(path, false);
    inodes.at(ino).version = files.version_of_record(api->request_attr(path));
    inodes.looked_up(ino);
    return ino;
  }
  uint64_t open(uint64_t ino, int flags) {
    uint64_t fh = 0;
    EXPECT_EQ(files.open(ino, flags, fh), 0);
    return fh;
  }
  core::Bytes read_all(uint64_t ino, uint64_t fh) {
    core::Bytes out;
    EXPECT_EQ(files.read(ino, fh, 0, 1 << 20, out), 0);
    return out;
  }
  void write(uint64_t ino, uint64_t fh, uint64_t offset, std::string_view data) {
    size_t n = 0;
    ASSERT_EQ(files.write(ino, fh, offset, text(data), n), 0);
    ASSERT_EQ(n, data.size());
  }
  // The size the inode tells (fstat): its writers' file, else its version.
  uint64_t told_size(uint64_t ino) {
    if (auto w = inodes.at(ino).writers.lock()) return w->buffer.size();
    return inodes.at(ino).version->size;
  }

  std::shared_ptr<FakeApi> api = std::make_shared<FakeApi>();
  InodeTable inodes;
  std::vector<uint64_t> taken_up, told_stale;
  OpenFiles files{api, inodes,
                  OpenFiles::Rules{[this](uint64_t ino, const core::api::FileAttr& f) {
                                     Inode& n = inodes.at(ino);
                                     const Version now = files.version_of_record(f);
                                     if (!n.version) n.version = now;
                                     return n.version->same_as(now);
                                   },
                                   [this](uint64_t ino, const core::api::FileAttr& f) {
                                     inodes.at(ino).version = files.version_of_record(f);
                                     taken_up.push_back(ino);
                                   }},
                  uint64_t{64} << 20, uint64_t{64} << 20};
};

// A reader is one version: its reads and its inode's size stay the version
// it opened while the name gets a new one. A second open of that inode is
// sent to look the name up again (ESTALE), and the name's new inode opens
// the new version, fetching nothing at the open.
TEST_F(OpenFilesTest, OneVersionPerHandleThroughReadsAndSize) {
  api->put_file("f", text("first"));
  const uint64_t ino = named("f");
  const uint64_t first = open(ino, O_RDONLY);
  EXPECT_TRUE(api->calls_to("pull").empty());
  api->put_file("f", text("second, longer"), 1700000100);
  EXPECT_EQ(read_all(ino, first), text("first"));
  EXPECT_EQ(told_size(ino), 5u);

  uint64_t fh = 0;
  EXPECT_EQ(files.open(ino, O_RDONLY, fh), ESTALE);
  EXPECT_FALSE(inodes.at(ino).named);
  EXPECT_TRUE(taken_up.empty());
  const uint64_t again = named("f");
  const uint64_t second = open(again, O_RDONLY);
  EXPECT_EQ(read_all(again, second), text("second, longer"));
  EXPECT_EQ(told_size(again), 14u);
  EXPECT_EQ(read_all(ino, first), text("first"));
  files.release(first);
  files.release(second);
  EXPECT_EQ(api->holds(), 0u);
}

// An open of the name's inode, nothing open on it, after a newer version
// arrived elsewhere: the inode takes that version up and the kernel is told
// to drop the attributes it holds, so the handle's reads and size agree.
TEST_F(OpenFilesTest, AnOpenTakesUpTheNamesNewerVersion) {
  api->put_file("f", text("old"));
  const uint64_t ino = named("f");
  api->put_file("f", text("newer bytes"), 1700000100);
  const uint64_t fh = open(ino, O_RDONLY);
  EXPECT_EQ(taken_up, std::vector<uint64_t>{ino});
  EXPECT_EQ(told_size(ino), 11u);
  EXPECT_EQ(read_all(ino, fh), text("newer bytes"));
  // An inode its writers hold is their file, whatever the daemon holds.
  const uint64_t w = open(ino, O_RDWR);
  api->put_file("f", text("pushed again"), 1700000200);
  EXPECT_EQ(open(ino, O_RDWR), w + 1);
  EXPECT_EQ(taken_up.size(), 1u);
  files.release(w);
  files.release(w + 1);
  files.release(fh);
}

// A reader keeps its version whatever becomes of the name: renamed here,
// renamed or removed elsewhere, removed here, replaced elsewhere. Its bytes
// come through the daemon's hold on the version it opened, or were fetched
// before the name was removed here (pin_readers).
TEST_F(OpenFilesTest, AReaderKeepsItsVersionWhileTheNameChanges) {
  struct Case {
    const char* name;
    void (*change)(FakeApi&, OpenFiles&);
  };
  const Case cases[] = {
      {"renamed here",
       [](FakeApi& api, OpenFiles& files) {
         api.request_rename("f", "g");
         files.moved("f", "g");
       }},
      {"renamed elsewhere", [](FakeApi& api, OpenFiles&) { api.request_rename("f", "g"); }},
      {"removed elsewhere", [](FakeApi& api, OpenFiles&) { api.request_delete_file("f"); }},
      {"removed here",
       [](FakeApi& api, OpenFiles& files) {
         files.pin_readers("f");
         api.request_delete_file("f");
         files.dropped("f");
       }},
      {"replaced elsewhere", [](FakeApi& api, OpenFiles&) { api.put_file("f", text("another"), 1700000100); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto daemon = std::make_shared<FakeApi>();
    InodeTable table;
    OpenFiles own{daemon, table,
                  OpenFiles::Rules{[](uint64_t, const core::api::FileAttr&) { return true; },
                                   [](uint64_t, const core::api::FileAttr&) {}},
                  uint64_t{1} << 20, uint64_t{1} << 20};
    daemon->put_file("f", text("version one"));
    const uint64_t ino = table.add("f", false);
    uint64_t fh = 0;
    ASSERT_EQ(own.open(ino, O_RDONLY, fh), 0);
    c.change(*daemon, own);
    core::Bytes out;
    ASSERT_EQ(own.read(ino, fh, 0, 100, out), 0);
    EXPECT_EQ(out, text("version one"));
    own.release(fh);
    EXPECT_EQ(daemon->holds(), 0u);
  }
}

// What the writers changed is stored at close, whole or as one patched
// slice; a close with nothing changed stores nothing, so a version pushed
// meanwhile stays; a full disk at the daemon is ENOSPC at close, and the
// bytes are tried again at release.
TEST_F(OpenFilesTest, WritesAreStoredAtCloseAndOnlyThen) {
  api->put_file("f", text("0123456789"));
  const uint64_t ino = named("f");
  uint64_t fh = open(ino, O_RDWR);
  write(ino, fh, 2, "ab");
  EXPECT_EQ(api->content("f"), text("0123456789"));  // nothing before the close
  ASSERT_EQ(files.flush(fh), 0);
  files.release(fh);
  EXPECT_EQ(api->content("f"), text("01ab456789"));
  EXPECT_EQ(api->calls_to("patch").size(), 1u);

  // Opened, unchanged, closed: nothing is sent, so a version pushed
  // meanwhile stays.
  fh = open(ino, O_RDWR);
  api->put_file("f", text("pushed"), 1700000100);
  ASSERT_EQ(files.flush(fh), 0);
  files.release(fh);
  EXPECT_EQ(api->content("f"), text("pushed"));

  // The same for a file this mount queued whole (no slices to compare
  // with), cut to its own size by a second writer (an O_TRUNC open).
  const uint64_t h = inodes.add("h", false);
  uint64_t first = 0;
  files.create("h", h, O_WRONLY, first);
  write(h, first, 0, "abc");
  ASSERT_EQ(files.flush(first), 0);
  api->put_file("h", text("pushed"), 1700000200);
  const uint64_t second = open(h, O_WRONLY);
  ASSERT_EQ(files.resize(*files.file_of(second, std::nullopt), 3), 0);
  ASSERT_EQ(files.flush(second), 0);
  files.release(second);
  files.release(first);
  EXPECT_EQ(api->content("h"), text("pushed"));

  // A full disk: ENOSPC at the flush, the buffer kept, stored at release.
  const uint64_t g = inodes.add("g", false);
  uint64_t w = 0;
  files.create("g", g, O_WRONLY, w);
  write(g, w, 0, "new file");
  api->fail("queue", 507, 0, 1);
  EXPECT_EQ(files.flush(w), ENOSPC);
  EXPECT_FALSE(api->content("g"));
  files.release(w);
  EXPECT_EQ(api->content("g"), text("new file"));
}

}  // namespace
}  // namespace morvane::mount
