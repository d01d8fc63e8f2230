// What two nodes of a pair report of each other and of themselves, after
// the owner pushed a file to its one holder: whole services in one process
// on simulated time, asked through the routes the client reads.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "daemon/node/test_node.h"
#include "daemon/p2p/sim_network.h"
#include "daemon/p2p/store_space.h"
#include "daemon/routes/peer_routes.h"
#include "daemon/routes/quota_routes.h"
#include "daemon/routes/status_routes.h"
#include "testing/random_data.h"
#include "testing/sim_time.h"

namespace morvane::daemon::testing {
namespace {

namespace fs = std::filesystem;
using morvane::testing::SimTime;

// The bytes of the shard files a node keeps that are not its own.
uint64_t hosted_on_disk(const TestNode& node) {
  const auto own = node.manifest()->list_local_fragment_ids();
  uint64_t total = 0;
  for (const auto& [name, size] : node.store().list_stored_files(node.layout().chunks_dir())) {
    if (p2p::is_shard_file_name(name) && std::find(own.begin(), own.end(), name) == own.end()) total += size;
  }
  return total;
}

TEST(NodeFigures, APairAgreesOnWhatEachHoldsForTheOther) {
  asio::io_context io;
  SimTime time;  // destroyed before the io_context, as it asks
  p2p::SimNetwork net(io.get_executor(), time, p2p::SimNetwork::Options{});
  const NodeRuntime runtime{time, io.get_executor(), io.get_executor()};
  const std::vector<std::string> ips = {"192.0.2.10", "192.0.2.11"};
  auto nodes = owner_and_holders(io.get_executor(), net, runtime, ips);
  TestNode& owner = *nodes[0];
  TestNode& holder = *nodes[1];
  auto step = [&](awaitable<void> body) {
    bool done = false;
    asio::co_spawn(io, std::move(body), [&](std::exception_ptr e) {
      if (e) ADD_FAILURE() << "step failed";
      done = true;
    });
    ASSERT_TRUE(morvane::testing::run_simulation(io, time, [&] { return done; }));
  };
  auto ask = [&](awaitable<api::Response> route) {
    api::Response r;
    step([&]() -> awaitable<void> { r = co_await std::move(route); }());
    EXPECT_EQ(r.status, 200) << r.body;
    return nlohmann::json::parse(r.body);
  };
  for (size_t i = 0; i < ips.size(); ++i) step(nodes[i]->listen(ips[i] + ":7474"));

  const fs::path source = owner.dir() / "source.bin";
  morvane::testing::write_text(source, morvane::testing::random_text(200000, 3));
  step([&]() -> awaitable<void> {
    co_await pipeline::push_file(owner.pipeline(), source.string(), "/f.bin");
  }());

  // The holder: what it hosts is its used space, in status and quota alike,
  // and it is what lies on its disk; it has nothing of its own.
  const uint64_t hosted = hosted_on_disk(holder);
  ASSERT_GT(hosted, 0u);
  const auto holder_quota = ask(handle_quota(holder.routes_deps()));
  const auto holder_status = ask(handle_status(holder.routes_deps()));
  EXPECT_EQ(holder_quota["used_bytes"], hosted);
  EXPECT_EQ(holder_status["quota_used"], hosted);
  EXPECT_EQ(holder_quota["own_bytes"], 0);
  // The owner hosts nothing; its own shards here are their own figure.
  const auto owner_quota = ask(handle_quota(owner.routes_deps()));
  const auto owner_status = ask(handle_status(owner.routes_deps()));
  EXPECT_EQ(owner_quota["used_bytes"], 0);
  EXPECT_GT(owner_quota["own_bytes"], 0);
  EXPECT_EQ(owner_status["quota_own"], owner_quota["own_bytes"]);

  // Each end counts the other once, and the shards the owner placed there
  // are the shards the holder keeps for it.
  const auto owner_peers = ask(handle_list_peers(owner.state()->databases()));
  const auto holder_peers = ask(handle_list_peers(holder.state()->databases()));
  ASSERT_EQ(owner_peers.size(), 1u);
  ASSERT_EQ(holder_peers.size(), 1u);
  EXPECT_EQ(owner_status["peers_count"], 1);
  EXPECT_EQ(holder_status["peers_count"], 1);
  EXPECT_GT(owner_peers[0]["shard_count"], 0);
  EXPECT_EQ(owner_peers[0]["shard_count"], holder_peers[0]["hosted_shard_count"]);
  nodes.clear();
}

}  // namespace
}  // namespace morvane::daemon::testing
