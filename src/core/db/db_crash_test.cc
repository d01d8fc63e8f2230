// The manifest and quota.db under injected faults: every write that was
// acknowledged survives a crash, and a failed write or sync is reported and
// leaves what was committed before intact.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>

#include "core/db/manifest.h"
#include "core/db/quota_db.h"
#include "core/env/fault_env.h"
#include "testing/temp_root.h"

namespace morvane::core {
namespace {

namespace fs = std::filesystem;
using env::FaultInjectionEnv;
using morvane::testing::TempDir;
using Op = FaultInjectionEnv::Op;

const std::string kKey = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// One database under test: step i is one acknowledged write.
class Db {
 public:
  virtual ~Db() = default;
  virtual void write(int i) = 0;
  // Step i's effect is there, whole.
  virtual bool has(int i) = 0;
  virtual sqlite::Connection& connection() = 0;

  std::string integrity() {
    auto s = connection().prepare("PRAGMA integrity_check");
    return s.step() ? s.column_text(0) : "";
  }
};

FileRecord sample_file(int i) {
  FileRecord r;
  r.virtual_path = "docs/f" + std::to_string(i);
  r.real_size = 100 + i;
  r.blake3_hash = std::string(64, 'a');
  r.upload_date = 1700000000 + i;
  const std::string chunk(64, static_cast<char>('c' + i));
  r.chunks.push_back({chunk, 0, r.real_size, true, std::string(24, '0'), 21, 2, 1});
  for (uint8_t s = 0; s < 3; ++s)
    r.shards.push_back({chunk + "_" + std::to_string(s), chunk, s, "192.0.2.1:7474", std::nullopt});
  return r;
}

class ManifestDb : public Db {
 public:
  ManifestDb(env::Env& e, const fs::path& p, std::optional<std::string_view> key)
      : m_(open_manifest(e, p, key)) {}
  void write(int i) override { m_.insert_file(sample_file(i)); }
  bool has(int i) override {
    try {
      return m_.get_file(sample_file(i).virtual_path) == sample_file(i);
    } catch (const ManifestError& e) {
      if (e.kind() == ManifestError::Kind::NotFound) return false;
      throw;
    }
  }
  sqlite::Connection& connection() override { return m_.connection(); }

 private:
  Manifest m_;
};

PeerRecord sample_peer(int i) {
  return {"peer" + std::to_string(i), "192.0.2." + std::to_string(i + 1) + ":7474", 100.0,
          1700000000 + i, 1000, 10, 180};
}

class QuotaDbUnderTest : public Db {
 public:
  QuotaDbUnderTest(env::Env& e, const fs::path& p) : q_(open_quota_db(e, p)) {}
  void write(int i) override { q_.upsert_peer(sample_peer(i)); }
  bool has(int i) override {
    for (const auto& p : q_.list_peers())
      if (p == sample_peer(i)) return true;
    return false;
  }
  sqlite::Connection& connection() override { return q_.connection(); }

