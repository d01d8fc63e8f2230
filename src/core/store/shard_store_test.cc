/*
 * Exercises the shard store on real files in a temporary directory, checking returned bytes, error
 * kinds and texts, and the events handed to the sink. GoogleTest builds a fresh fixture per test,
 * so no files or events carry over from one test to the next. The first tests cover ids, ranges,
 * links and error wrapping. The later ones limit file size or put a fault-injecting environment
 * under a second store with the same layout, then look at the disk again to see what a failure or
 * crash left behind.
 */
#include "core/store/shard_store.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>

#include "core/env/fault_env.h"
#include "testing/crash_checks.h"
#include "testing/temp_root.h"

namespace morvane::core {
namespace {

namespace fs = std::filesystem;

// Byte i is seed + 7i modulo 256, so seed 1 gives 1, 8, 15 and so on. For one seed a shorter
// result is a prefix of a longer one, while two different seeds differ at every index; tests use
// this to tell old content from new.
Bytes bytes_of(size_t n, uint8_t seed = 1) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
  return b;
}

// Member order matters: the layout is built from the directory's path, and the store's sink
// appends to the events, so both must be declared before the members that use them.
class ShardStoreTest : public ::testing::Test {
 protected:
  fs::path chunks_dir() const { return layout.chunks_dir(); }

