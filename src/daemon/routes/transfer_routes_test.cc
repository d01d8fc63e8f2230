#include "daemon/routes/transfer_routes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <set>

#include "core/api/json_record.h"
#include "core/crypto/crypto.h"
#include "core/env/fault_env.h"
#include "daemon/node/wiring.h"
#include "daemon/pipeline/pipeline_test_util.h"
#include "daemon/routes/file_routes.h"

namespace morvane::daemon {
namespace {

using core::Bytes;
using core::api::PatchChunkRequest;
using core::api::PullQuery;
using core::api::PushRequest;
using pipeline::testing::text_bytes;

class TransferRoutes : public pipeline::testing::PipelineNode {
 protected:
  // The handler's answer, or the failure it throws as the server sends it.
  api::Response answer(awaitable<api::Response> a) {
    try {
      return run(std::move(a));
    } catch (const api::ApiFailure& f) {
      return api::Response::failure(f);
    }
  }
  const routes::Deps deps_ = routes_deps(state_);
  api::Response push_route(const std::string& local, const std::string& vpath) {
    return answer(handle_push(deps_, PushRequest{local, vpath}));
  }
  api::Response pull_route(const std::string& vpath, const std::string& dest) {
    return answer(handle_pull(deps_, PullQuery{vpath, dest, {}}));
  }
  api::Response queue_route(const std::string& local, const std::string& vpath) {
    return answer(handle_queue_file(deps_, PushRequest{local, vpath}));
  }
  api::Response patch_route(const std::string& local, const std::string& vpath, uint64_t i,
                            std::optional<std::string> base = std::nullopt) {
    return answer(handle_patch_chunk(deps_, PatchChunkRequest{vpath, i, local, std::move(base)}));
  }
};

TEST_F(TransferRoutes, PushThenPullWithTheirLogLines) {
  const Bytes data = text_bytes(70000);
  const auto src = transfer_file(data);
  auto r = push_route(src, "//docs/a.txt");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "Uploaded docs/a.txt");
  EXPECT_EQ(read_bytes(src), data);  // left in place
  const auto dest = transfer_name();
  r = pull_route("docs/a.txt", dest);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "Downloaded to " + dest);
  EXPECT_EQ(read_bytes(dest), data);
  const std::string h16 = core::blake3_hex(data).substr(0, 16);
  EXPECT_NE(logs().find("FILE UPLOAD: 'docs/a.txt'"), std::string::npos);
  EXPECT_NE(logs().find("FILE UPLOAD OK: 'docs/a.txt' blake3=" + h16 + "\n"), std::string::npos);
  // Reads come by the thousand: their lines are at DEBUG, none at INFO.
  EXPECT_NE(logs().find("DEBUG morvane_daemon::api: FILE READ OK: 'docs/a.txt' blake3=" + h16 + "\n"),
            std::string::npos);
  EXPECT_EQ(logs().find("INFO morvane_daemon::api: FILE READ"), std::string::npos) << logs();
}

// A hold keeps the version an open reader took: a pull through it reads
// that version after the name was replaced and removed (a node without
// peers gives released copies back at once, but not those of a held
// version), from its shards when the cached chunk is gone, and spends the
// hold. An unknown hold is 404, a malformed one 400.
TEST_F(TransferRoutes, AHeldVersionIsReadAfterItsNameWent) {
  const Bytes first = text_bytes(70000), second = text_bytes(9000);
  ASSERT_EQ(push_route(transfer_file(first), "a").status, 200);
  auto take = [&] {
    const auto r = answer(handle_hold_file(deps_, core::api::HoldRequest{"a"}));
    EXPECT_EQ(r.status, 200) << r.body;
    return core::api::read_json_record<core::api::HeldFileAttr>(r.body);
  };
  const auto held = take(), unused = take();
  EXPECT_EQ(held.hold.size(), 32u);
  EXPECT_NE(held.hold, unused.hold);
  EXPECT_EQ(held.blake3_hash, core::blake3_hex(first));
  EXPECT_EQ(held.size, first.size());
  ASSERT_EQ(push_route(transfer_file(second), "a").status, 200);
  ASSERT_EQ(answer(handle_delete_file(deps_, "a")).status, 200);

  auto pull_held = [&](const std::string& hold) {
    const auto dest = transfer_name();
    const auto r = answer(handle_pull(deps_, PullQuery{"a", dest, hold}));
    return std::pair{r.status, r.status == 200 ? read_bytes(dest) : Bytes{}};
  };
  drop_cache();  // the shards' places are found as the read needs them
  const auto [status, bytes] = pull_held(held.hold);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(bytes, first);
  EXPECT_EQ(pull_held(held.hold).first, 404) << "a pull spends its hold";
  EXPECT_EQ(pull_route("a", transfer_name()).status, 404) << "the name is gone";

  auto release = [&](const std::string& hold) {
    return answer(handle_release_hold(deps_, core::api::ReleaseRequest{hold, {}})).status;
  };
  EXPECT_EQ(release(unused.hold), 200);
  EXPECT_EQ(release(unused.hold), 404);
  EXPECT_EQ(release("../x"), 400);
  EXPECT_EQ(state_->file_holds().size(), 0u);
  // A folder and a missing name hold nothing.
  EXPECT_EQ(answer(handle_hold_file(deps_, core::api::HoldRequest{"nothing"})).status, 404);
}

