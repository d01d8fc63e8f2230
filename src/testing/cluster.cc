/*
 * Builds a star network, with a veth link from each node's namespace to a bridge in the hub, and
 * runs one daemon per node on it. The constructor prepares daemons and links, and start_and_link
 * then starts the daemons and joins them as peers; session keys are posted separately through
 * unlock. Slow steps run in one thread per node, each joined before its results are read. Faults
 * are made from outside the daemon, by signals, by switching its bridge port or by deleting its
 * cached files.
 */
#include "testing/cluster.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "core/env/layout.h"

#include "testing/netns.h"

namespace morvane::testing {

namespace {

// The fixed name cannot clash between test runs, because each hub namespace has its own interfaces
// and carries the process id in its name.
constexpr const char* kBridge = "br0";
// A node's end of its link; the hub's end is "p{i}".
constexpr const char* kNodeDev = "eth0";

std::string hub_port(size_t i) { return "p" + std::to_string(i); }

}  // namespace

TestConfig Cluster::cluster_config() {
  TestConfig c;
  c.data_shards = 4;
  c.parity_shards = 2;
  c.connection_timeout_secs = 3;
  c.check_interval_secs = 5;
  return c;
}

Cluster::Cluster(const std::string& program, const std::string& prefix, size_t nodes,
                 const TestConfig& config) {
  const std::string tag = std::to_string(::getpid());
  hub_ = prefix + "-hub-" + tag;
  // Each step needs the one before, so the chain stops at the first failure.
  ok = add_netns(hub_) && run_quiet({"ip", "-n", hub_, "link", "add", kBridge, "type", "bridge"}) == 0 &&
       run_quiet({"ip", "-n", hub_, "link", "set", kBridge, "up"}) == 0;
  const std::string config_text = test_config_text(config);
  for (size_t i = 0; i < nodes; ++i) {
    names_.push_back(prefix + "-" + std::to_string(i) + "-" + tag);
    auto daemon = std::make_unique<DaemonProcess>(program);
    daemon->netns = names_.back();
    daemon->listen_host = ip(i);
    daemon->config_text = config_text;
    // Pushes, pulls and passes move several shards over the bridge.
    daemon->reply_bound = std::chrono::seconds(90);
    daemons_.push_back(std::move(daemon));
  }
  // Daemon objects exist even then, so size and node work on a cluster that could not be built.
  if (!ok) return;
  // The nodes' steps one thread each: every `ip` call takes a while.
  std::vector<char> built(nodes, 0);
  std::vector<std::thread> building;
  for (size_t i = 0; i < nodes; ++i) {
    building.emplace_back([this, i, &built] {
      const std::string& ns = names_[i];
      // The port must exist before it can join the bridge. The thread may hold a reference to the
      // name because names_ no longer grows.
      built[i] = add_netns(ns) && add_veth(ns, kNodeDev, hub_, hub_port(i)) &&
                 run_quiet({"ip", "-n", hub_, "link", "set", hub_port(i), "master", kBridge}) == 0 &&
                 add_address(ns, kNodeDev, ip(i));
    });
  }
  for (auto& t : building) t.join();
  ok = std::find(built.begin(), built.end(), 0) == built.end();
}

Cluster::~Cluster() {
  // Daemons go first, while their namespaces still exist. The deletions after it ignore failures,
  // so a half-built cluster is cleared too.
  daemons_.clear();
  std::vector<std::thread> removing;
  for (const auto& ns : names_) removing.emplace_back([&ns] { run_quiet({"ip", "netns", "del", ns}); });
  for (auto& t : removing) t.join();
  run_quiet({"ip", "netns", "del", hub_});
}

std::string Cluster::peer_addr(size_t i) const {
  return ip(i) + ":" + std::to_string(daemons_.at(i)->p2p_port());
}

// A failed ASSERT returns only from this method, so a test that cannot go on without the links
// must check HasFatalFailure after the call.
void Cluster::start_and_link() {
  // All at once: each start waits for its daemon's start-up line.
  std::vector<std::thread> starting;
  for (auto& d : daemons_) starting.emplace_back([&d] { d->start(); });
  for (auto& t : starting) t.join();
  for (auto& d : daemons_) ASSERT_FALSE(d->token().empty()) << "a daemon did not start in " << d->netns;
  // One add per pair: the added node adds the other back by itself.
  for (size_t i = 0; i < size(); ++i) {
    // Starting at i + 1 names each pair once: six nodes take 15 calls.
    for (size_t j = i + 1; j < size(); ++j) {
      const auto reply = node(i).call("POST", "/peers/add", "{\"addr\":\"" + peer_addr(j) + "\"}", true);
      ASSERT_EQ(reply.status, 200) << peer_addr(i) << " adding " << peer_addr(j) << ": " << reply.body;
    }
  }
  // One deadline for the whole cluster, not 30 seconds per node.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (size_t i = 0; i < size(); ++i) {
    size_t listed = 0;
    while (true) {
      const auto reply = node(i).call("GET", "/peers");
      // Parsing without exceptions turns a bad reply into a non-array, counted as zero peers, so
      // the loop tries again.
      const auto peers = nlohmann::json::parse(reply.body, nullptr, false);
      listed = peers.is_array() ? peers.size() : 0;
      // A node does not list itself, so in a cluster of six it must report five. Running out of
      // time also leaves the loop, and the check below then fails.
      if (listed + 1 >= size() || std::chrono::steady_clock::now() > deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_EQ(listed + 1, size()) << peer_addr(i) << " does not list every other node";
  }
}

void Cluster::freeze(size_t i) { node(i).send_signal(SIGSTOP); }
void Cluster::thaw(size_t i) { node(i).send_signal(SIGCONT); }

void Cluster::restart(size_t i) {
  node(i).kill_now();
  node(i).start();
}

void Cluster::unlock(size_t i) {
  // Node 3 gets 64 times "3" and node 10 gets 64 times "a"; from node 16 on the digits repeat.
  const std::string key(64, "0123456789abcdef"[i % 16]);
  const auto reply = node(i).call("POST", "/session/key", "{\"key_hex\":\"" + key + "\"}", true);
  ASSERT_EQ(reply.status, 204) << reply.body;
}

// Switches the hub's end of the link, so the node's address stays configured and raising the port
// is enough to reconnect it.
bool Cluster::set_port(size_t i, const char* state) {
  return run_quiet({"ip", "-n", hub_, "link", "set", hub_port(i), state}) == 0;
}

bool Cluster::cut(size_t i) { return set_port(i, "down"); }

void Cluster::drop_chunk_cache(size_t i) {
  const auto dir = core::env::NodeLayout::under(node(i).root()).chunks_dir();
  std::error_code ec;
  // When the directory cannot be opened, the iterator equals the end and nothing is removed.
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir, ec))
    if (e.path().extension() == ".enc") std::filesystem::remove(e.path(), ec);
}
bool Cluster::heal(size_t i) { return set_port(i, "up"); }

}  // namespace morvane::testing
