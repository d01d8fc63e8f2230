// A node of several thousand files (more than a single snapshot message
// could carry) is lost and recovered from its peers: the snapshot comes back
// from a peer and every file reads back from the peers' shards.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>
#include <future>

#include "core/crypto/crypto.h"
#include "core/db/manifest_snapshot.h"
#include "core/erasure/erasure.h"
#include "daemon/maintenance/replication.h"
#include "daemon/maintenance/sim_nodes_test_util.h"
#include "daemon/pipeline/pipeline.h"

namespace morvane::daemon::maintenance {
namespace {

constexpr int kFiles = 5000;

class RecoveryAtScale : public testing::SimNodesTest {
 protected:
  RecoveryAtScale()
      : owner(add_bulk_node("192.0.2.1", std::string(64, 'a'))),
        first(add_bulk_node("192.0.2.2", std::string(64, 'b'))),
        second(add_bulk_node("192.0.2.3", std::string(64, 'c'))) {
    for (auto* peer : {&first, &second}) {
      lists(*peer, owner);
      lists(owner, *peer);
    }
    session_key.fill(0x42);
  }

  // Bounds for a sanitized build on a loaded machine.
  testing::SimNode& add_bulk_node(const std::string& ip, const std::string& id) {
    timings_.reply_base = std::chrono::seconds(30);
    timings_.per_mib = std::chrono::seconds(5);
    return add_node(ip, id);
  }

  // The rows of many files in one transaction (the test is about the
  // recovery, not about recording files one by one).
  void record_all(const std::vector<core::FileRecord>& files) {
    auto& c = owner.manifest->connection();
    c.exec("BEGIN IMMEDIATE;");
    for (const auto& f : files) {
      c.execute("INSERT INTO files (virtual_path, real_size, blake3_hash, upload_date) VALUES (?1, ?2, ?3, ?4)",
                {f.virtual_path, static_cast<int64_t>(f.real_size), f.blake3_hash, f.upload_date});
      const int64_t file_id = c.last_insert_rowid();
      for (const auto& ch : f.chunks) {
        c.execute(
            "INSERT INTO chunks (chunk_id, file_id, chunk_offset, original_size, is_compressed, nonce_hex, "
            "ciphertext_size, data_shards, parity_shards) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
            {ch.chunk_id, file_id, static_cast<int64_t>(ch.chunk_offset), static_cast<int64_t>(ch.original_size),
             int64_t{ch.is_compressed ? 1 : 0}, ch.nonce_hex, static_cast<int64_t>(ch.ciphertext_size),
             int64_t{ch.data_shards}, int64_t{ch.parity_shards}});
      }
      for (const auto& s : f.shards) {
        c.execute("INSERT INTO shards (fragment_id, chunk_id, shard_index, peer_id) VALUES (?1, ?2, ?3, ?4)",
                  {s.fragment_id, s.chunk_id, int64_t{s.shard_index}, s.peer_id});
      }
    }
    c.exec("COMMIT;");
  }

  // A small file of one chunk, one data and one parity shard, one on each
  // peer; written without a sync per file (the test is about the manifest).
  core::FileRecord stored_file(int i) {
    const std::string text = "file number " + std::to_string(i) + " of the recovery test\n";
    const core::Bytes plain(text.begin(), text.end());
    const auto sealed = core::encrypt_data(plain, session_key);
    const std::string chunk_id = core::blake3_hex(sealed.data);
    const auto shards = core::erasure_encode(sealed.data, 1, 1);
    core::FileRecord f{"/set/f" + std::to_string(i), plain.size(), core::blake3_hex(plain), 1700000000,
                       std::nullopt, {}, {}};
    f.chunks.push_back(
        {chunk_id, 0, plain.size(), false, core::to_hex(sealed.nonce), sealed.data.size(), 1, 1});
    testing::SimNode* holders[] = {&first, &second};
    for (size_t s = 0; s < shards.size(); ++s) {
      const std::string id = chunk_id + "_" + std::to_string(s);
      holders[s]->store().store_shard(id, shards[s], core::env::Durability::Deferred);
      f.shards.push_back({id, chunk_id, static_cast<uint8_t>(s), holders[s]->addr, std::nullopt});
    }
    return f;
  }

  testing::SimNode& owner;
  testing::SimNode& first;
  testing::SimNode& second;
  core::Key session_key{};
};

TEST_F(RecoveryAtScale, ANodeOfThousandsOfFilesComesBackFromItsPeers) {
  std::vector<core::FileRecord> files;
  for (int i = 0; i < kFiles; ++i) files.push_back(stored_file(i));
  record_all(files);
  owner.state->session_key().set(session_key);
  run(replicate_manifest(maintenance_deps(owner.state)));
  ASSERT_TRUE(logs_.has("[manifest] snapshot pushed to " + first.addr)) << logs_.text();
  ASSERT_TRUE(logs_.has("[manifest] snapshot pushed to " + second.addr));

  // The machine is lost with its manifest; the recovery fetches the
  // snapshot back from one peer and puts it in place.
  const core::Bytes snapshot = first.store().load_manifest_snapshot(owner.peer_id);
  recover_manifest(owner, snapshot, session_key);
  ASSERT_EQ(owner.manifest->list_file_paths().size(), static_cast<size_t>(kFiles));

  // Every file reads back from the peers, several at a time.
  const auto dest_dir = owner.node->dir() / "pulled";
  std::filesystem::create_directories(dest_dir);
  auto& pipe = owner.state->pipeline.get();
  size_t good = 0;
  auto pull_range = [&](size_t from, size_t step) -> awaitable<void> {
    for (size_t i = from; i < files.size(); i += step) {
      const auto dest = (dest_dir / std::to_string(from)).string();
      auto pulling = pipeline::pull_file(pipe, files[i].virtual_path, dest);
      const std::string hash = co_await std::move(pulling);
      if (hash == files[i].blake3_hash) ++good;
    }
  };
  run([&]() -> awaitable<void> {
    constexpr size_t kLanes = 8;
    auto ex = co_await asio::this_coro::executor;
    std::vector<std::future<void>> lanes;
    for (size_t l = 0; l < kLanes; ++l) lanes.push_back(asio::co_spawn(ex, pull_range(l, kLanes), asio::use_future));
    for (auto& lane : lanes) {
      while (lane.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        asio::steady_timer t(ex, std::chrono::milliseconds(5));
        co_await t.async_wait(asio::use_awaitable);
      }
      lane.get();
    }
  }());
  EXPECT_EQ(good, files.size());
}

}  // namespace
}  // namespace morvane::daemon::maintenance