  testing::TempDir dir;
  env::NodeLayout layout = env::NodeLayout::under(dir.path());
  std::vector<std::string> events;
  ShardStore store{morvane::testing::real_env(), layout,
                   [this](const std::string& m) { events.push_back(m); }};
};

// Runs the callable and returns a copy of the StoreError it throws, so a test can check kind, text
// and payload afterwards. Another exception type passes through. When nothing is thrown, the test
// is marked failed but goes on, with a NotFound error as placeholder.
template <class F>
StoreError store_error(F&& f) {
  try {
    f();
  } catch (const StoreError& e) {
    return e;
  }
  ADD_FAILURE() << "no StoreError";
  return StoreError::not_found("");
}

TEST_F(ShardStoreTest, StoreLoadSizeDelete) {
  const Bytes data = bytes_of(1234);
  store.store_shard("ab12_0", data);
  // The directory is the first two characters of the id, here "ab", and the file name is the whole
  // id.
  const fs::path file = chunks_dir() / "ab" / "ab12_0";
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // Readable and writable by the owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(events.back(), "Stored shard ab12_0 (1234 bytes) at " + file.string());

  EXPECT_EQ(store.load_shard("ab12_0"), data);
  EXPECT_EQ(events.back(), "Loaded shard ab12_0 (1234 bytes)");
  EXPECT_EQ(store.shard_size("ab12_0"), 1234u);

  // Rewriting truncates.
  store.store_shard("ab12_0", bytes_of(3));
  // The three bytes equal the start of the earlier 1234, so only the length would betray a
  // leftover tail.
  EXPECT_EQ(store.load_shard("ab12_0"), bytes_of(3));

  store.delete_shard("ab12_0");
  EXPECT_EQ(events.back(), "Deleted shard ab12_0");
  EXPECT_FALSE(fs::exists(file));
  const size_t before = events.size();
  store.delete_shard("ab12_0");  // missing: success, no event
  EXPECT_EQ(events.size(), before);

  // An id too short to supply two characters goes under "00".
  store.store_shard("a", bytes_of(1));
  EXPECT_TRUE(fs::exists(chunks_dir() / "00" / "a"));
}

TEST_F(ShardStoreTest, MissingShards) {
  const StoreError nf = store_error([&] { store.load_shard("abcd_1"); });
  EXPECT_EQ(nf.kind(), StoreError::Kind::NotFound);
  EXPECT_EQ(std::string(nf.what()), "Shard not found: abcd_1");
  // A missing shard is reported differently by operation: loading and range reads say NotFound,
  // asking for the size says Io. Code that tests for absence by kind can't treat them alike.
  EXPECT_EQ(store_error([&] { store.shard_size("abcd_1"); }).kind(), StoreError::Kind::Io);
  EXPECT_EQ(store_error([&] { store.read_shard_range("abcd_1", 0, 1); }).kind(),
            StoreError::Kind::NotFound);
}

TEST_F(ShardStoreTest, FragmentIdRules) {
  struct Case {
    // A std::string rather than a C string, so that the id with an embedded NUL keeps all five of
    // its bytes.
    std::string id;
    std::string reason;  // empty when accepted
  };
  // Both sides of the length limit are covered, 200 and 201. The NUL case needs explicit lengths:
  // 5 for the id, and 41 characters of message plus those 5, so 46, for the reason.
  const Case cases[] = {
      {"ABCDEF_0", ""},
      {"0123456789abcdefABCDEF_", ""},
      {std::string(200, 'a'), ""},
      {std::string(201, 'a'), "fragment_id length invalid: 201"},
      {"", "fragment_id length invalid: 0"},
      {"ab/cd", "fragment_id contains illegal characters: ab/cd"},
      {"abcdeg_0", "fragment_id contains illegal characters: abcdeg_0"},
      {"..", "fragment_id contains illegal characters: .."},
      {"/etc/passwd", "fragment_id contains illegal characters: /etc/passwd"},
      {std::string("ab\0cd", 5), std::string("fragment_id contains illegal characters: ab\0cd", 46)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    if (c.reason.empty()) {
      EXPECT_NO_THROW(check_fragment_id(c.id));
      continue;
    }
    // Every operation refuses before a path is built or a file is touched.
    for (auto op : std::vector<std::function<void()>>{
             [&] { store.store_shard(c.id, bytes_of(1)); }, [&] { store.load_shard(c.id); },
             [&] { store.shard_size(c.id); }, [&] { store.delete_shard(c.id); },
             [&] { store.read_shard_range(c.id, 0, 1); }}) {
      const StoreError e = store_error(op);
      EXPECT_EQ(e.kind(), StoreError::Kind::InvalidId);
      EXPECT_EQ(e.payload(), c.reason);
      // what() ends at the first NUL, so the expected text is cut the same way through c_str().
      // The payload comparison above sees the full reason, including what follows the NUL.
      EXPECT_EQ(std::string(e.what()), ("Invalid fragment ID: " + c.reason).c_str());
    }
  }
  // Even the refused writes made no directory.
  EXPECT_FALSE(fs::exists(chunks_dir()));
}

TEST_F(ShardStoreTest, RangeReads) {
  store.store_shard("cafe_1", bytes_of(1000));
  const Bytes all = bytes_of(1000);
  // The range is clipped at the end of the shard: 100 bytes asked from offset 990 of 1000 give 10.
  EXPECT_EQ(store.read_shard_range("cafe_1", 990, 100), Bytes(all.begin() + 990, all.end()));
  EXPECT_EQ(store.read_shard_range("cafe_1", 10, 5), Bytes(all.begin() + 10, all.begin() + 15));
  EXPECT_TRUE(store.read_shard_range("cafe_1", 1000, 100).empty());
  // Offset plus length would wrap past 64 bits here, to 1048575, so an end computed by plain
  // addition would look like a valid range.
  EXPECT_TRUE(store.read_shard_range("cafe_1", UINT64_MAX, kMaxShardRangeRead).empty());
  EXPECT_TRUE(store.read_shard_range("cafe_1", 0, 0).empty());
  // The limit itself is accepted, even though the shard is far shorter.
  EXPECT_EQ(store.read_shard_range("cafe_1", 0, kMaxShardRangeRead), all);

  const StoreError big = store_error([&] { store.read_shard_range("cafe_1", 0, kMaxShardRangeRead + 1); });
  // An excessive length shares the InvalidId kind with malformed ids; only the text tells them
  // apart.
  EXPECT_EQ(big.kind(), StoreError::Kind::InvalidId);
  EXPECT_EQ(std::string(big.what()), "Invalid fragment ID: read length 1048577 exceeds max 1048576");
  // Refused before the shard is looked at: a missing shard gives the same.
  EXPECT_EQ(store_error([&] { store.read_shard_range("dead_0", 0, UINT32_MAX); }).kind(),
            StoreError::Kind::InvalidId);
}

TEST_F(ShardStoreTest, SymbolicLinksAreNotFollowed) {
  const fs::path outside = dir.path() / "outside";
  std::ofstream(outside) << "secret";
  fs::create_directories(chunks_dir() / "ab");
  fs::create_symlink(outside, chunks_dir() / "ab" / "ab_0");
  EXPECT_EQ(store_error([&] { store.load_shard("ab_0"); }).kind(), StoreError::Kind::Io);
  // Writing through the link would change a file outside the store, so the store refuses and the
  // outside content is read back below.
  EXPECT_EQ(store_error([&] { store.store_shard("ab_0", bytes_of(2)); }).kind(), StoreError::Kind::Io);
  std::ifstream in(outside);
  std::string content;
  in >> content;
  EXPECT_EQ(content, "secret");
}

TEST_F(ShardStoreTest, IoErrorsCarryTheSystemErrorAsCause) {
  // A plain file where the two-character directory should be.
  fs::create_directories(chunks_dir());
  std::ofstream(chunks_dir() / "ff") << "x";
  try {
    store.store_shard("ff_0", bytes_of(1));
    FAIL();
  } catch (const StoreError& e) {
    EXPECT_EQ(e.kind(), StoreError::Kind::Io);
    EXPECT_TRUE(std::string(e.what()).starts_with("I/O error: "));
    // Two links in the chain: the StoreError and the system error nested beneath it.
    EXPECT_EQ(error_chain(e).size(), 2u);
    EXPECT_EQ(store_error_to_string(e), e.what());
  }
}

TEST_F(ShardStoreTest, LocalChunks) {
  const std::string id = "c0ffee" + std::string(58, '1');
  store.store_local_chunk(id, bytes_of(50));
  // Chunks share the two-character directories with shards; the ".enc" suffix keeps their names
  // apart.
  const fs::path file = chunks_dir() / "c0" / (id + ".enc");
  EXPECT_TRUE(fs::exists(file));
  EXPECT_EQ(events.back(), "Stored local chunk " + id + " (50 bytes)");
  EXPECT_EQ(store.load_local_chunk(id), bytes_of(50));
  store.delete_local_chunk(id);
  EXPECT_EQ(events.back(), "Deleted local chunk " + id);
  // Deleting twice is harmless, as it is for shards.
  EXPECT_NO_THROW(store.delete_local_chunk(id));
  const StoreError nf = store_error([&] { store.load_local_chunk(id); });
  EXPECT_EQ(nf.kind(), StoreError::Kind::NotFound);
  // For NotFound the payload is the bare id, whereas for InvalidId it is the reason.
  EXPECT_EQ(nf.payload(), id);
  // Ids read from a manifest name nothing outside the store.
  for (const char* bad : {"../../x", "", "ab/cd"}) {
    EXPECT_EQ(store_error([&] { store.delete_local_chunk(bad); }).kind(), StoreError::Kind::InvalidId);
    EXPECT_EQ(store_error([&] { store.store_local_chunk(bad, bytes_of(1)); }).kind(),
              StoreError::Kind::InvalidId);
  }
}

TEST_F(ShardStoreTest, ManifestSnapshots) {
  const std::string peer(64, 'e');
  store.store_manifest_snapshot(peer, bytes_of(77));
  EXPECT_EQ(store.manifest_snapshot_path(peer), chunks_dir() / "manifests" / (peer + ".bin"));
  EXPECT_EQ(events.back(), "Stored manifest snapshot for peer eeeeeeeeeeeeeeee (77 bytes)");
  store.store_manifest_snapshot(peer, bytes_of(5));  // replaces the earlier one
  EXPECT_EQ(store.load_manifest_snapshot(peer), bytes_of(5));
  EXPECT_EQ(store_error([&] { store.load_manifest_snapshot("abc"); }).kind(), StoreError::Kind::NotFound);
  // Peer ids follow their own rule: up to 128 characters instead of 200, and no '_', which
  // fragment ids allow.
  for (const std::string& bad : {std::string(129, 'a'), std::string("ab_cd"), std::string(""),
                                std::string("../x")}) {
    const StoreError e = store_error([&] { store.store_manifest_snapshot(bad, bytes_of(1)); });
    EXPECT_EQ(e.kind(), StoreError::Kind::InvalidId);
    EXPECT_EQ(std::string(e.what()),
              "Invalid fragment ID: invalid peer_id for manifest snapshot: " + bad);
    EXPECT_EQ(store_error([&] { store.load_manifest_snapshot(bad); }).kind(),
              StoreError::Kind::InvalidId);
  }
  EXPECT_NO_THROW(store.store_manifest_snapshot(std::string(128, 'A'), bytes_of(1)));
}

TEST_F(ShardStoreTest, FailedSnapshotWriteKeepsThePreviousSnapshot) {
  const std::string peer(64, 'd');
  store.store_manifest_snapshot(peer, bytes_of(40));
  // A file size limit makes the next write fail part way through.
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // Exceeding the size limit raises SIGXFSZ, which by default ends the process. With the signal
  // ignored, the write fails with an error instead.
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // Only the soft limit is lowered, so the process may raise it back afterwards.
  small.rlim_cur = 100;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The 5000 bytes can't fit under the limit of 100. The kind is kept and checked only after the
  // limit and handler are restored, since both apply to the whole test process.
  const auto kind = store_error([&] { store.store_manifest_snapshot(peer, bytes_of(5000, 9)); }).kind();
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(kind, StoreError::Kind::Io);
  EXPECT_EQ(store.load_manifest_snapshot(peer), bytes_of(40));
  // No temporary file is left behind.
  EXPECT_EQ(store.list_stored_files(chunks_dir() / "manifests").size(), 1u);

  // A link in the snapshot's place is refused, not followed or replaced.
  const fs::path outside = dir.path() / "outside";
  std::ofstream(outside) << "secret";
  fs::create_symlink(outside, store.manifest_snapshot_path("cafe"));
  EXPECT_EQ(store_error([&] { store.store_manifest_snapshot("cafe", bytes_of(2)); }).kind(),
            StoreError::Kind::Io);
  // A rename would replace the link without touching its target, so the link itself is checked as
  // well as the outside file's size.
  EXPECT_TRUE(fs::is_symlink(store.manifest_snapshot_path("cafe")));
  EXPECT_EQ(fs::file_size(outside), 6u);
}

TEST_F(ShardStoreTest, DirSizeAndListing) {
  EXPECT_EQ(store.dir_size(chunks_dir()), 0u);  // missing
  EXPECT_TRUE(store.list_stored_files(chunks_dir()).empty());
  store.store_shard("aa_0", bytes_of(10));
  store.store_shard("ab_1", bytes_of(20));
  store.store_local_chunk(std::string(64, 'a'), bytes_of(30));
  store.store_manifest_snapshot("beef", bytes_of(40));
  // A link back up the tree is counted once, not followed forever.
  fs::create_directory_symlink(chunks_dir(), chunks_dir() / "loop");
  // 10 + 20 + 30 + 40. Going through the link again would add to this sum.
  EXPECT_EQ(store.dir_size(chunks_dir()), 100u);
  auto files = store.list_stored_files(chunks_dir());
  // Directory order is not fixed, so the list is sorted before comparing. '_' sorts before 'a',
  // which puts "aa_0" ahead of the chunk.
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::pair<std::string, uint64_t>>{
                       {"aa_0", 10}, {std::string(64, 'a') + ".enc", 30}, {"ab_1", 20},
                       {"beef.bin", 40}}));
}

