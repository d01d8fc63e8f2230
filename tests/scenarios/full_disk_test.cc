// The built daemon with its whole root on a small tmpfs, pushed to until the
// disk is full: every refusal is a clear failure, what was stored before still
// reads back, and the daemon keeps serving, across a restart too. Needs root
// to mount the tmpfs; skipped otherwise.
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "core/env/layout.h"
#include "testing/daemon_process.h"
#include "testing/node_files.h"
#include "testing/random_data.h"
#include "testing/temp_root.h"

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

// Files handed over as the mount hands them (queued) while the disk fills:
// a file that does not fit is refused with 507 and the system's words, which
// the mount gives its writer as "No space left on device"; the daemon says
// so once for the file, the status tells how little is free, and the files
// that wait in the inbox are stored by the first pass once space is back.
TEST(FullDisk, QueuedFilesWaitForSpaceAndAreStoredOnceItIsBack) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  DaemonProcess daemon(MORVANE_DAEMON_PATH);
  daemon.reply_bound = std::chrono::seconds(60);
  SmallDisk disk(daemon, 32);
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  ASSERT_NO_FATAL_FAILURE(daemon.start());
  NodeFiles files(daemon);
  ASSERT_EQ(files.unlock().status, 204);
  FileModel queued;
  for (int i = 0; i < 2; ++i) {
    const std::string path = "q" + std::to_string(i) + ".bin";
    queued[path] = random_text(3 << 20, static_cast<uint32_t>(100 + i));
    ASSERT_EQ(files.queue(path, queued[path]).status, 200);
  }
  // Something else fills the disk to the last block, topped up before each
  // ask: the daemon may have let a few blocks go meanwhile.
  const std::filesystem::path ballast = daemon.root() / "ballast";
  const auto fill = [&ballast] {
    std::FILE* f = std::fopen(ballast.c_str(), "ab");
    if (f == nullptr) return false;
    const std::string block(1 << 12, 'b');
    while (std::fwrite(block.data(), 1, block.size(), f) == block.size() && std::fflush(f) == 0) {
    }
    std::fclose(f);
    return true;
  };
  const std::string late = random_text(4 << 20, 7);
  for (int ask = 0; ask < 2; ++ask) {  // a writer's close, then its release
    ASSERT_TRUE(fill());
    const auto r = files.queue("late.bin", late);
    EXPECT_EQ(r.status, 507) << r.body;
    EXPECT_EQ(r.body, "No space left on device");
  }
  const auto status = daemon.call("GET", "/status");
  ASSERT_EQ(status.status, 200);
  const size_t at = status.body.find("\"disk_free_bytes\":");
  ASSERT_NE(at, std::string::npos) << status.body;
  EXPECT_LT(std::stoull(status.body.substr(at + 18)), uint64_t{1} << 20) << status.body;
  // A pass on the full disk stores nothing and loses nothing.
  daemon.call("POST", "/sync");

  std::filesystem::remove(ballast);
  const auto pass = daemon.call("POST", "/sync");
  EXPECT_EQ(pass.status, 200) << pass.body;
  for (const auto& [path, content] : queued) {
    const auto attr = daemon.call("GET", "/files/attr?path=" + path);
    EXPECT_EQ(attr.body.find("\"blake3_hash\":\"\""), std::string::npos) << path << " is still queued: " << attr.body;
  }
  EXPECT_EQ(files.queue("late.bin", late).status, 200);
  queued["late.bin"] = late;
  EXPECT_EQ(mismatches(files.observe(), morvane::testing::exactly(queued)), "");

  const std::string log = morvane::testing::read_text(daemon.root() / "logs" / "daemon.log");
  size_t told = 0;
  for (size_t p = log.find("FILE QUEUE FAILED: 'late.bin'"); p != std::string::npos;
       p = log.find("FILE QUEUE FAILED: 'late.bin'", p + 1))
    ++told;
  EXPECT_EQ(told, 1u) << log;
  EXPECT_NE(log.find("the node's disk is full (No space left on device)"), std::string::npos) << log;
}

}  // namespace