TEST_F(TransferRoutes, RejectedPathsAndFailures) {
  struct Case {
    api::Response r;
    int status;
    std::string body_start;
  };
  const auto src = transfer_file(text_bytes(10));
  const Case cases[] = {
      {push_route("/tmp/other", "a"), 400, ""},
      {push_route(src, "../a"), 400, ""},
      {pull_route("a", "/etc/passwd"), 400, ""},
      {queue_route("/var/tmp/morvane_x", "a"), 400, ""},
      {patch_route("/tmp/x", "a", 0), 400, ""},
      {pull_route("missing", transfer_name()), 404, "File not found in manifest: missing"},
      {push_route("/tmp/morvane_pipeline_none", "a"), 500, "Reading /tmp/morvane_pipeline_none"},
      {queue_route("/tmp/morvane_pipeline_none", "a"), 500, "No such file or directory"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.r.status, c.status) << c.r.body;
    EXPECT_EQ(c.r.body.substr(0, c.body_start.size()), c.body_start);
  }
  EXPECT_NE(logs().find("FILE UPLOAD FAILED: 'a': Reading /tmp/morvane_pipeline_none"),
            std::string::npos);
  EXPECT_EQ(read_bytes(src), text_bytes(10));
  // A name nobody stores is the caller's answer, not a failure of the daemon.
  EXPECT_EQ(logs().find("FILE READ FAILED: 'missing'"), std::string::npos);
}

// Names the mount could not reach are refused before the transfer file is
// read or moved; replacing a stored file, or a new file beside others, is not.
TEST_F(TransferRoutes, NamesTheMountCannotReachAreRefused) {
  push(text_bytes(10), "n/x");
  push(text_bytes(10), "n/i/f");  // n/i: a directory by its entries only
  auto mkdir = [](core::Manifest& m) {
    m.create_dir_entry("n/d");
    return 0;
  };
  run(state_->databases().with_manifest(std::move(mkdir)));
  const auto stored = cached_chunks().size();
  const Bytes data = text_bytes(20);
  const auto src = transfer_file(data);
  const std::pair<std::string, std::string> cases[] = {
      {"n//z", "Path contains an empty component"},
      {"n/t/", "Path ends with a slash"},
      {"n/x/y", "Not a directory: n/x"},
      {"n/d", "Is a directory: n/d"},
      {"n/i", "Is a directory: n/i"},
      // A name no file system takes could be stored but never copied out.
      {"n/" + std::string(256, 'l'), "Path component longer than 255 bytes"},
      {std::string(256, 'l') + "/f", "Path component longer than 255 bytes"},
  };
  for (const auto& [vpath, text] : cases) {
    for (const auto& r : {push_route(src, vpath), queue_route(src, vpath)}) {
      EXPECT_EQ(r.status, 400) << vpath;
      EXPECT_EQ(r.body, text);
    }
  }
  EXPECT_EQ(read_bytes(src), data);
  EXPECT_EQ(cached_chunks().size(), stored);
  const auto inbox = layout().inbox_dir();
  EXPECT_TRUE(!std::filesystem::exists(inbox) || std::filesystem::is_empty(inbox));
  auto paths = [](core::Manifest& m) { return m.list_file_paths(); };
  EXPECT_EQ(run(state_->databases().with_manifest(std::move(paths))),
            (std::vector<std::string>{"n/i/f", "n/x"}));

  EXPECT_EQ(push_route(src, "n/x").status, 200);
  EXPECT_EQ(queue_route(src, "n/i/g").status, 200);
  EXPECT_EQ(push_route(transfer_file(data), "n/" + std::string(255, 'l')).status, 200);
  EXPECT_EQ(pull("n/x"), data);
  EXPECT_EQ(pull("n/i/g"), data);
}

