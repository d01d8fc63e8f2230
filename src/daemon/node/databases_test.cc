#include "daemon/node/databases.h"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/steady_timer.hpp>

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>

#include "core/db/manifest.h"
#include "core/db/quota_db.h"
#include "core/paths.h"
#include "testing/temp_root.h"

namespace morvane::daemon {
namespace {

class DatabasesTest : public ::testing::Test {
 protected:
  void open_both() {
    std::filesystem::create_directories(root_.layout().data_dir());
    dbs_.install_manifest(std::make_shared<core::Manifest>(
        core::open_manifest(root_.layout().manifest_db_path(),
                            std::string_view(std::string(64, 'a')))));
    dbs_.install_quota(
        std::make_shared<core::QuotaDb>(core::open_quota_db(root_.layout().quota_db_path())));
  }

  testing::TempRoot root_;
  // One blocking thread: a job parked there would stall every other.
  Runtime rt_{2, 1};
  Databases dbs_;
};

TEST_F(DatabasesTest, UseBeforeOpenIsAnError) {
  auto count = [](core::Manifest& m) { return m.total_file_bytes(); };
  auto contributed = [](core::QuotaDb& q) { return q.read_local_quota().contributed_bytes; };
  try {
    rt_.block_on(dbs_.with_manifest(count));
    FAIL() << "no error";
  } catch (const ServiceError& e) {
    EXPECT_STREQ(e.what(), "Database not open: manifest.db");
  }
  try {
    rt_.block_on(dbs_.with_quota(contributed));
    FAIL() << "no error";
  } catch (const ServiceError& e) {
    EXPECT_STREQ(e.what(), "Database not open: quota.db");
  }
  open_both();
  EXPECT_EQ(rt_.block_on(dbs_.with_manifest(count)), 0u);
}

TEST_F(DatabasesTest, SlowManifestJobHoldsNeitherQuotaNorBlockingPool) {
  open_both();
  std::promise<void> release;
  auto released = release.get_future().share();
  std::promise<void> started;
  auto slow = [released, &started](core::Manifest& m) {
    started.set_value();
    released.wait();
    return m.total_file_bytes();
  };
  auto quota_job = [](core::QuotaDb& q) {
    q.set_contributed_bytes(5);
    return q.read_local_quota().contributed_bytes;
  };
  auto pool_job = [] { return 7; };
  std::promise<uint64_t> after_slow;
  auto manifest_after = [&after_slow](core::Manifest& m) {
    after_slow.set_value(m.total_file_bytes() + 1);
    return 0;
  };
  auto after = after_slow.get_future();
  rt_.block_on([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, dbs_.with_manifest(slow), asio::detached);
    // Queued behind the slow job on the manifest's executor.
    asio::co_spawn(ex, dbs_.with_manifest(manifest_after), asio::detached);
    auto wait_started = [&started] { started.get_future().wait(); };
    co_await run_on(rt_.blocking(), std::move(wait_started));
    // The manifest job is parked; the quota database and the blocking pool answer.
    EXPECT_EQ(co_await dbs_.with_quota(quota_job), 5u);
    EXPECT_EQ(co_await run_on(rt_.blocking(), pool_job), 7);
    EXPECT_EQ(after.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    release.set_value();
  }());
  EXPECT_EQ(after.get(), 1u);
}

// Shard records queued while the quota database is busy are written together,
// in one commit, and every caller returns once its own record is in.
TEST_F(DatabasesTest, HostedShardRecordsOfABurstShareOneCommit) {
  open_both();
  int commits = 0;
  auto count_commits = [&commits](core::QuotaDb& q) {
    sqlite3_commit_hook(q.connection().raw(), [](void* n) { return ++*static_cast<int*>(n), 0; }, &commits);
    return 0;
  };
  std::promise<void> release;
  auto released = release.get_future().share();
  auto parked = [released](core::QuotaDb&) {
    released.wait();
    return 0;
  };
  constexpr int kRecords = 20;
  // Ended on several worker threads.
  std::atomic<int> returned{0};
  rt_.block_on([&]() -> awaitable<void> {
    co_await dbs_.with_quota(count_commits);
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, dbs_.with_quota(parked), asio::detached);
    // Every record is queued before the parked job is let go: each starts on
    // one strand and queues its record before it first waits, so once a
    // hand-off posted to that strand after them has run, all of them have.
    auto strand = asio::make_strand(ex);
    for (int i = 0; i < kRecords; ++i) {
      auto one = [&, i]() -> awaitable<void> {
        co_await dbs_.record_hosted_shard("f_" + std::to_string(i), "owner" + std::to_string(i % 3));
        ++returned;
      };
      asio::co_spawn(strand, one(), asio::detached);
    }
    co_await asio::post(strand, asio::use_awaitable);
    release.set_value();
    asio::steady_timer t(ex);
    while (returned < kRecords) {
      t.expires_after(std::chrono::milliseconds(10));
      co_await t.async_wait(asio::use_awaitable);
    }
  }());
  EXPECT_EQ(commits, 1);
  auto owners = [](core::QuotaDb& q) {
    std::string all;
    for (int i = 0; i < kRecords; ++i) all += q.hosted_shard_owner("f_" + std::to_string(i)).value_or("-") + ",";
    return all;
  };
  std::string want;
  for (int i = 0; i < kRecords; ++i) want += "owner" + std::to_string(i % 3) + ",";
  EXPECT_EQ(rt_.block_on(dbs_.with_quota(owners)), want);
}

// A stop closes both databases behind the jobs already queued (a job in
// progress holds the close up to its bound), folds their logs into the files
// and ends their threads: the file alone then holds every record.
TEST_F(DatabasesTest, CloseFoldsTheLogsInAfterQueuedJobsAndEndsTheThreads) {
  open_both();
  const auto data = root_.layout().data_dir();
  auto write = [](core::Manifest& m) {
    for (int i = 0; i < 20; ++i) m.create_dir_entry("d" + std::to_string(i));
    return 0;
  };
  auto contribute = [](core::QuotaDb& q) {
    q.set_contributed_bytes(12345);
    return 0;
  };
  rt_.block_on(dbs_.with_manifest(write));
  rt_.block_on(dbs_.with_quota(contribute));
  EXPECT_GT(std::filesystem::file_size(data / "manifest.db-wal"), 0u);

  std::promise<void> release;
  auto released = release.get_future().share();
  std::promise<void> started;
  auto held = [released, &started](core::Manifest& m) {
    started.set_value();
    released.wait();
    return m.count_files();
  };
  rt_.block_on([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, dbs_.with_manifest(held), asio::detached);
    auto wait_started = [&started] { started.get_future().wait(); };
    co_await run_on(rt_.blocking(), std::move(wait_started));
  }());
  EXPECT_FALSE(dbs_.close(std::chrono::milliseconds(50)));  // the job in progress keeps it open
  EXPECT_TRUE(std::filesystem::exists(data / "manifest.db-wal"));
  release.set_value();
  EXPECT_TRUE(SerialExecutor::wait_all_ended(std::chrono::seconds(10)));
  for (const char* name : {"manifest.db-wal", "manifest.db-shm", "quota.db-wal", "quota.db-shm"})
    EXPECT_FALSE(std::filesystem::exists(data / name)) << name;

  const auto copy = data / "copy.db";
  std::filesystem::copy_file(data / "manifest.db", copy);
  auto m = core::open_manifest(copy, std::string_view(std::string(64, 'a')));
  EXPECT_EQ(m.list_dir("").size(), 20u);
  EXPECT_EQ(core::open_quota_db(root_.layout().quota_db_path()).read_local_quota().contributed_bytes, 12345u);
}

}  // namespace
}  // namespace morvane::daemon
