// How long a node restored onto a new machine takes to have every chunk's
// shards again: a timing run by hand, not a CI test (it is disabled; run it
// with --gtest_also_run_disabled_tests, MORVANE_PLACE_FILES sets the size,
// 20,000 by default). Every file is one chunk of one data and one parity
// shard, one on a peer that serves it as a daemon does and one recorded on
// this machine but gone from its disk, and no cached chunk is left.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "core/crypto/crypto.h"
#include "core/erasure/erasure.h"
#include "daemon/maintenance/sim_nodes_test_util.h"
#include "daemon/maintenance/sync_pass.h"

namespace morvane::daemon::maintenance {
namespace {

class PlacementScale : public testing::SimNodesTest {
 protected:
  PlacementScale() {
    timings_.reply_base = std::chrono::seconds(30);
    timings_.per_mib = std::chrono::seconds(5);
    owner = &add_node("192.0.2.1", std::string(64, 'a'));
    peer = &add_node("192.0.2.2", std::string(64, 'b'));
    lists(*peer, *owner);
    lists(*owner, *peer);
  }

  void place_files(int count) {
    auto& m = owner->manifest->connection();
    std::vector<std::pair<std::string, std::string>> hosted;
    m.exec("BEGIN IMMEDIATE;");
    for (int i = 0; i < count; ++i) {
      const std::string text = "file number " + std::to_string(i) + " of the restored node\n";
      const core::Bytes plain(text.begin(), text.end());
      const auto sealed = core::encrypt_data(plain, core::Key{});
      const std::string chunk_id = core::blake3_hex(sealed.data);
      m.execute("INSERT INTO files (virtual_path, real_size, blake3_hash, upload_date) VALUES (?1, ?2, ?3, ?4)",
                {"/set/d" + std::to_string(i % 100) + "/f" + std::to_string(i), static_cast<int64_t>(plain.size()),
                 core::blake3_hex(plain), int64_t{1700000000}});
      const int64_t file_id = m.last_insert_rowid();
      m.execute(
          "INSERT INTO chunks (chunk_id, file_id, chunk_offset, original_size, is_compressed, nonce_hex, "
          "ciphertext_size, data_shards, parity_shards) VALUES (?1, ?2, 0, ?3, 0, ?4, ?5, 1, 1)",
          {chunk_id, file_id, static_cast<int64_t>(plain.size()), core::to_hex(sealed.nonce),
           static_cast<int64_t>(sealed.data.size())});
      const auto shards = core::erasure_encode(sealed.data, 1, 1);
      const std::string on_peer = chunk_id + "_0";
      peer->store().store_shard(on_peer, shards[0], core::env::Durability::Deferred);
      hosted.emplace_back(on_peer, owner->peer_id);
      m.execute("INSERT INTO shards (fragment_id, chunk_id, shard_index, peer_id) VALUES (?1, ?2, 0, ?3)",
                {on_peer, chunk_id, peer->addr});
      // Recorded here, gone with the old machine's disk.
      m.execute("INSERT INTO shards (fragment_id, chunk_id, shard_index, peer_id) VALUES (?1, ?2, 1, 'local')",
                {chunk_id + "_1", chunk_id});
    }
    m.exec("COMMIT;");
    peer->quota->record_hosted_shards(hosted);
  }

  testing::SimNode* owner = nullptr;
  testing::SimNode* peer = nullptr;
};

TEST_F(PlacementScale, DISABLED_ShardsOfARestoredNodeComeBack) {
  const char* size = std::getenv("MORVANE_PLACE_FILES");
  const int files = size ? std::atoi(size) : 20000;
  place_files(files);
  // As at 100,000 files: the check's rotation reaches a small share a pass.
  owner->state->maintenance_state().set_check_budget(static_cast<size_t>(std::max(1, files / 50)));
  auto deps = maintenance_deps(owner->state);
  const auto start = std::chrono::steady_clock::now();
  int passes = 0;
  uint64_t left = 1;
  while (left > 0 && passes < 50) {
    run(run_sync_pass(deps));
    ++passes;
    left = owner->manifest->count_placement_due();
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("pass %d: %.1f s, %llu chunk(s) still noted\n", passes, took, static_cast<unsigned long long>(left));
  }
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const uint64_t lost = owner->manifest->count_shards_on_peer("lost");
  std::printf("%d files: every shard placed again after %d pass(es), %.1f s (%.0f chunks/s); %llu row(s) lost\n",
              files, passes, took, files / took, static_cast<unsigned long long>(lost));
  const std::string text = logs_.text();
  for (size_t at = 0, end; at < text.size(); at = end + 1) {
    end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    if (line.find("Sync: placed") != std::string::npos || line.find("Sync: checked") != std::string::npos ||
        line.find("not on its disk") != std::string::npos || line.find("pass complete") != std::string::npos) {
      std::printf("%s\n", line.c_str());
    }
  }
  EXPECT_EQ(left, 0u);
  EXPECT_EQ(lost, 0u);
}

}  // namespace
}  // namespace morvane::daemon::maintenance