// Queued files wait in the inbox under a random name and are served from
// there, with no key needed.
TEST_F(TransferRoutes, QueueMovesTheFileIntoTheInboxAndPullServesIt) {
  const Bytes data = text_bytes(1234);
  const auto src = transfer_file(data);
  ::chmod(src.c_str(), 0640);
  auto r = queue_route(src, "/q.bin");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "Queued q.bin");
  EXPECT_FALSE(std::filesystem::exists(src));
  std::vector<std::filesystem::path> inbox;
  for (auto& e : std::filesystem::directory_iterator(layout().inbox_dir())) {
    inbox.push_back(e.path());
  }
  ASSERT_EQ(inbox.size(), 1u);
  EXPECT_TRUE(std::regex_match(inbox[0].filename().string(), std::regex("[0-9a-f]{32}\\.inbox")));
  struct stat st {};
  ASSERT_EQ(::stat(inbox[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_NE(logs().find("FILE QUEUED: 'q.bin' (1234 bytes) → " + inbox[0].filename().string()),
            std::string::npos);
  state_->session_key().clear();
  const auto dest = transfer_name();
  EXPECT_EQ(pull_route("q.bin", dest).status, 200);
  EXPECT_EQ(read_bytes(dest), data);
}

// Without the key every road that seals or opens answers 423 Locked, naming
// the command that unlocks; the transfer file of a refused queue stays with
// its writer, and a file still queued reads as before.
TEST_F(TransferRoutes, WithoutTheKeyTheRoutesAnswerLocked) {
  ASSERT_EQ(push_route(transfer_file(text_bytes(100)), "stored").status, 200);
  ASSERT_EQ(queue_route(transfer_file(text_bytes(50)), "waiting").status, 200);
  state_->session_key().clear();
  const auto refused = transfer_file(text_bytes(10));
  const api::Response answers[] = {
      push_route(transfer_file(text_bytes(10)), "new"),
      pull_route("stored", transfer_name()),
      queue_route(refused, "new"),
  };
  for (const auto& r : answers) {
    EXPECT_EQ(r.status, 423) << r.body;
    EXPECT_NE(r.body.find("run 'morvane mount'"), std::string::npos) << r.body;
  }
  const auto patched = patch_route(transfer_file(text_bytes(100)), "stored", 0);
  EXPECT_EQ(patched.status, 423);
  EXPECT_EQ(patched.body, "No session key set");
  EXPECT_TRUE(std::filesystem::exists(refused));
  const auto dest = transfer_name();
  EXPECT_EQ(pull_route("waiting", dest).status, 200);
  EXPECT_EQ(read_bytes(dest), text_bytes(50));
}

// A file that cannot be rebuilt is answered 503 naming the file and each
// shard it lacks; a row marked lost is never asked for as an address.
TEST_F(TransferRoutes, AFileThatCannotBeRebuiltNamesItsMissingShards) {
  ASSERT_EQ(push_route(transfer_file(text_bytes(3000)), "gone.bin").status, 200);
  const auto rec = record("gone.bin");
  ASSERT_EQ(rec.chunks.size(), 1u);
  const std::string chunk = rec.chunks[0].chunk_id;
  // Two of its three shards lost with their holder, the third still here.
  for (const char* i : {"_1", "_2"}) {
    run(state_->databases().with_manifest([id = chunk + i](core::Manifest& m) {
      m.set_shard_peer(id, core::kHolderLost);
      return 0;
    }));
    std::filesystem::remove(layout().shard_path(chunk + i));
  }
  drop_cache();
  const auto r = pull_route("gone.bin", transfer_name());
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "Cannot rebuild 'gone.bin': Reconstruction failed for chunk " + chunk +
                        ": Not enough shards to reconstruct (need 2, got 1) — missing shards: " + chunk +
                        "_1 (its holder is lost), " + chunk + "_2 (its holder is lost)");
  EXPECT_EQ(logs().find("from lost"), std::string::npos) << logs();
}

// A queued version replaced or removed before its upload takes its staging
// file with it: queued again, pushed over, or removed.
TEST_F(TransferRoutes, AReplacedQueuedVersionLeavesNoStagingFile) {
  auto staged = [&] {
    std::set<std::string> out;
    for (auto& e : std::filesystem::directory_iterator(layout().inbox_dir())) out.insert(e.path().string());
    return out;
  };
  auto queued = [&](const std::string& vpath) {
    auto job = [vpath](core::Manifest& m) { return m.queued_inbox(vpath); };
    return run(state_->databases().with_manifest(std::move(job)));
  };
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(queue_route(transfer_file(text_bytes(100 + i)), "a").status, 200);
  }
  EXPECT_EQ(staged(), std::set<std::string>{*queued("a")});
  EXPECT_EQ(pull("a"), text_bytes(102));

  ASSERT_EQ(queue_route(transfer_file(text_bytes(10)), "b").status, 200);
  ASSERT_EQ(push_route(transfer_file(text_bytes(20)), "b").status, 200);
  EXPECT_FALSE(queued("b"));
  EXPECT_EQ(pull("b"), text_bytes(20));

  ASSERT_EQ(queue_route(transfer_file(text_bytes(30)), "c").status, 200);
  EXPECT_EQ(answer(handle_delete_file(deps_, "c")).status, 200);
  EXPECT_EQ(staged(), std::set<std::string>{*queued("a")});
}