 private:
  QuotaDb q_;
};

struct DbCase {
  const char* name;
  std::unique_ptr<Db> (*open)(env::Env&, const fs::path&);
};

const DbCase kCases[] = {
    {"manifest",
     [](env::Env& e, const fs::path& p) -> std::unique_ptr<Db> {
       return std::make_unique<ManifestDb>(e, p, std::nullopt);
     }},
    {"quota",
     [](env::Env& e, const fs::path& p) -> std::unique_ptr<Db> {
       return std::make_unique<QuotaDbUnderTest>(e, p);
     }},
};

constexpr int kSteps = 3;

// The process dies: nothing it does on the way out reaches the disk, then
// the machine loses what was not synced.
void die_and_crash(FaultInjectionEnv& fe, std::unique_ptr<Db>& db) {
  fe.stop_after(0);
  db.reset();
  fe.crash();
}

// Calls of the env made by the kSteps writes after the open.
int calls_of_the_writes(const DbCase& c) {
  TempDir dir;
  FaultInjectionEnv fe(morvane::testing::real_env());
  auto db = c.open(fe, dir.path() / "x.db");
  const int before = fe.total_calls();
  for (int i = 0; i < kSteps; ++i) db->write(i);
  return fe.total_calls() - before;
}

// The process stops at every call of the workload in turn.
TEST(DbCrash, AcknowledgedWritesSurviveACrashAtEveryStep) {
  for (const auto& c : kCases) {
    const int total = calls_of_the_writes(c);
    ASSERT_GT(total, kSteps) << c.name;
    for (int n = 0; n <= total; ++n) {
      SCOPED_TRACE(std::string(c.name) + ", stopped after " + std::to_string(n) + " calls");
      TempDir dir;
      const fs::path p = dir.path() / "x.db";
      FaultInjectionEnv fe(morvane::testing::real_env());
      auto db = c.open(fe, p);
      fe.stop_after(n);
      int acked = 0;
      try {
        for (; acked < kSteps; ++acked) db->write(acked);
      } catch (const Error&) {
        // the step that met the failure was not acknowledged
      }
      die_and_crash(fe, db);

      db = c.open(fe, p);
      for (int i = 0; i < acked; ++i) EXPECT_TRUE(db->has(i)) << "acknowledged step " << i;
      EXPECT_EQ(db->integrity(), "ok");
    }
  }
}

// A write or sync that fails is an error to the caller; what was committed
// before stays, through the failure and a crash after it.
TEST(DbCrash, FailedWriteOrSyncIsReportedAndKeepsEarlierCommits) {
  struct Fault {
    Op op;
    int err;
  };
  for (const auto& c : kCases) {
    for (const Fault f : {Fault{Op::Sync, EIO}, Fault{Op::Write, EIO}, Fault{Op::Write, ENOSPC}}) {
      SCOPED_TRACE(std::string(c.name) + ", errno " + std::to_string(f.err));
      TempDir dir;
      const fs::path p = dir.path() / "x.db";
      FaultInjectionEnv fe(morvane::testing::real_env());
      auto db = c.open(fe, p);
      db->write(0);
      fe.fail_nth(f.op, 1, f.err);
      EXPECT_THROW(db->write(1), Error);
      // The connection carries on after the failure.
      EXPECT_TRUE(db->has(0));
      EXPECT_FALSE(db->has(1));
      db->write(2);
      die_and_crash(fe, db);

      db = c.open(fe, p);
      EXPECT_TRUE(db->has(0));
      EXPECT_TRUE(db->has(2));
      EXPECT_EQ(db->integrity(), "ok");
    }
  }
}

// A batch of queued uploads is one commit: after a crash at any step the
// files of the batch are all recorded (and surely so once it was
// acknowledged) or all still queued, never some of each.
TEST(DbCrash, QueuedUploadBatchIsRecordedWholeOrNotAtAll) {
  constexpr int kFiles = 3;
  std::vector<FileRecord> files;
  for (int i = 0; i < kFiles; ++i) files.push_back(sample_file(i));
  auto inbox = [](int i) { return "/inbox/" + std::to_string(i) + ".inbox"; };
  auto prepare = [&](env::Env& e, const fs::path& p) {
    Manifest m = open_manifest(e, p, std::nullopt);
    for (int i = 0; i < kFiles; ++i) m.queue_inbox_file(files[i].virtual_path, 100, inbox(i));
    return m;
  };
  std::vector<QueuedUpload> batch;
  for (int i = 0; i < kFiles; ++i) batch.push_back({&files[i], inbox(i)});
  int total = 0;
  {
    TempDir dir;
    FaultInjectionEnv fe(env::default_env());
    Manifest m = prepare(fe, dir.path() / "x.db");
    const int before = fe.total_calls();
    m.record_queued_uploads(batch);
    total = fe.total_calls() - before;
  }
  ASSERT_GT(total, 0);
  for (int n = 0; n <= total; ++n) {
    SCOPED_TRACE("stopped after " + std::to_string(n) + " calls");
    TempDir dir;
    const fs::path p = dir.path() / "x.db";
    FaultInjectionEnv fe(env::default_env());
    auto m = std::make_unique<Manifest>(prepare(fe, p));
    fe.stop_after(n);
    bool acked = false;
    try {
      const auto results = m->record_queued_uploads(batch);
      acked = std::none_of(results.begin(), results.end(), [](const auto& r) { return bool(r.error); });
    } catch (const Error&) {
      // not acknowledged
    }
    fe.stop_after(0);
    m.reset();
    fe.crash();

    Manifest back = open_manifest(fe, p, std::nullopt);
    int recorded = 0;
    for (int i = 0; i < kFiles; ++i) recorded += back.get_file(files[i].virtual_path) == files[i];
    const size_t queued = back.list_inbox_files().size();
    if (acked) { EXPECT_EQ(recorded, kFiles); }
    EXPECT_TRUE((recorded == kFiles && queued == 0) || (recorded == 0 && queued == kFiles))
        << recorded << " recorded, " << queued << " queued";
  }
}

TEST(DbCrash, EncryptedManifestSurvivesACrash) {
  TempDir dir;
  const fs::path p = dir.path() / "manifest.db";
  FaultInjectionEnv fe(morvane::testing::real_env());
  std::unique_ptr<Db> db = std::make_unique<ManifestDb>(fe, p, kKey);
  db->write(0);
  db->write(1);
  die_and_crash(fe, db);

  std::ifstream in(p, std::ios::binary);
  const std::string raw{std::istreambuf_iterator<char>(in), {}};
  EXPECT_FALSE(raw.starts_with("SQLite format 3"));
  db = std::make_unique<ManifestDb>(fe, p, kKey);
  EXPECT_TRUE(db->has(0));
  EXPECT_TRUE(db->has(1));
}

}  // namespace
}  // namespace morvane::core