// Shards, cached chunks and snapshots, new or replacing an earlier file, are
// durable once stored and never torn by a crash or a failed call.
TEST_F(ShardStoreTest, WritesSurviveCrashesAndFailures) {
  env::FaultInjectionEnv faulty(morvane::testing::real_env());
  // Works on the same files as the fixture's store, but through the faulty environment. Earlier
  // content is put in place by the plain store, and only the write under test meets the injected
  // faults.
  ShardStore fstore(faulty, layout);
  const std::string chunk(64, 'c');
  struct Kind {
    const char* what;
    fs::path file;
    std::function<void(ShardStore&, ByteView)> put;
  };
  const Kind kinds[] = {
      {"shard", layout.shard_path("ab_0"), [](ShardStore& s, ByteView b) { s.store_shard("ab_0", b); }},
      {"chunk", layout.local_chunk_path(chunk),
       [&](ShardStore& s, ByteView b) { s.store_local_chunk(chunk, b); }},
      {"snapshot", layout.manifest_snapshot_path("beef"),
       [](ShardStore& s, ByteView b) { s.store_manifest_snapshot("beef", b); }},
  };
  auto text = [](const Bytes& b) { return std::string(b.begin(), b.end()); };
  // Differing in both length and seed, so a short, mixed or untruncated file matches neither.
  const Bytes old_bytes = bytes_of(3000, 1), new_bytes = bytes_of(100, 2);
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.what);
    // Reads the file directly rather than through the store, and gives nothing when it is absent,
    // so that "no file yet" can be compared as a state of its own.
    auto read = [&]() -> std::optional<std::string> {
      if (!fs::exists(k.file)) return std::nullopt;
      return morvane::testing::real_env().read_file(k.file, 1 << 20);
    };
    // A re-store over an earlier file.
    testing::expect_crash_safe(faulty, {[&] { k.put(store, old_bytes); }, [&] { k.put(fstore, new_bytes); },
                                        read, text(old_bytes), text(new_bytes)});
    // A first store into a store that has no directories yet.
    testing::expect_crash_safe(
        faulty, {[&] { fs::remove_all(chunks_dir()); }, [&] { k.put(fstore, new_bytes); }, read,
                 std::nullopt, text(new_bytes)});
  }
  // Failures reach the caller as the store's I/O error.
  faulty.fail_nth(env::FaultInjectionEnv::Op::Sync, 1, ENOSPC);
  // The first sync is set to fail with ENOSPC, and the store must turn that into its own error
  // type.
  const StoreError e = store_error([&] { fstore.store_shard("ab_1", bytes_of(5)); });
  EXPECT_EQ(e.kind(), StoreError::Kind::Io);
  EXPECT_EQ(std::string(e.what()), "I/O error: No space left on device");
}

