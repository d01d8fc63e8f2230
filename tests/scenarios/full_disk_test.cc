// The built daemon with its whole root on a small tmpfs, pushed to until the
// disk is full: every refusal is a clear failure, what was stored before still
// reads back, and the daemon keeps serving, across a restart too. Needs root
// to mount the tmpfs; skipped otherwise.
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "core/env/layout.h"
#include "testing/daemon_process.h"
#include "testing/node_files.h"
#include "testing/random_data.h"

namespace {

using morvane::testing::random_text;
using morvane::testing::DaemonProcess;
using morvane::testing::FileModel;
using morvane::testing::NodeFiles;


// The daemon's root mounted as a tmpfs of `mib` MiB for the test's length.
class SmallDisk {
 public:
  SmallDisk(DaemonProcess& d, int mib) : d_(d) {
    const std::string opts = "size=" + std::to_string(mib) + "m,mode=0755";
    mounted_ = ::mount("tmpfs", d.root().c_str(), "tmpfs", 0, opts.c_str()) == 0;
  }
  ~SmallDisk() {
    d_.kill_now();
    if (mounted_) ::umount2(d_.root().c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

 private:
  DaemonProcess& d_;
  bool mounted_ = false;
};

// Every file under the node's chunk store.
std::set<std::string> chunk_store_files(DaemonProcess& d) {
  std::set<std::string> out;
  std::error_code ec;
  const auto dir = morvane::core::env::NodeLayout::under(d.root()).chunks_dir();
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir, ec))
    if (e.is_regular_file()) out.insert(e.path().filename().string());
  return out;
}

TEST(FullDisk, RefusalsAreClearAndStoredFilesStay) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  DaemonProcess daemon(MORVANE_DAEMON_PATH);
  daemon.reply_bound = std::chrono::seconds(60);
  SmallDisk disk(daemon, 24);
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  ASSERT_NO_FATAL_FAILURE(daemon.start());
  NodeFiles files(daemon);
  ASSERT_EQ(files.unlock().status, 204);

  // Incompressible 3 MiB files: with the shards and the cached chunk each
  // takes about 7 MiB of the 24, so the disk fills within a few.
  FileModel stored;
  std::vector<std::string> refusals;
  for (int i = 0; i < 12 && refusals.size() < 3; ++i) {
    const std::string path = "f" + std::to_string(i) + ".bin";
    const std::string content = random_text(3 << 20, static_cast<uint32_t>(i));
    const auto before = chunk_store_files(daemon);
    const auto r = files.push(path, content);
    if (r.status == 200) {
      ASSERT_TRUE(refusals.empty()) << "a push went through after the disk was full";
      stored[path] = content;
      continue;
    }
    EXPECT_EQ(r.status, 500) << r.body;
    // A refused push takes back the shards and cache entries it had stored.
    EXPECT_EQ(chunk_store_files(daemon), before) << "refusal " << refusals.size();
    refusals.push_back(r.body);
  }
  std::cout << "[ disk ] " << stored.size() << " files stored, then " << refusals.size() << " refused" << std::endl;
  ASSERT_FALSE(refusals.empty()) << "the disk never filled";
  ASSERT_FALSE(stored.empty()) << "nothing fit on the disk";
  // The route answers with the failed step's own line (its causes go to the log).
  for (const auto& text : refusals) {
    EXPECT_TRUE(text == "Local shard store" || text == "Inserting manifest record") << "refusal: " << text;
  }

  // Still serving: the status, and every file stored before, bit-exact.
  EXPECT_EQ(daemon.call("GET", "/status").status, 200);
  EXPECT_EQ(mismatches(files.observe(), morvane::testing::exactly(stored)), "");

  // A delete frees room again, and a push then fits.
  const std::string first = stored.begin()->first;
  const auto removed = files.remove(first);
  EXPECT_EQ(removed.status, 200) << removed.body;
  if (removed.status == 200) stored.erase(first);
  const std::string small = random_text(100000, 99);
  const auto again = files.push("after.bin", small);
  EXPECT_EQ(again.status, 200) << again.body;
  if (again.status == 200) stored["after.bin"] = small;

  // A restart on the full disk: the manifest opens and nothing is lost.
  daemon.kill_now();
  ASSERT_NO_FATAL_FAILURE(daemon.start());
  ASSERT_EQ(files.unlock().status, 204);
  EXPECT_EQ(mismatches(files.observe(), morvane::testing::exactly(stored)), "");
}

}  // namespace
