// One node's whole service set for tests, built as the Node builds it: its
// state over fresh databases in a temporary node directory, a shutdown
// channel, and every subsystem's service installed through node/wiring, so
// a test node cannot drift from the daemon's. The test picks what the node
// runs over: its env (the real one, or one that injects faults or moves the
// wall clock by hand), its transport (the simulated network or TCP) and its
// runtime (the real clock or simulated time, and the executors).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/check.h"
#include "core/db/manifest.h"
#include "core/db/quota_db.h"
#include "core/env/env.h"
#include "core/store/shard_store.h"
#include "daemon/node/app_state.h"
#include "daemon/node/identity.h"
#include "daemon/node/wiring.h"
#include "daemon/p2p/listener.h"
#include "daemon/p2p/sim_network.h"
#include "daemon/p2p/transport.h"
#include "daemon/pipeline/pipeline.h"
#include "testing/real_env.h"
#include "testing/temp_root.h"

namespace morvane::daemon::testing {

// What tests vary of a node; the defaults suit a test that varies nothing.
struct TestNodeOptions {
  std::string peer_id = std::string(64, 'e');
  std::string api_token;
  std::string manifest_key = std::string(64, 'a');
  uint16_t p2p_port = 7474;
  Config config;
  // The live peer list at start.
  std::vector<std::string> live_peers;
  // The owner's session key, when the test has one set.
  std::optional<core::Key> session_key;
  // The daemon's peer bounds (a test shortens those it waits out) and a
  // small pool of chunk threads: a test node seals little.
  ServiceOptions services{{}, pipeline::PipelineOptions{2, 3, 64}};
  // Where the databases reach the operating system; none: the node's env. A
  // test that fails the store's writes keeps the databases clear of them.
  core::env::Env* database_env = nullptr;
};

class TestNode {
 public:
  TestNode(asio::any_io_executor ex, core::env::Env& env, std::shared_ptr<p2p::Transport> transport,
           NodeRuntime runtime, TestNodeOptions options = {}) {
    for (const auto& dir : layout().node_dirs()) env.create_dirs(dir);
    core::env::Env& db_env = options.database_env ? *options.database_env : env;
    manifest_ = std::make_shared<core::Manifest>(
        core::open_manifest(db_env, layout().manifest_db_path(), std::string_view(options.manifest_key)));
    quota_ = std::make_shared<core::QuotaDb>(core::open_quota_db(db_env, layout().quota_db_path()));
    const NodeId node_id = node_id_for(options.peer_id);
    NodeIdentity identity(options.peer_id, node_id, options.api_token, options.manifest_key);
    state_ = std::make_shared<AppState>(ex, std::move(identity), layout(), std::move(options.config),
                                        options.p2p_port, env, std::move(runtime));
    state_->peers().restore(std::move(options.live_peers), {});
    state_->databases().install_manifest(manifest_);
    state_->databases().install_quota(quota_);
    auto [shutdown_tx, shutdown_rx] = make_oneshot(ex);
    state_->shutdown().install(std::move(shutdown_tx));
    shutdown_rx_.emplace(std::move(shutdown_rx));
    install_services(*state_, std::move(transport), std::move(options.services));
    if (options.session_key) state_->session_key().set(*options.session_key);
    MORVANE_CHECK(state_->services_installed(), "a test node is missing a service");
  }
  TestNode(const TestNode&) = delete;
  TestNode& operator=(const TestNode&) = delete;

  const std::shared_ptr<AppState>& state() const { return state_; }
  const std::string& peer_id() const { return state_->peer_id(); }
  const core::env::NodeLayout& layout() const { return root_.layout(); }
  const std::filesystem::path& dir() const { return root_.dir(); }
  // The databases the state holds, for a test to set up and read directly.
  const std::shared_ptr<core::Manifest>& manifest() const { return manifest_; }
  const std::shared_ptr<core::QuotaDb>& quota() const { return quota_; }
  core::ShardStore store() const { return state_->shard_store(); }
  pipeline::Pipeline& pipeline() const { return state_->pipeline.get(); }
  // True once something asked the node to shut down.
  bool shutdown_fired() const { return shutdown_rx_->fired(); }

  // The services each subsystem is handed, as the Node hands them.
  pipeline::Deps pipeline_deps() const { return daemon::pipeline_deps(*state_); }
  maintenance::Deps maintenance_deps() const { return daemon::maintenance_deps(state_); }
  p2p::TaskDeps task_deps() const { return p2p_task_deps(state_); }
  discovery::Deps discovery_deps() const { return daemon::discovery_deps(state_); }
  p2p::ServeDepsPtr serve_deps() const { return daemon::serve_deps(state_); }
  routes::Deps routes_deps() const { return daemon::routes_deps(state_); }

  // Starts the peer listener on `addr` of the node's transport.
  awaitable<void> listen(const std::string& addr) const { return start_p2p_listener(addr, state_); }

 private:
  // Declared first: the databases and the state go before their directory.
  morvane::testing::TempRoot root_;
  std::shared_ptr<core::Manifest> manifest_;
  std::shared_ptr<core::QuotaDb> quota_;
  std::shared_ptr<AppState> state_;
  std::optional<OneShotReceiver> shutdown_rx_;
};

// An owner at the first address (it holds the session key) and holders at
// the others, in 64 KiB chunks of 2+1 shards: the owner lists the holders,
// each holder lists the owner, live and in its quota database.
inline std::vector<std::unique_ptr<TestNode>> owner_and_holders(asio::any_io_executor ex, p2p::SimNetwork& net,
                                                                const NodeRuntime& runtime,
                                                                const std::vector<std::string>& ips) {
  std::vector<std::unique_ptr<TestNode>> nodes;
  for (size_t i = 0; i < ips.size(); ++i) {
    TestNodeOptions o;
    o.peer_id = std::string(63, static_cast<char>('a' + i)) + "1";
    o.config.network.chunk_size_bytes = 65536;
    o.config.erasure.data_shards = 2;
    o.config.erasure.parity_shards = 1;
    if (i == 0) {
      for (size_t h = 1; h < ips.size(); ++h) o.live_peers.push_back(ips[h] + ":7474");
      core::Key key{};
      key.fill(7);
      o.session_key = key;
    } else {
      o.live_peers = {ips[0] + ":7474"};
    }
    nodes.push_back(std::make_unique<TestNode>(ex, morvane::testing::real_env(), net.host(ips[i]), runtime,
                                               std::move(o)));
  }
  for (size_t i = 1; i < ips.size(); ++i) {
    nodes[0]->quota()->upsert_peer(core::PeerRecord{nodes[i]->peer_id(), ips[i] + ":7474"});
    nodes[i]->quota()->upsert_peer(core::PeerRecord{nodes[0]->peer_id(), ips[0] + ":7474"});
  }
  return nodes;
}

}  // namespace morvane::daemon::testing