// Deferred writes pay no sync of their own and are durable only with the
// group begun before them: a crash before its commit loses them, one after
// keeps them, and a failed commit is reported. A directory such a write
// makes is durable at once: other, synced writes may land in it.
TEST_F(ShardStoreTest, DeferredWritesAreDurableWithTheirGroup) {
  using Op = env::FaultInjectionEnv::Op;
  env::FaultInjectionEnv faulty(morvane::testing::real_env());
  ShardStore fstore(faulty, layout);
  const std::string chunk(64, 'd');
  for (const bool commit : {false, true}) {
    SCOPED_TRACE(commit ? "committed" : "not committed");
    fs::remove_all(chunks_dir());
    // The group has to begin before the writes it is to cover. It also makes the chunks directory,
    // so that work is done before the syncs are counted.
    auto group = fstore.sync_group();
    const int before = faulty.calls(Op::Sync);
    fstore.store_shard("cd_0", bytes_of(100, 1), env::Durability::Deferred);
    fstore.store_local_chunk(chunk, bytes_of(200, 2), env::Durability::Deferred);
    EXPECT_EQ(faulty.calls(Op::Sync), before);
    if (commit) group->commit();
    faulty.crash();
    EXPECT_TRUE(fs::is_directory(layout.shard_path("cd_0").parent_path()));
    EXPECT_TRUE(fs::is_directory(layout.local_chunk_path(chunk).parent_path()));
    // Without the commit both files must be gone after the crash, and with it both must be there.
    EXPECT_EQ(fs::exists(layout.shard_path("cd_0")), commit);
    EXPECT_EQ(fs::exists(layout.local_chunk_path(chunk)), commit);
    if (commit) {
      // Existence alone is not enough, since a deferred file could survive a crash cut short.
      EXPECT_EQ(fstore.load_shard("cd_0"), bytes_of(100, 1));
      EXPECT_EQ(fstore.load_local_chunk(chunk), bytes_of(200, 2));
    }
  }
  auto group = fstore.sync_group();
  fstore.store_shard("cd_1", bytes_of(10), env::Durability::Deferred);
  // Armed after the write, so the first sync to meet it is the one made by the commit.
  faulty.fail_nth(Op::Sync, 1, EIO);
  // The failure surfaces from the group as a std::system_error, so whoever commits has to handle
  // that type as well as the store's own errors.
  EXPECT_THROW(group->commit(), std::system_error);
}

}  // namespace
}  // namespace morvane::core
