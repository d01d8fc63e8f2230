// A node's API served for tests: a test node, the real router and HTTP
// server, and a simulated peer network with scripted peers, all on one
// io_context run by one background thread (the simulation is
// single-threaded). Tests talk to it through TestClient on loopback.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/db/manifest.h"
#include "core/db/quota_db.h"
#include "daemon/api/http_server.h"
#include "daemon/logging/log_capture.h"
#include "daemon/node/app_state.h"
#include "daemon/node/test_node.h"
#include "daemon/node/wiring.h"
#include "daemon/p2p/p2p_test_util.h"
#include "daemon/p2p/sim_network.h"
#include "daemon/routes/deps.h"
#include "daemon/routes/route_table.h"
#include "testing/http_test_client.h"
#include "testing/node_runtime.h"

namespace morvane::daemon::testing {

// A stored file of one chunk (2 data + 2 parity shards), shard i held by
// holders[i].
inline core::FileRecord file_record(const std::string& path, const std::string& chunk_id,
                                    const std::vector<std::string>& holders) {
  core::FileRecord rec;
  rec.virtual_path = path;
  rec.real_size = 5;
  rec.blake3_hash = std::string(64, '0');
  rec.upload_date = 1700000000;
  rec.chunks.push_back(core::ChunkRecord{chunk_id, 0, 5, false, std::string(24, '0'), 21, 2, 2});
  for (size_t i = 0; i < holders.size(); ++i) {
    rec.shards.push_back(core::ShardRecord{chunk_id + "_" + std::to_string(i), chunk_id,
                                           static_cast<uint8_t>(i), holders[i], std::nullopt});
  }
  return rec;
}

class ServedNode {
 public:
  static constexpr const char* kOwnIp = "192.0.2.10";

  ServedNode() : sim_(io_.get_executor(), real_clock()), node_(start_node()), deps_(node_->routes_deps()) {}
  ~ServedNode() {
    if (server_) {
      server_->shutdown();
      io_.stop();  // scripted peers and detached tasks would keep it running
      thread_.join();
    }
  }

  static std::string token() { return std::string(64, 'f'); }
  static std::string manifest_key() { return std::string(64, 'a'); }

  // A scripted peer listening at "ip:7474" of the simulation; call before serve().
  std::shared_ptr<p2p::testing::FakePeer> peer(const std::string& ip,
                                               p2p::testing::FakePeer::Script script) {
    return p2p::testing::FakePeer::start(io_, *sim_.host(ip), ip + ":7474", std::move(script));
  }

  // A host of the simulation with nothing listening: connects are refused.
  void known_host(const std::string& ip) { sim_.host(ip); }

  // Starts the API server and the loop thread.
  void serve() {
    server_ = std::make_unique<api::HttpServer>(io_.get_executor(), build_router(deps_));
    server_->bind("127.0.0.1:0");
    asio::co_spawn(io_, server_->serve(), asio::detached);
    io_.restart();  // starting a peer ran the loop to a stop
    thread_ = std::thread([this] { io_.run(); });
  }

  // One request with the node's token; `json` adds the JSON content type.
  morvane::testing::ClientResponse call(std::string_view method, const std::string& target,
                                        const std::string& body = {}, bool json = true) {
    morvane::testing::TestClient client(server_->port());
    std::vector<std::string> headers{"Authorization: Bearer " + token()};
    if (json) headers.push_back("Content-Type: application/json");
    client.send(morvane::testing::raw_request(method, target, headers, body));
    return client.read();
  }

  // Runs f on the loop thread and returns its result (for state the loop owns).
  template <class F>
  auto on_loop(F f) -> decltype(f()) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto result = task.get_future();
    asio::post(io_, [&task] { task(); });
    return result.get();
  }

  // Polls until `done` holds (checked on the loop thread) or 10 s pass.
  bool eventually(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
      if (on_loop(done)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // What was logged so far; read on the loop thread, which writes the
  // routes' lines.
  std::string logs() {
    return server_ ? on_loop([this] { return logs_.text(); }) : logs_.text();
  }
  bool logged(std::string_view text) { return logs().find(text) != std::string::npos; }
  // The same from code already on the loop thread (eventually's checks).
  std::string logs_text() const { return logs_.text(); }

  const core::env::NodeLayout& layout() const { return node_->layout(); }
  // The node's services as the routes see them.
  const routes::Deps& deps() const { return deps_; }
  core::Manifest& manifest() { return *node_->manifest(); }
  core::QuotaDb& quota() { return *node_->quota(); }

 private:
  std::unique_ptr<TestNode> start_node() {
    TestNodeOptions o;
    o.peer_id = "node-a-peer-id";
    o.api_token = token();
    o.manifest_key = manifest_key();
    o.services.timings = p2p::PeerTimings{};
    auto node = std::make_unique<TestNode>(io_.get_executor(), morvane::testing::real_env(), sim_.host(kOwnIp),
                                           morvane::testing::test_node_runtime(), std::move(o));
    node->quota()->set_contributed_bytes(1 << 30);
    return node;
  }

  LogCapture logs_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_{io_.get_executor()};
  p2p::SimNetwork sim_;
  std::unique_ptr<TestNode> node_;
  routes::Deps deps_;
  std::unique_ptr<api::HttpServer> server_;
  std::thread thread_;
};

}  // namespace morvane::daemon::testing
