/*
 * Checks the fault env over the real one in a temporary directory. Actions under test go through
 * env; setup and inspection go through default_env(), so they are neither counted nor hit by
 * faults, and env keeps no record of them. The crash cases run from a table: act, crash(), then
 * compare what the disk holds.
 */
#include "core/env/fault_env.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "testing/crash_checks.h"
#include "testing/temp_root.h"

namespace morvane::core::env {
namespace {

using Op = FaultInjectionEnv::Op;

std::span<const uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Members are public because the case lambdas reach them through a FaultEnvTest reference. dir is
// an optional so that emplace() can give each case a fresh directory.
class FaultEnvTest : public ::testing::Test {
 public:
  // The content of a file as the real disk has it now; nothing when absent.
  std::optional<std::string> disk(const std::string& name) {
    if (!default_env().stat(dir->path() / name)) return std::nullopt;
    return default_env().read_file(dir->path() / name, 1 << 20);
  }
  path at(const std::string& name) const { return dir->path() / name; }
  // Never syncs the directory: even with sync set, a new file's entry is still lost in a crash.
  void write(const std::string& name, std::string_view text, bool sync) {
    OpenOptions o;
    o.access = OpenOptions::Access::Write;
    o.create = o.truncate = true;
    auto f = env.open(at(name), o);
    f->write_all(text);
    if (sync) f->sync();
    f->close();
  }

