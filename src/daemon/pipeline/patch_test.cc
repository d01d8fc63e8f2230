#include <gtest/gtest.h>

#include "core/crypto/crypto.h"
#include "daemon/maintenance/store_sweep.h"
#include "daemon/node/wiring.h"
#include "daemon/pipeline/pipeline.h"
#include "daemon/pipeline/pipeline_test_util.h"

namespace morvane::daemon::pipeline {
namespace {

using core::Bytes;
using morvane::testing::random_bytes;
using testing::error_text;
using testing::text_bytes;

constexpr size_t kSlice = kPatchSliceBytes;

// Files cut in the callers' 4 MiB slices.
class Patch : public testing::PipelineNode {
 protected:
  Patch() : PipelineNode(kSlice, 2, 1) {}
  void patch(const Bytes& bytes, const std::string& vpath, uint64_t index) {
    run(patch_chunk(state_->pipeline.get(), bytes, vpath, index));
  }
};

// The new content reads back, the size and hash follow it, the other chunks
// keep their rows, and the replaced chunk's shards are gone (locally and at
// a peer).
TEST_F(Patch, ReplacesOneChunkAndKeepsTheFileReadable) {
  auto& peer = add_peer("192.0.2.1");
  Bytes data = text_bytes(2 * kSlice + 1000);
  push(data, "f");
  const auto before = record("f");
  ASSERT_EQ(before.chunks.size(), 3u);
  ASSERT_TRUE(before.chunks[1].is_compressed);

  const Bytes middle = random_bytes(kSlice, 4);
  patch(middle, "f", 1);
  // The holders are asked once the peer holds a manifest without the old
  // chunk.
  peers_hold_manifest();
  run(maintenance::reclaim_at_peers(maintenance::reclaim_deps(maintenance_deps(state_))));
  std::copy(middle.begin(), middle.end(), data.begin() + kSlice);
  const auto after = record("f");
  EXPECT_EQ(after.real_size, data.size());
  EXPECT_EQ(after.blake3_hash, core::blake3_hex(data));
  EXPECT_EQ(after.upload_date, before.upload_date);
  EXPECT_EQ(after.chunks[0], before.chunks[0]);
  EXPECT_EQ(after.chunks[2], before.chunks[2]);
  EXPECT_FALSE(after.chunks[1].is_compressed);
  EXPECT_EQ(after.chunks[1].chunk_offset, kSlice);
  EXPECT_EQ(after.chunks[1].original_size, kSlice);
  auto rows_of = [](const core::FileRecord& r, const std::string& chunk_id) {
    std::vector<core::ShardRecord> out;
    for (const auto& s : r.shards) {
      if (s.chunk_id == chunk_id) out.push_back(s);
    }
    return out;
  };
  ASSERT_EQ(after.shards.size(), 9u);
  EXPECT_EQ(rows_of(after, before.chunks[0].chunk_id), rows_of(before, before.chunks[0].chunk_id));
  EXPECT_EQ(rows_of(after, before.chunks[2].chunk_id), rows_of(before, before.chunks[2].chunk_id));
  EXPECT_EQ(rows_of(after, after.chunks[1].chunk_id).size(), 3u);
  // The one peer takes m = 1 new shard, as an upload's chunk; the rest stay here.
  size_t at_peer = 0;
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_FALSE(peer.shards.count(before.chunks[1].chunk_id + "_" + std::to_string(i)));
    at_peer += peer.shards.count(after.chunks[1].chunk_id + "_" + std::to_string(i));
  }
  EXPECT_EQ(at_peer, 1u);
  EXPECT_EQ(pull("f"), data);
  drop_cache();
  EXPECT_EQ(pull("f"), data);

  // A shorter last slice shortens the file.
  const Bytes tail = text_bytes(10);
  patch(tail, "f", 2);
  data.resize(2 * kSlice);
  data.insert(data.end(), tail.begin(), tail.end());
  EXPECT_EQ(record("f").real_size, data.size());
  EXPECT_EQ(pull("f"), data);
}

TEST_F(Patch, WithoutPeersOldLocalShardsAreDeleted) {
  push(text_bytes(100), "f");
  const auto old_id = record("f").chunks[0].chunk_id;
  patch(text_bytes(50), "f", 0);
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(std::filesystem::exists(
        layout().shard_path(old_id + "_" + std::to_string(i))));
  }
  EXPECT_EQ(pull("f"), text_bytes(50));
}

// Refusals come in this order and change nothing.
TEST_F(Patch, RefusalsLeaveTheFileAsItWas) {
  push(text_bytes(kSlice + 10), "f");
  const auto rec = record("f");
  EXPECT_EQ(error_text([&] { patch(text_bytes(5), "g", 0); }), "patch_chunk: file not found: g");
  EXPECT_EQ(error_text([&] { patch(text_bytes(5), "f", 2); }),
            "patch_chunk: chunk index 2 out of range (file has 2)");
  // Slice 0 is not the last, so it must be a whole 4 MiB.
  EXPECT_THROW(patch(text_bytes(kSlice - 1), "f", 0), PatchSliceError);
  EXPECT_THROW(patch(text_bytes(kSlice + 1), "f", 1), PatchSliceError);
  state_->session_key().clear();
  EXPECT_EQ(error_text([&] { patch(text_bytes(5), "f", 1); }), "No session key set");
  EXPECT_EQ(record("f"), rec);
}