// A node whose env can fail a chosen sync.
struct FaultEnvHolder {
  core::env::FaultInjectionEnv fault_env{morvane::testing::real_env()};
};
class QueueOnAFaultEnv : private FaultEnvHolder, public pipeline::testing::PipelineNode {
 protected:
  QueueOnAFaultEnv() : PipelineNode(64 * 1024, 2, 1, fault_env) {}
  using FaultEnvHolder::fault_env;
  int status_of(const std::string& local, const std::string& vpath) {
    try {
      return run(handle_queue_file(deps_, PushRequest{local, vpath})).status;
    } catch (const api::ApiFailure& f) {
      return api::Response::failure(f).status;
    }
  }
  size_t inbox_files() const {
    size_t n = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(layout().inbox_dir())) ++n;
    return n;
  }
  const routes::Deps deps_ = routes_deps(state_);
};

// The queued file is synced, and the inbox with it, before the row that
// names it; a sync that fails refuses the queue and leaves neither a row nor
// a file in the inbox.
TEST_F(QueueOnAFaultEnv, TheInboxFileIsSyncedBeforeItsRow) {
  using Op = core::env::FaultInjectionEnv::Op;
  const int syncs = fault_env.calls(Op::Sync), dir_syncs = fault_env.calls(Op::SyncDir);
  EXPECT_EQ(status_of(transfer_file(text_bytes(100)), "a"), 200);
  EXPECT_EQ(fault_env.calls(Op::Sync) - syncs, 1);
  EXPECT_GE(fault_env.calls(Op::SyncDir) - dir_syncs, 1);

  fault_env.fail_nth(Op::Sync, 1, EIO);
  EXPECT_EQ(status_of(transfer_file(text_bytes(100)), "b"), 500);
  EXPECT_EQ(inbox_files(), 1u);
  auto queued = [](core::Manifest& m) { return m.list_inbox_files().size(); };
  EXPECT_EQ(run(state_->databases().with_manifest(std::move(queued))), 1u);
}

TEST_F(TransferRoutes, PatchRemovesTheTransferFileWhateverTheOutcome) {
  push(text_bytes(100), "f");
  auto src = transfer_file(text_bytes(60));
  auto r = patch_route(src, "f", 0);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "ok");
  EXPECT_FALSE(std::filesystem::exists(src));
  EXPECT_EQ(pull("f"), text_bytes(60));
  EXPECT_NE(logs().find("PATCH CHUNK: 'f' chunk 0 updated"), std::string::npos);

  src = transfer_file(text_bytes(60));
  r = patch_route(src, "f", 1);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "patch_chunk: chunk index 1 out of range (file has 1)");
  EXPECT_FALSE(std::filesystem::exists(src));
  EXPECT_NE(logs().find("patch_chunk failed for 'f' chunk 1: patch_chunk: chunk index 1 out of range"),
            std::string::npos);
}