  std::optional<testing::TempDir> dir{std::in_place};
  FaultInjectionEnv env{default_env()};
};

TEST_F(FaultEnvTest, CrashKeepsWhatWasSyncedOnly) {
  // Each case starts from "old" holding "v1", synced and durable.
  struct Case {
    const char* what;
    std::function<void(FaultEnvTest&)> act;
    // nullopt means the name must be absent, "" that it exists but is empty; names left out are
    // not checked.
    std::map<std::string, std::optional<std::string>> after_crash;
  };
  const Case cases[] = {
      {"unsynced new file is empty, its entry lost",
       [](FaultEnvTest& t) { t.write("new", "data", false); },
       {{"new", std::nullopt}, {"old", "v1"}}},
      {"unsynced new file whose entry was synced stays, empty",
       [](FaultEnvTest& t) {
         t.write("new", "data", false);
         // The synced directory keeps the entry, but the snapshot "" set at creation still stands,
         // so the crash empties the file.
         t.env.sync_dir(t.dir->path());
       },
       {{"new", ""}}},
      {"synced file and directory survive",
       [](FaultEnvTest& t) {
         t.write("new", "data", true);
         t.env.sync_dir(t.dir->path());
       },
       {{"new", "data"}}},
      {"overwrite at an offset without sync is dropped",
       [](FaultEnvTest& t) {
         OpenOptions o;
         o.access = OpenOptions::Access::ReadWrite;
         auto f = t.env.open(t.at("old"), o);
         // This write saves "v1"; truncate() finds the snapshot there and keeps it.
         f->write_at(1, bytes("XYZ"));
         f->truncate(10);
       },
       {{"old", "v1"}}},
      {"synced, then changed again: the synced version",
       [](FaultEnvTest& t) {
         OpenOptions o;
         o.access = OpenOptions::Access::ReadWrite;
         auto f = t.env.open(t.at("old"), o);
         // Offset 2 is the end of "v1", which gives "v1-two". The sync drops the old snapshot, and
         // the next write takes "v1-two" as the new one.
         f->write_at(2, bytes("-two"));
         f->sync();
         f->write_at(0, bytes("zz"));
       },
       {{"old", "v1-two"}}},
      {"rename without directory sync is undone",
       [](FaultEnvTest& t) {
         t.write("tmp", "v2", true);
         t.env.rename(t.at("tmp"), t.at("old"));
       },
       {{"old", "v1"}, {"tmp", std::nullopt}}},
      {"rename with directory sync holds",
       [](FaultEnvTest& t) {
         t.write("tmp", "v2", true);
         t.env.rename(t.at("tmp"), t.at("old"));
         t.env.sync_dir(t.dir->path());
       },
       {{"old", "v2"}, {"tmp", std::nullopt}}},
      {"rename of unsynced data, directory synced: the name holds an empty file",
       [](FaultEnvTest& t) {
         t.write("tmp", "v2", false);
         // The empty snapshot moves to the new name with the file; syncing the directory then
         // saves the entry, not the bytes.
         t.env.rename(t.at("tmp"), t.at("old"));
         t.env.sync_dir(t.dir->path());
       },
       {{"old", ""}}},
      {"removal without directory sync is undone",
       [](FaultEnvTest& t) { EXPECT_TRUE(t.env.remove(t.at("old"))); },
       {{"old", "v1"}}},
      {"removal with directory sync holds",
       [](FaultEnvTest& t) {
         t.env.remove(t.at("old"));
         t.env.sync_dir(t.dir->path());
       },
       {{"old", std::nullopt}}},
      {"new directory without parent sync is gone with its content",
       [](FaultEnvTest& t) {
         t.env.create_dir(t.at("d"), 0700);
         t.env.create_dir(t.at("d/e"), 0700);
         t.write("d/e/f", "x", true);
         // Settles only the entry "f". The creations of "d" and "d/e" stay pending in their own
         // parents, so the crash removes the tree.
         t.env.sync_dir(t.at("d/e"));
       },
       {{"d", std::nullopt}}},
      {"create_dirs syncs each parent",
       [](FaultEnvTest& t) {
         // No sync of the parents follows here, so the file survives only if create_dirs() syncs
         // them itself.
         t.env.create_dirs(t.at("d/e"));
         t.write("d/e/f", "x", true);
         t.env.sync_dir(t.at("d/e"));
       },
       {{"d/e/f", "x"}}},
      {"replace_file is durable when it returns",
       [](FaultEnvTest& t) { t.env.replace_file(t.at("old"), "v2", 0640); },
       {{"old", "v2"}}},
      {"write_new_file is durable when it returns",
       [](FaultEnvTest& t) { t.env.write_new_file(t.at("new"), "n", 0600); },
       {{"new", "n"}, {"old", "v1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    dir.emplace();
    // Written past env, which then has no pending change for it, so "v1" counts as durable.
    default_env().replace_file(at("old"), "v1", 0600);
    c.act(*this);
    env.crash();
    for (const auto& [name, want] : c.after_crash) EXPECT_EQ(disk(name), want) << name;
  }
}

TEST_F(FaultEnvTest, ReplaceFileLeavesOldOrNewAtEveryStep) {
  // The starting file is laid down through default_env() and only the replacement runs through
  // env, so just its steps are counted and can fail.
  testing::expect_crash_safe(
      env, {[&] { default_env().replace_file(at("f"), "old", 0600); },
            [&] { env.replace_file(at("f"), "the new content", 0600); }, [&] { return disk("f"); },
            "old", "the new content"});
  EXPECT_EQ(default_env().list_dir(dir->path()), std::vector<std::string>{"f"});  // no temporaries
}

TEST_F(FaultEnvTest, DirectoriesMadeByCreateDirsSurvive) {
  env.create_dirs(at("d/e"));
  env.crash();
  EXPECT_TRUE(default_env().stat(at("d/e")));
}

TEST_F(FaultEnvTest, FailNthCallOfEachKind) {
  struct Case {
    Op op;
    // Must make exactly one call of op, so that its second run meets the fault set for call 2.
    std::function<void(FaultEnvTest&)> call;
  };
  const Case cases[] = {
      {Op::Open, [](FaultEnvTest& t) { t.env.open(t.at("f"), OpenOptions::read()); }},
      {Op::Write, [](FaultEnvTest& t) { t.write("g", "x", false); }},
      {Op::Sync, [](FaultEnvTest& t) { t.write("g", "x", true); }},
      {Op::SyncDir, [](FaultEnvTest& t) { t.env.sync_dir(t.dir->path()); }},
      {Op::Rename, [](FaultEnvTest& t) { t.env.rename(t.at("f"), t.at("f2")); }},
      {Op::Remove, [](FaultEnvTest& t) { t.env.remove(t.at("f")); }},
      {Op::CreateDir, [](FaultEnvTest& t) { t.env.create_dir(t.at("d"), 0700); }},
      {Op::Chmod, [](FaultEnvTest& t) { t.env.chmod(t.at("f"), 0600); }},
      {Op::List, [](FaultEnvTest& t) { t.env.list_dir(t.dir->path()); }},
      {Op::Stat, [](FaultEnvTest& t) { t.env.stat(t.at("f")); }},
      {Op::Read,
       [](FaultEnvTest& t) {
         uint8_t buf[4];
         t.env.open(t.at("f"), OpenOptions::read())->read_at(0, buf);
       }},
  };
  for (const int err : {EIO, ENOSPC}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(static_cast<int>(c.op));
      // Bypasses env so the counters stay put; "f" must exist and "f2" and "d" must not, for the
      // rename, removal and create_dir cases to start alike.
      default_env().replace_file(at("f"), "content", 0600);
      default_env().remove(at("f2"));
      default_env().remove(at("d"));
      env.fail_nth(c.op, 2, err);
      EXPECT_NO_THROW(c.call(*this));  // the first call of the kind passes
      default_env().replace_file(at("f"), "content", 0600);
      default_env().remove(at("f2"));
      default_env().remove(at("d"));
      try {
        c.call(*this);
        ADD_FAILURE() << "no fault";
      } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), err);
      }
      // Needs no reset before it: a fault is thrown before that operation reaches the base, so "f"
      // is still there and "d" is not.
      EXPECT_NO_THROW(c.call(*this));  // only that one call fails
      env.clear_faults();
    }
  }
}

TEST_F(FaultEnvTest, StopAfterFailsEveryLaterCall) {
  env.stop_after(1);
  EXPECT_NO_THROW(env.stat(at("x")));
  // The limit spans kinds: call 1 passes, then a stat and a list both fail.
  EXPECT_THROW(env.stat(at("x")), std::system_error);
  EXPECT_THROW(env.list_dir(dir->path()), std::system_error);
  env.crash();  // clears faults
  EXPECT_NO_THROW(env.stat(at("x")));
}

TEST_F(FaultEnvTest, FilesOpenedBeforeACrashStopWorking) {
  OpenOptions o;
  o.access = OpenOptions::Access::Write;
  o.create = true;
  auto f = env.open(at("f"), o);
  env.crash();
  try {
    // The file carries generation 0 while env is now at 1, so the write stops before the base file
    // is reached.
    f->write_all("late");
    FAIL();
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), EIO);
  }
  EXPECT_FALSE(default_env().stat(at("f")));  // its entry was never synced
}

}  // namespace
}  // namespace morvane::core::env