// A record written while a patch is on its way (between its read of the
// record and its write) stands: the patch is refused, never mixed into the
// newer entry nor written back under a path that was renamed or removed, and
// what the patch kept here is dropped again.
TEST_F(Patch, ARecordWrittenDuringThePatchStands) {
  auto& peer = add_peer("192.0.2.1");
  struct Case {
    std::string name;
    std::function<void(core::Manifest&, const std::string& dir)> change;
    std::vector<std::string> left;  // the file paths under the case's folder afterwards
  };
  const Case cases[] = {
      {"file renamed", [](core::Manifest& m, const std::string& d) { m.rename_file(d + "/f", d + "/g"); },
       {"/g"}},
      {"folder renamed",
       [](core::Manifest& m, const std::string& d) {
         m.create_dir_entry(d);
         m.rename_file(d, d + "x");
       },
       {"x/f"}},
      {"removed", [](core::Manifest& m, const std::string& d) { m.delete_file(d + "/f"); }, {}},
      {"queued again",
       [](core::Manifest& m, const std::string& d) { m.queue_inbox_file(d + "/f", 7, "/nowhere.inbox"); },
       {"/f"}},
      {"patched or pushed",
       [](core::Manifest& m, const std::string& d) {
         auto rec = m.get_file(d + "/f");
         rec.blake3_hash = std::string(64, '0');
         m.insert_file(rec);
       },
       {"/f"}},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const std::string dir = "c" + std::to_string(i);
    push(text_bytes(100), dir + "/f");
    const auto kept_here = stored_files().size();
    bool changed = false;
    peer.on_store = [&](const std::string&) {
      if (std::exchange(changed, true)) return;
      // Another connection, as a route's write would be.
      auto m = core::open_manifest(layout().manifest_db_path(), std::string_view(std::string(64, 'a')));
      c.change(m, dir);
    };
    const Bytes bytes = random_bytes(50, 9);
    EXPECT_THROW(patch(bytes, dir + "/f", 0), PatchConflict) << c.name;
    ASSERT_TRUE(changed) << c.name;
    peer.on_store = nullptr;
    std::vector<std::string> left;
    auto paths = [](core::Manifest& m) { return m.list_file_paths(); };
    for (const auto& p : run(state_->databases().with_manifest(std::move(paths)))) {
      if (p.starts_with(dir)) left.push_back(p.substr(dir.size()));
    }
    EXPECT_EQ(left, c.left) << c.name;
    EXPECT_EQ(stored_files().size(), kept_here) << c.name;
  }
  // Undisturbed, the same patch takes.
  push(text_bytes(100), "g");
  patch(random_bytes(50, 9), "g", 0);
  EXPECT_EQ(pull("g"), random_bytes(50, 9));
}

// With the version it was cut from, a patch applies only onto that version,
// and answers the version it made, onto which the next slice chains.
TEST_F(Patch, OntoAKnownVersionOnly) {
  Bytes data = text_bytes(kSlice + 100);
  const std::string v0 = push(data, "f");
  const Bytes head = random_bytes(kSlice, 5), tail = random_bytes(70, 6);
  const std::string v1 = run(patch_chunk(state_->pipeline.get(), head, "f", 0, v0));
  std::copy(head.begin(), head.end(), data.begin());
  EXPECT_EQ(v1, core::blake3_hex(data));
  const std::string v2 = run(patch_chunk(state_->pipeline.get(), tail, "f", 1, v1));
  data.resize(kSlice);
  data.insert(data.end(), tail.begin(), tail.end());
  EXPECT_EQ(v2, core::blake3_hex(data));
  EXPECT_EQ(pull("f"), data);

  // Onto a version that is no longer stored: refused before anything is made.
  const auto now = record("f");
  const auto kept = stored_files();
  EXPECT_EQ(error_text([&] { run(patch_chunk(state_->pipeline.get(), tail, "f", 1, v0)); }),
            "patch_chunk: 'f' is not the version the patch was made for (" + v0 +
                "): the stored version is " + v2 + "; nothing changed");
  EXPECT_THROW(run(patch_chunk(state_->pipeline.get(), tail, "g", 0, v0)), PatchConflict);
  EXPECT_EQ(record("f"), now);
  EXPECT_EQ(stored_files(), kept);
}

// A file cut with another chunk size than the callers' slices: a slice that
// is not exactly that chunk is refused.
class PatchOtherChunkSize : public testing::PipelineNode {
 protected:
  PatchOtherChunkSize() : PipelineNode(1 << 20, 2, 1) {}
};

TEST_F(PatchOtherChunkSize, SliceThatIsNotTheStoredChunkIsRefused) {
  push(text_bytes(3 << 20), "f");
  const auto rec = record("f");
  EXPECT_THROW(run(patch_chunk(state_->pipeline.get(), text_bytes(kSlice), "f", 0)), PatchSliceError);
  EXPECT_THROW(run(patch_chunk(state_->pipeline.get(), text_bytes(1 << 20), "f", 1)), PatchSliceError);
  EXPECT_EQ(record("f"), rec);
}

}  // namespace
}  // namespace morvane::daemon::pipeline
