// What one background pass costs on a node of many files when nothing
// changes: a timing run by hand, not a CI test (it is disabled; run it with
// --gtest_also_run_disabled_tests, MORVANE_IDLE_FILES sets the size, 20,000
// by default). Every file is one chunk of one data and one parity shard, one
// on each of two peers that serve them as daemons do.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/crypto/crypto.h"
#include "core/erasure/erasure.h"
#include "daemon/maintenance/peer_check.h"
#include "daemon/maintenance/prune.h"
#include "daemon/maintenance/rebalance.h"
#include "daemon/maintenance/replication.h"
#include "daemon/maintenance/sim_nodes_test_util.h"
#include "daemon/maintenance/sync_pass.h"
#include "daemon/pipeline/local_usage.h"

namespace morvane::daemon::maintenance {
namespace {

class IdlePass : public testing::SimNodesTest {
 protected:
  IdlePass() {
    timings_.reply_base = std::chrono::seconds(30);
    timings_.per_mib = std::chrono::seconds(5);
    owner = &add_node("192.0.2.1", std::string(64, 'a'));
    peers = {&add_node("192.0.2.2", std::string(64, 'b')), &add_node("192.0.2.3", std::string(64, 'c'))};
    for (auto* p : peers) {
      lists(*p, *owner);
      lists(*owner, *p);
    }
  }

  // `count` files recorded in one transaction, their shards on the peers and
  // their chunks in the owner's cache, without a sync per file.
  void place_files(int count) {
    auto& m = owner->manifest->connection();
    std::vector<std::vector<std::pair<std::string, std::string>>> hosted(peers.size());
    m.exec("BEGIN IMMEDIATE;");
    for (int i = 0; i < count; ++i) {
      const std::string text = "file number " + std::to_string(i) + " of the idle pass\n";
      const core::Bytes plain(text.begin(), text.end());
      const auto sealed = core::encrypt_data(plain, core::Key{});
      const std::string chunk_id = core::blake3_hex(sealed.data);
      owner->store().store_local_chunk(chunk_id, sealed.data, core::env::Durability::Deferred);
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
      for (size_t s = 0; s < shards.size(); ++s) {
        const std::string id = chunk_id + "_" + std::to_string(s);
        peers[s]->store().store_shard(id, shards[s], core::env::Durability::Deferred);
        hosted[s].emplace_back(id, owner->peer_id);
        m.execute("INSERT INTO shards (fragment_id, chunk_id, shard_index, peer_id) VALUES (?1, ?2, ?3, ?4)",
                  {id, chunk_id, static_cast<int64_t>(s), peers[s]->addr});
      }
    }
    m.exec("COMMIT;");
    for (size_t s = 0; s < peers.size(); ++s) peers[s]->quota->record_hosted_shards(hosted[s]);
  }

  // Gives detached tasks (a prune's requests) time to do their work.
  void let_tasks_run() {
    run([]() -> awaitable<void> {
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::seconds(2));
      co_await t.async_wait(asio::use_awaitable);
    }());
  }

  template <class F>
  double seconds(F&& f) {
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }

  testing::SimNode* owner = nullptr;
  std::vector<testing::SimNode*> peers;
};

TEST_F(IdlePass, DISABLED_OnePassWithNothingChanged) {
  const char* size = std::getenv("MORVANE_IDLE_FILES");
  const int files = size ? std::atoi(size) : 20000;
  const double placing = seconds([&] { place_files(files); });
  auto deps = maintenance_deps(owner->state);
  const double first = seconds([&] { run(run_sync_pass(deps)); });
  let_tasks_run();
  std::printf("%d files placed in %.1f s; first pass %.2f s\n", files, placing, first);
  for (int pass = 1; pass <= 3; ++pass) {
    const double check = seconds([&] { run(run_peer_check(deps)); });
    const double sync = seconds([&] { run(run_sync_pass(deps)); });
    const double replicate = seconds([&] { run(replicate_manifest(deps)); });
    std::printf("idle pass %d: peer check %.3f s, sync pass %.3f s, replication %.3f s\n", pass, check, sync,
                replicate);
  }
  // The stages alone, and the prune as every pass ran it before.
  const double rebalance = seconds([&] { run(rebalance_shards(deps)); });
  const double prune = seconds([&] { run(prune_all_peers(deps)); });
  PruneSchedule::Settings every_pass;
  every_pass.sweep_every = PruneSchedule::Duration::zero();
  owner->state->maintenance_state().prune_schedule().set_settings(every_pass);
  const double full_prune = seconds([&] { run(prune_all_peers(deps)); });
  let_tasks_run();
  std::printf("rebalance %.3f s; prune with nothing changed %.4f s; prune reading and encoding every list "
              "(before its sends) %.3f s\n",
              rebalance, prune, full_prune);
  const double usage = seconds([&] {
    run(pipeline::update_local_usage(owner->state->databases(), owner->store(), deps.runtime.blocking));
  });
  std::printf("local usage measure %.3f s\n", usage);
  // The last pass's lines, with their times.
  const std::string text = logs_.text();
  const auto last = text.rfind("Sync: starting");
  for (size_t at = last, end; at != std::string::npos && at < text.size(); at = end + 1) {
    end = text.find('\n', at);
    const std::string line = text.substr(at, end - at);
    if (line.find("Sync:") != std::string::npos || line.find("Rebalance") != std::string::npos ||
        line.find("Inbox") != std::string::npos || line.find("Prune") != std::string::npos) {
      std::printf("%s\n", line.c_str());
    }
    if (end == std::string::npos) break;
  }
  EXPECT_EQ(logs_.count(" 0 repaired"), logs_.count(" repaired")) << "an idle pass repairs nothing";
}

}  // namespace
}  // namespace morvane::daemon::maintenance
