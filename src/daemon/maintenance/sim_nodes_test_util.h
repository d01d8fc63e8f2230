// Test fixture of the maintenance tasks: test nodes with a peer listener
// each on one simulated network, sharing one wall clock that the test
// moves, all driven from the test's thread.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/db/manifest.h"
#include "core/db/manifest_snapshot.h"
#include "core/db/quota_db.h"
#include "core/erasure/erasure.h"
#include "core/crypto/crypto.h"
#include "daemon/logging/log_capture.h"
#include "daemon/maintenance/replication.h"
#include "daemon/node/app_state.h"
#include "daemon/node/test_node.h"
#include "daemon/node/wiring.h"
#include "daemon/p2p/p2p_test_util.h"
#include "daemon/p2p/sim_network.h"
#include "testing/real_env.h"
#include "testing/io_counting_env.h"
#include "testing/sim_clock.h"
#include "testing/node_runtime.h"

namespace morvane::daemon::testing {

using namespace std::chrono_literals;

struct SimNode {
  std::unique_ptr<TestNode> node;
  // The node's state and databases, held here for short test lines.
  std::shared_ptr<AppState> state;
  std::shared_ptr<core::Manifest> manifest;
  std::shared_ptr<core::QuotaDb> quota;
  std::string ip;
  std::string addr;  // ip:7474
  std::string peer_id;

  core::ShardStore store() const { return node->store(); }
};

class SimNodesTest : public ::testing::Test {
 protected:
  static inline const std::string kManifestKey = std::string(64, 'k');

  SimNodesTest() : sim_(io_.get_executor(), real_clock()) {
    timings_.connect = 200ms;
    timings_.handshake_reply = 500ms;
    timings_.reply_base = 1s;
    timings_.per_mib = 50ms;
    timings_.connection_idle = 5s;
  }

  // The node's machine is lost: its manifest comes back from `snapshot`
  // (sealed under `key`) as a recovery writes it while the daemon is down,
  // and the daemon opens it.
  // What the status says of the node's manifest copies: its live list
  // against the manifest as it is now.
  maintenance::ManifestReplicationState reach(SimNode& node) {
    const auto mark = run(node.state->databases().with_manifest(
        [](core::Manifest& m) { return maintenance::manifest_change_mark(m); }));
    return node.state->replication().state(node.state->peers().list(), mark);
  }

  void recover_manifest(SimNode& node, const core::Bytes& snapshot, const core::Key& key) {
    const auto plain = core::open_manifest_snapshot(snapshot, key);
    const auto path = node.node->layout().manifest_db_path();
    node.manifest->close();
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path.string() + suffix);
    morvane::testing::real_env().write_new_file(path, std::string(plain.begin(), plain.end()), 0600);
    node.manifest = std::make_shared<core::Manifest>(core::open_manifest(path, std::string_view(kManifestKey)));
    node.state->databases().install_manifest(node.manifest);
  }

  // A node at "ip:7474" with the peer id `peer_id` (hex).
  SimNode& add_node(const std::string& ip, const std::string& peer_id) {
    auto n = std::make_unique<SimNode>();
    n->ip = ip;
    n->addr = ip + ":7474";
    n->peer_id = peer_id;
    TestNodeOptions o;
    o.peer_id = peer_id;
    o.manifest_key = kManifestKey;
    o.services.timings = timings_;
    n->node = std::make_unique<TestNode>(io_.get_executor(), clock_, sim_.host(ip),
                                         morvane::testing::test_node_runtime(), std::move(o));
    n->state = n->node->state();
    n->manifest = n->node->manifest();
    n->quota = n->node->quota();
    run(n->node->listen(n->addr));
    nodes_.push_back(std::move(n));
    return *nodes_.back();
  }

  // `host` lists `owner` as a storage peer (live list and quota row), with
  // the threshold the owner announced.
  void lists(SimNode& host, const SimNode& owner, uint32_t threshold_days = 180) {
    host.state->peers().add(owner.addr, 64);
    host.quota->upsert_peer({owner.peer_id, owner.addr, 100.0, clock_.unix_now(), 0, 0, threshold_days});
  }

  template <class T>
  T run(awaitable<T> a) {
    return p2p::testing::run_io(io_, std::move(a));
  }

  // An owner's file of one chunk sealed under `key`: k data and m parity
  // shards, shard i stored at holders[i] ("local" keeps it in the owner's
  // store) and its ciphertext in the owner's chunk cache.
  core::FileRecord place_file(SimNode& owner, const std::string& path, const std::vector<SimNode*>& holders,
                              size_t k, size_t m, const core::Key& key = core::Key{}) {
    core::Bytes plain(6000);
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i * 7 + path.size());
    const auto sealed = core::encrypt_data(plain, key);
    const std::string chunk_id = core::blake3_hex(sealed.data);
    auto shards = core::erasure_encode(sealed.data, k, m);
    owner.store().store_local_chunk(chunk_id, sealed.data);
    core::FileRecord f{path, plain.size(), core::blake3_hex(plain), 1700000000, std::nullopt, {}, {}};
    f.chunks.push_back({chunk_id, 0, plain.size(), false, core::to_hex(sealed.nonce), sealed.data.size(),
                        static_cast<uint8_t>(k), static_cast<uint8_t>(m)});
    for (size_t i = 0; i < shards.size(); ++i) {
      const std::string id = chunk_id + "_" + std::to_string(i);
      SimNode* holder = holders[i % holders.size()];
      std::string held_at = "local";
      if (holder == &owner) {
        owner.store().store_shard(id, shards[i]);
      } else {
        holder->store().store_shard(id, shards[i], core::env::Durability::Synced, core::ShardOwner::Hosted);
        holder->quota->record_hosted_shard(id, owner.peer_id);
        held_at = holder->addr;
      }
      f.shards.push_back({id, chunk_id, static_cast<uint8_t>(i), held_at, std::nullopt});
    }
    owner.manifest->insert_file(f);
    return f;
  }

  LogCapture logs_;
  // Every node's files go through these: the bytes each writes, and the clock.
  morvane::testing::IoCountingEnv written_{morvane::testing::real_env()};
  morvane::testing::SimClockEnv clock_{written_};
  asio::io_context io_;
  p2p::SimNetwork sim_;
  p2p::PeerTimings timings_;
  std::vector<std::unique_ptr<SimNode>> nodes_;
};

}  // namespace morvane::daemon::testing