// A patch that names the version it was cut from applies only onto it,
// answers the version it made, and is refused with 409 (changing nothing)
// onto any other: another stored version, a file still queued, a missing one.
TEST_F(TransferRoutes, PatchOntoANamedVersion) {
  const std::string v0 = push(text_bytes(100), "f");
  auto r = patch_route(transfer_file(text_bytes(60)), "f", 0, v0);
  EXPECT_EQ(r.status, 200);
  const std::string v1 = core::blake3_hex(text_bytes(60));
  EXPECT_EQ(r.body, v1);
  r = patch_route(transfer_file(text_bytes(30)), "f", 0, v1);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, core::blake3_hex(text_bytes(30)));
  EXPECT_EQ(pull("f"), text_bytes(30));
  const auto stored = record("f");

  const auto queued = transfer_file(text_bytes(40));
  EXPECT_EQ(queue_route(queued, "q").status, 200);
  const std::pair<std::string, std::string> refused[] = {
      {"f", "patch_chunk: 'f' is not the version the patch was made for (" + v1 +
                "): the stored version is " + core::blake3_hex(text_bytes(30)) + "; nothing changed"},
      {"q", "patch_chunk: 'q' is not the version the patch was made for (" + v1 +
                "): it is still queued for upload; nothing changed"},
      {"gone", "patch_chunk: 'gone' is not the version the patch was made for (" + v1 +
                   "): no such file is stored; nothing changed"},
  };
  for (const auto& [vpath, text] : refused) {
    const auto src = transfer_file(text_bytes(60));
    r = patch_route(src, vpath, 0, v1);
    EXPECT_EQ(r.status, 409) << vpath;
    EXPECT_EQ(r.body, text);
    EXPECT_FALSE(std::filesystem::exists(src));
    // A version conflict is routine: logged, but not as a failure.
    EXPECT_NE(logs().find("INFO morvane_daemon::api: patch_chunk not applied to '" + vpath + "' chunk 0: " + text), std::string::npos)
        << logs();
    EXPECT_EQ(logs().find("patch_chunk failed for '" + vpath + "'"), std::string::npos);
  }
  EXPECT_EQ(record("f"), stored);
  EXPECT_EQ(pull("q"), text_bytes(40));
  EXPECT_EQ(logs().find("out of range"), std::string::npos);

  // A base that is no content hash is refused before the transfer file is touched.
  const auto src = transfer_file(text_bytes(60));
  for (const std::string& bad : {std::string(), std::string("abc"), std::string(64, 'A'), std::string(63, 'a') + "g"}) {
    r = patch_route(src, "f", 0, bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.body, "base_hash must be a file's content hash: 64 lowercase hexadecimal characters");
  }
  EXPECT_EQ(read_bytes(src), text_bytes(60));
  EXPECT_EQ(record("f"), stored);
}

// Links planted at transfer paths: nothing is read through them and nothing
// outside is written.
TEST_F(TransferRoutes, SymlinkedTransferPathsChangeNothingOutside) {
  morvane::testing::TempDir outside;
  const auto victim = outside.path() / "victim";
  std::ofstream(victim) << "precious";
  const auto link = transfer_name();
  std::filesystem::create_symlink(victim, link);
  transfer_files_.push_back(link);

  EXPECT_EQ(push_route(link, "a").status, 500);
  EXPECT_EQ(queue_route(link, "a").status, 500);
  EXPECT_EQ(patch_route(link, "a", 0).status, 500);
  push(text_bytes(10), "f");
  const auto r = pull_route("f", link);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "Opening " + link);
  EXPECT_EQ(read_bytes(victim.string()), Bytes({'p', 'r', 'e', 'c', 'i', 'o', 'u', 's'}));
  EXPECT_TRUE(std::filesystem::is_symlink(link));
}

}  // namespace
}  // namespace morvane::daemon
