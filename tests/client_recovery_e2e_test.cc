// A node rebuilt by the client's recovery commands, with real daemons: from
// the backup that init makes before it reinitialises a node, and on a fresh
// root from the identity string alone and a peer's manifest snapshot. Files
// pushed before come back bit-exact; on the way, passwd keeps them readable
// and save-key lets a restarted daemon unlock itself. A drill on three
// machines loses the owner seconds after a change and rebuilds it from each
// of its two peers in turn.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/env/layout.h"
#include "testing/cluster.h"
#include "testing/daemon_process.h"
#include "testing/netns.h"
#include "testing/random_data.h"
#include "testing/run_program.h"
#include "testing/shim_dir.h"
#include "testing/temp_root.h"

namespace {

namespace fs = std::filesystem;
using morvane::core::env::NodeLayout;
using morvane::testing::DaemonProcess;
using morvane::testing::EnvOverrides;
using morvane::testing::random_text;
using morvane::testing::read_text;
using morvane::testing::RunResult;
using morvane::testing::TtyStep;
using morvane::testing::TwoNamespaces;
using morvane::testing::write_text;

constexpr const char* kPassphrase = "first passphrase";

std::string ip_program() {
  for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
    if (::access(p, X_OK) == 0) return p;
  return "ip";
}

// Waits up to `limit` for `done`, looking every 100 ms.
template <class F>
bool wait_for(F&& done, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

// The text after `label` up to the line's end.
std::string line_after(const std::string& text, const std::string& label) {
  const auto at = text.find(label);
  if (at == std::string::npos) return {};
  const auto from = at + label.size();
  return text.substr(from, text.find('\n', from) - from);
}

// One node: a daemon (in a namespace or on loopback) and the client pointed at
// its root and API. pkill and fusermount are stand-ins, so the client's daemon
// stop never signals another test's daemon; its POST /shutdown is real.
class Node {
 public:
  explicit Node(const morvane::testing::ShimDir& shims, std::string ns = {},
                std::string listen_host = "127.0.0.1")
      : shims_(shims) {
    daemon.netns = std::move(ns);
    daemon.listen_host = std::move(listen_host);
  }

  RunResult client(std::vector<std::string> args, const std::string& stdin_text = "",
                   const std::vector<TtyStep>& tty = {}, const EnvOverrides& extra = {}) {
    args.insert(args.begin(), {"--api", api_url()});
    std::string binary = MORVANE_CLIENT_BINARY;
    if (!daemon.netns.empty()) {
      args.insert(args.begin(), {"netns", "exec", daemon.netns, binary});
      binary = ip_program();
    }
    EnvOverrides env = client_env();
    for (const auto& [k, v] : extra) env[k] = v;
    if (tty.empty()) return morvane::testing::run_program(binary, args, env, stdin_text);
    return morvane::testing::run_program_tty(binary, args, env, tty, stdin_text, 120);
  }

  // The config.conf that init wrote, made fit for a test: no multicast, no
  // STUN servers, and a mount point that does not exist, so the automatic
  // start loads the key but mounts nothing.
  void adapt_config() {
    const fs::path config = layout().config_path();
    std::string text = read_text(config);
    text = std::regex_replace(text, std::regex("\nscan_mode *= *\"auto\""),
                              "\nscan_mode = \"disabled\"\nstun_servers = []");
    text = std::regex_replace(text, std::regex("\nmountpoint *= *\"[^\"]*\""),
                              "\nmountpoint = \"" + (daemon.root() / "no-mount").string() + "\"");
    // One peer machine takes at most the parity count of a chunk's shards:
    // with 2 + 2 those are enough to rebuild every chunk from the peer alone.
    text = std::regex_replace(text, std::regex("\ndata_shards *= *[0-9]+"), "\ndata_shards = 2");
    text = std::regex_replace(text, std::regex("\nparity_shards *= *[0-9]+"), "\nparity_shards = 2");
    write_text(config, text);
  }

  // save-key with the passphrase, then a restart: the daemon's automatic
  // start must take the key from session.key.
  void unlock_by_saved_key(const std::string& passphrase) {
    const auto saved = client({"save-key"}, "", {{"morvane passphrase: ", passphrase + "\n"}});
    ASSERT_EQ(saved.status, 0) << saved.out << saved.err;
    // The log goes on across restarts: only what this start wrote counts.
    const size_t before = read_text(log_path()).size();
    restart();
    EXPECT_TRUE(wait_for_log("Session key loaded from session.key", before)) << read_text(log_path());
  }

  // init with MORVANE_PASSPHRASE. It makes the fixed mount point
  // /mnt/morvane, so it runs with a private, empty /mnt of its own.
  RunResult unattended_init(const std::string& passphrase) {
    std::vector<std::string> args = {"--mount", "--propagation", "private", "/bin/sh", "-c",
                                     "mount -t tmpfs tmpfs /mnt && exec \"$@\"", "sh",
                                     MORVANE_CLIENT_BINARY, "--api", api_url(), "init"};
    EnvOverrides env = client_env();
    env["MORVANE_PASSPHRASE"] = passphrase;
    return morvane::testing::run_program(kUnshare, args, env);
  }
  static bool private_mnt_usable() {
    return morvane::testing::run_quiet({kUnshare, "--mount", "--propagation", "private", "/bin/true"}) == 0;
  }

  fs::path log_path() const { return layout().logs_dir() / "daemon.log"; }
  // Waits for the line to appear in the daemon's log after its first `from` bytes.
  bool wait_for_log(const std::string& line, size_t from = 0) {
    return wait_for([&] { return read_text(log_path()).find(line, from) != std::string::npos; },
                    std::chrono::seconds(15));
  }

  void restart() {
    stop();
    if (::testing::Test::HasFatalFailure()) return;
    daemon.start();
  }
  void stop() {
    const auto asked_at = std::chrono::steady_clock::now();
    const int asked = daemon.call("POST", "/shutdown").status;
    // What the daemon was doing comes first: the log follows.
    ASSERT_EQ(daemon.wait_exit(), 0) << "the daemon did not stop cleanly (POST /shutdown answered " << asked
                                     << "): " << daemon.exit_text() << "\n"
                                     << read_text(log_path()) << read_text(daemon.root() / "stderr.txt");
    std::cout << "[ measure  ] the daemon stopped "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked_at)
                     .count()
              << " ms after POST /shutdown\n";
  }

  void push(const std::string& name, const std::string& content) {
    const fs::path file = daemon.root() / ("in-" + name);
    write_text(file, content);
    const auto r = client({"push", file.string(), "--path", name});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }
  // Pulls the file and says whether it came back bit-exact.
  void expect_pulls_back(const std::string& name, const std::string& content) {
    const fs::path dest = daemon.root() / ("out-" + name);
    const auto r = client({"pull", name, "--dest", dest.string()});
    ASSERT_EQ(r.status, 0) << r.out << r.err << read_text(log_path());
    EXPECT_TRUE(read_text(dest) == content) << name << " came back different";
  }

  // The file given to the queue route, as the mount's write-back does it.
  void queue(const std::string& name, const std::string& content) {
    const fs::path file = "/tmp/morvane_drill_" + std::to_string(::getpid()) + "_" + name;
    write_text(file, content);
    const auto r = daemon.call("POST", "/files/queue",
                               nlohmann::json{{"local_path", file.string()}, {"virtual_path", name}}.dump(), true);
    std::error_code ec;
    fs::remove(file, ec);  // moved into the inbox when the route took it
    ASSERT_EQ(r.status, 200) << r.body;
  }
  // Which of `versions` (label, content) the file reads back as; "a broken"
  // for none.
  std::string reads_as(const std::string& name,
                       const std::vector<std::pair<std::string, const std::string*>>& versions) {
    const fs::path dest = daemon.root() / ("out-" + name);
    const auto r = client({"pull", name, "--dest", dest.string()});
    EXPECT_EQ(r.status, 0) << r.out << r.err << read_text(log_path());
    const std::string back = read_text(dest);
    for (const auto& [label, content] : versions)
      if (back == *content) return "the " + label;
    return "a broken";
  }

  // Where other daemons reach this one.
  std::string peer_addr() const { return daemon.listen_host + ":" + std::to_string(daemon.p2p_port()); }
  NodeLayout layout() const { return NodeLayout::under(daemon.root()); }

  DaemonProcess daemon{MORVANE_DAEMON_PATH};

 private:
  static constexpr const char* kUnshare = "/usr/bin/unshare";

  std::string api_url() const { return "http://127.0.0.1:" + std::to_string(daemon.api_port()); }
  // The client in English, without colours, with the stand-ins first on its path.
  EnvOverrides client_env() const {
    return {{"MORVANE_ROOT", daemon.root().string()},
            {"PATH", shims_.path_env()},
            {"NO_COLOR", "1"},
            {"LC_ALL", std::nullopt},
            {"LANG", std::nullopt},
            {"LANGUAGE", std::nullopt}};
  }

  const morvane::testing::ShimDir& shims_;
};

// The drill's settings: 4 + 2 shards, at most 2 on one machine, so each of
// three machines holds 2 shards of every chunk and the peers' 4 are just
// enough to rebuild it once the owner is gone. A background pass every 5 s,
// so the repair after a recovery need not wait long.
void drill_config(Node& node) {
  node.adapt_config();
  const fs::path config = node.layout().config_path();
  std::string text = read_text(config);
  for (const auto& [key, value] : {std::pair{"data_shards", "4"}, std::pair{"parity_shards", "2"},
                                   std::pair{"check_interval_secs", "5"}})
    text = std::regex_replace(text, std::regex(std::string("\n") + key + " *= *[0-9]+"),
                              std::string("\n") + key + " = " + value);
  write_text(config, text);
}

class ClientRecovery : public ::testing::Test {
 protected:
  // The owner's machine in a drill: node 0 of the cluster is only its
  // namespace and address, its daemon the one its own init configures.
  std::unique_ptr<Node> drill_node(morvane::testing::Cluster& cluster) {
    auto node = std::make_unique<Node>(shims_, cluster.netns(0), morvane::testing::Cluster::ip(0));
    node->daemon.reply_bound = std::chrono::seconds(90);
    return node;
  }

  ClientRecovery() {
    shims_.add("pkill", 1);  // "no process matched"
    shims_.add("fusermount", 0);
    shims_.add("fusermount3", 0);
  }
  ~ClientRecovery() override {
    std::error_code ec;
    for (const auto& dir : backups_) fs::remove_all(dir, ec);
  }

  // An interactive init: a quota of 1 GB, `mountpoint`, the passphrase twice.
  static std::vector<TtyStep> new_passphrase(const std::string& passphrase) {
    return {{"Enter passphrase: ", passphrase + "\n"}, {"Confirm passphrase: ", passphrase + "\n"}};
  }

  morvane::testing::ShimDir shims_;
  std::vector<fs::path> backups_;
};

TEST_F(ClientRecovery, FromTheBackupThatInitMakes) {
  // Daemons take no peer on loopback: A and B live in two namespaces.
  if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  TwoNamespaces net("mvbak");
  if (!net.ok) GTEST_SKIP() << "ip netns with veth links is not available here";
  Node a(shims_, net.a, TwoNamespaces::kIpA), b(shims_, net.b, TwoNamespaces::kIpB);
  b.daemon.start();
  const std::string b_addr = b.peer_addr();

  const fs::path mnt = a.daemon.root() / "mnt";
  auto r = a.client({"init"}, "1\n" + mnt.string() + "\n", new_passphrase(kPassphrase));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  a.adapt_config();
  a.daemon.start();
  a.unlock_by_saved_key(kPassphrase);
  r = a.client({"peers", "add", b_addr});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string content = random_text((5 << 20) + 17, 3);  // two chunks
  a.push("kept.bin", content);

  // Reinitialised while its daemon runs: init saves the node to a backup,
  // shuts the daemon down and erases everything, local chunks included.
  r = a.client({"init"}, "yes\n1\n" + mnt.string() + "\n", new_passphrase("another one"));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const fs::path backup = line_after(r.out, "Backup saved to ");
  ASSERT_FALSE(backup.empty()) << r.out;
  backups_.push_back(backup);
  EXPECT_EQ(a.daemon.wait_exit(), 0) << "init did not shut the daemon down";
  EXPECT_TRUE(fs::is_empty(a.layout().chunks_dir())) << "local shards survived the erase";
  EXPECT_FALSE(fs::exists(a.layout().session_key_path()));

  r = a.client({"recover", backup.string()});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Identity restored"), std::string::npos) << r.out;
  // The holders of the file's shards come back as peers.
  EXPECT_NE(r.out.find("1 peer(s) restored from manifest:\n    " + b_addr + "\n"),
            std::string::npos)
      << r.out;

  // The old passphrase opens the restored identity; after passwd the new one
  // opens the same data key.
  r = a.client({"passwd"}, "",
                {{"Current passphrase: ", std::string(kPassphrase) + "\n"},
                 {"New passphrase: ", "changed\n"},
                 {"Confirm new passphrase: ", "changed\n"}});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  a.adapt_config();
  a.daemon.start();
  a.unlock_by_saved_key("changed");
  a.expect_pulls_back("kept.bin", content);
}

TEST_F(ClientRecovery, FromAPeerWithTheIdentityStringAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  if (!Node::private_mnt_usable()) GTEST_SKIP() << "no private mount namespace (unshare)";
  TwoNamespaces net("mvrec");
  if (!net.ok) GTEST_SKIP() << "ip netns with veth links is not available here";
  auto a = std::make_unique<Node>(shims_, net.a, TwoNamespaces::kIpA);
  Node b(shims_, net.b, TwoNamespaces::kIpB);
  b.daemon.start();

  auto r = a->unattended_init(kPassphrase);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  ASSERT_TRUE(fs::exists(a->layout().session_key_path()));
  a->adapt_config();
  a->daemon.start();
  // The key unattended init saved: the automatic start unlocks the node.
  ASSERT_TRUE(a->wait_for_log("Session key loaded from session.key"));
  const std::string b_addr = b.peer_addr();
  r = a->client({"peers", "add", b_addr});
  ASSERT_EQ(r.status, 0) << r.out << r.err;

  const std::string peer_id = a->daemon.peer_id();
  ASSERT_EQ(peer_id.size(), 64u);
  const fs::path snapshot = b.layout().manifest_snapshot_path(peer_id);
  const auto before_push = fs::file_time_type::clock::now();
  const std::string content = random_text((4 << 20) + 5, 8);  // two chunks
  a->push("doc.bin", content);
  // The push wakes the replication, which sends the manifest to B.
  ASSERT_TRUE(wait_for(
      [&] {
        std::error_code ec;
        const auto t = fs::last_write_time(snapshot, ec);
        return !ec && t > before_push;
      },
      std::chrono::seconds(20)))
      << "no snapshot of the manifest reached B";

  r = a->client({"id"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string identity = line_after(r.out, "");
  ASSERT_EQ(identity.rfind("morvane:v1:", 0), 0u) << r.out;

  // The machine is lost: its daemon is killed and its whole root removed.
  a.reset();
  auto fresh = std::make_unique<Node>(shims_, net.a, TwoNamespaces::kIpA);
  Node& c = *fresh;
  const fs::path mnt = c.daemon.root() / "mnt";
  r = c.client({"init", identity, "--peer", b_addr}, "1\n" + mnt.string() + "\n",
               {{"morvane passphrase: ", std::string(kPassphrase) + "\n"}});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("1 file(s) found in restored manifest.\n"), std::string::npos) << r.out;
  // B was asked what it holds: enough to rebuild the file without the lost
  // machine's own shards.
  EXPECT_NE(r.out.find("1 of 1 file(s) can be rebuilt from the peers' shards.\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("1 peer(s) restored from manifest:\n    " + b_addr + "\n"),
            std::string::npos)
      << r.out;
  c.adapt_config();
  c.daemon.start();
  EXPECT_EQ(c.daemon.peer_id(), peer_id);
  c.unlock_by_saved_key(kPassphrase);
  c.expect_pulls_back("doc.bin", content);
}

// Waits up to `limit` for a manifest snapshot written at `snapshot` after `since`.
bool snapshot_written_after(const fs::path& snapshot, fs::file_time_type since, std::chrono::seconds limit) {
  return wait_for(
      [&] {
        std::error_code ec;
        const auto t = fs::last_write_time(snapshot, ec);
        return !ec && t > since;
      },
      limit);
}

// The shard files a node holds: its store without cached chunks and peers'
// manifest snapshots.
std::set<fs::path> shard_paths(const NodeLayout& layout) {
  std::set<fs::path> out;
  std::error_code ec;
  const fs::path snapshots = layout.manifest_snapshot_path("x").parent_path();
  for (auto it = fs::recursive_directory_iterator(layout.chunks_dir(), ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (it->path() == snapshots) {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file(ec) && it->path().extension() != ".enc") out.insert(it->path());
  }
  return out;
}
size_t shard_files(const NodeLayout& layout) { return shard_paths(layout).size(); }

// The manifest snapshots a node's daemon sent each peer, as its log says.
struct ManifestSends {
  uint64_t bytes = 0;
  size_t pushes = 0, as_changes = 0;
  uint64_t largest_snapshot = 0;
};
std::map<std::string, ManifestSends> manifest_sends(const std::string& log) {
  static const std::regex line(R"(\[manifest\] snapshot pushed to (\S+) \(([0-9]+) bytes sent( as changes)?; snapshot ([0-9]+) bytes\))");
  std::map<std::string, ManifestSends> out;
  for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it) {
    ManifestSends& to = out[(*it)[1].str()];
    to.bytes += std::stoull((*it)[2].str());
    ++to.pushes;
    if ((*it)[3].matched) ++to.as_changes;
    to.largest_snapshot = std::max<uint64_t>(to.largest_snapshot, std::stoull((*it)[4].str()));
  }
  return out;
}

double seconds_since(std::chrono::steady_clock::time_point from) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
}

// The drill: owner A with peers B and C, each a machine of its own. A
// restarts between snapshots, removes one file and replaces another, and is
// lost (killed, its root gone) right after the replace answers. A new machine
// rebuilds it from B with the identity string alone, and after losing that
// one too, another rebuilds it from C. That one restarts, replaces the file
// again and is lost once both peers hold its snapshot; rebuilt from B once
// more, the third version comes back.
//
// What holds whatever the timing: a replace stores the new version's shards
// before it answers, and the old version's shards stay at their holders until
// every listed peer has acknowledged a snapshot built after the change. So
// the version a peer's snapshot names is whole on the peers: the replaced
// file reads back as exactly one of its two versions, and the removed file
// either is gone or reads back whole. Every other file reads back as pushed.
// Here the loss normally comes well inside the interval a peer waits between
// two snapshots, so the peers still name the old version and the removed
// file; the drill prints which version came back.
TEST_F(ClientRecovery, AMachineLostSecondsAfterAChangeComesBackFromEachPeer) {
  if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  if (!Node::private_mnt_usable()) GTEST_SKIP() << "no private mount namespace (unshare)";
  // Node 0 of the cluster is only A's namespace and address: A's daemon is
  // the one its own init configures.
  morvane::testing::Cluster cluster(MORVANE_DAEMON_PATH, "mvdrl", 3);
  if (!cluster.ok) GTEST_SKIP() << "ip netns with a bridge is not available here";
  auto& peer_b = cluster.node(1);
  auto& peer_c = cluster.node(2);
  peer_b.start();
  peer_c.start();
  const std::string b_addr = cluster.peer_addr(1), c_addr = cluster.peer_addr(2);
  const auto new_node = [&] { return drill_node(cluster); };

  auto a = new_node();
  auto r = a->unattended_init(kPassphrase);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  drill_config(*a);
  a->daemon.start();
  ASSERT_TRUE(a->wait_for_log("Session key loaded from session.key"));
  for (const auto& addr : {b_addr, c_addr}) {
    r = a->client({"peers", "add", addr});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }
  const std::string peer_id = a->daemon.peer_id();
  ASSERT_EQ(peer_id.size(), 64u);
  const fs::path at_b = NodeLayout::under(peer_b.root()).manifest_snapshot_path(peer_id);
  const fs::path at_c = NodeLayout::under(peer_c.root()).manifest_snapshot_path(peer_id);
  const auto both_peers_have_a_snapshot_after = [&](fs::file_time_type since) {
    EXPECT_TRUE(snapshot_written_after(at_b, since, std::chrono::seconds(60))) << "no new snapshot reached B";
    EXPECT_TRUE(snapshot_written_after(at_c, since, std::chrono::seconds(60))) << "no new snapshot reached C";
  };

  // The files as the new machine must find them; the replaced and the
  // removed one are judged apart.
  std::map<std::string, std::string> kept = {
      {"two-chunks.bin", random_text((4 << 20) + 5, 21)},
      {"small.txt", random_text(1000, 22)},
  };
  const std::string old_version = random_text((3 << 20) + 11, 23);
  const std::string new_version = random_text((2 << 20) + 7, 24);
  const std::string removed = random_text(300000, 25);

  // First life: every file, one snapshot at both peers.
  auto since = fs::file_time_type::clock::now();
  for (const auto& [name, content] : kept) a->push(name, content);
  a->push("replaced.bin", old_version);
  a->push("removed.bin", removed);
  both_peers_have_a_snapshot_after(since);

  // A restart, then a file only the second run's snapshots name: they must
  // count as newer than the first run's.
  {
    const size_t log_before = read_text(a->log_path()).size();
    a->restart();
    ASSERT_TRUE(a->wait_for_log("Session key loaded from session.key", log_before));
  }
  since = fs::file_time_type::clock::now();
  kept["after-restart.bin"] = random_text((1 << 20) + 3, 26);
  a->push("after-restart.bin", kept["after-restart.bin"]);
  both_peers_have_a_snapshot_after(since);
  if (HasFailure()) return;

  r = a->client({"id"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string identity = line_after(r.out, "");
  ASSERT_EQ(identity.rfind("morvane:v1:", 0), 0u) << r.out;

  // The change, and the loss right after it: whether a snapshot naming it
  // reaches a peer first is a race the drill leaves open.
  // A holds its own share of every chunk, so the loss takes shards with it.
  const size_t lost_shards = shard_files(a->layout());
  EXPECT_GT(lost_shards, 0u);
  std::cout << "[ measure  ] shard files before the loss: A " << lost_shards << ", B "
            << shard_files(NodeLayout::under(peer_b.root())) << ", C " << shard_files(NodeLayout::under(peer_c.root()))
            << "\n";

  r = a->client({"rm", "removed.bin"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  a->push("replaced.bin", new_version);
  const auto changed_at = std::chrono::steady_clock::now();
  a.reset();
  std::cout << "[ measure  ] machine lost " << seconds_since(changed_at) << " s after the replace answered\n";

  // The machine in use (lost when the next one replaces it), rebuilt from
  // the peer at `addr`; replaced.bin must read back as one of `versions`.
  std::unique_ptr<Node> current;
  using Versions = std::vector<std::pair<std::string, const std::string*>>;
  const auto recover_from = [&](const std::string& peer_name, const std::string& addr, const Versions& versions) {
    SCOPED_TRACE("recovered from " + peer_name);
    current.reset();
    current = new_node();
    Node& n = *current;
    const fs::path mnt = n.daemon.root() / "mnt";
    const auto began = std::chrono::steady_clock::now();
    r = n.client({"init", identity, "--peer", addr}, "1\n" + mnt.string() + "\n",
                 {{"morvane passphrase: ", std::string(kPassphrase) + "\n"}});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const double recover_secs = seconds_since(began);
    // The second run's file is named: its snapshot won over the first run's.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex("([0-9]+) file\\(s\\) found in restored manifest\\.\n")))
        << r.out;
    const std::string files = m[1];
    EXPECT_TRUE(files == "4" || files == "5") << r.out;  // removed.bin may still be named
    EXPECT_NE(r.out.find(files + " of " + files + " file(s) can be rebuilt from the peers' shards.\n"),
              std::string::npos)
        << r.out;
    drill_config(n);
    const auto started = std::chrono::steady_clock::now();
    n.daemon.start();
    EXPECT_EQ(n.daemon.peer_id(), peer_id);
    n.unlock_by_saved_key(kPassphrase);

    for (const auto& [name, content] : kept) n.expect_pulls_back(name, content);
    {
      const fs::path dest = n.daemon.root() / "out-replaced.bin";
      const auto pulled = n.client({"pull", "replaced.bin", "--dest", dest.string()});
      ASSERT_EQ(pulled.status, 0) << pulled.out << pulled.err << read_text(n.log_path());
      const std::string back = read_text(dest);
      std::string which = "a broken";
      for (const auto& [label, content] : versions)
        if (back == *content) which = "the " + label;
      EXPECT_NE(which, "a broken") << "replaced.bin came back as none of its versions (" << back.size() << " bytes)";
      std::cout << "[ measure  ] from " << peer_name << ": replaced.bin reads as " << which << " version\n";
    }
    const auto listing = n.client({"ls"});
    ASSERT_EQ(listing.status, 0) << listing.out << listing.err;
    const bool still_named = listing.out.find("removed.bin") != std::string::npos;
    EXPECT_EQ(still_named, files == "5") << listing.out;
    if (still_named) n.expect_pulls_back("removed.bin", removed);

    // Redundancy back: every chunk rebuilds without this machine by the
    // manifest's count, and the 2 shards of each chunk that lived on the lost
    // machine are placed again; the only machine that may take them is this
    // one. Every file named is one chunk but two-chunks.bin.
    const size_t chunks = 5 + (still_named ? 1 : 0);
    nlohmann::json report;
    size_t held = 0;
    const bool whole = wait_for(
        [&] {
          held = shard_files(n.layout());
          if (held < 2 * chunks) return false;
          report = nlohmann::json::parse(n.daemon.call("GET", "/files/check").body, nullptr, false);
          if (!report.contains("files") || report.value("machine_loss_files", 1) != 0) return false;
          for (const auto& f : report["files"])
            if (f["healthy_chunks"] != f["total_chunks"]) return false;
          return true;
        },
        std::chrono::seconds(90));
    EXPECT_TRUE(whole) << held << " shard file(s) here for " << chunks << " chunk(s); " << report.dump()
                       << read_text(n.log_path());
    std::cout << "[ measure  ] from " << peer_name << ": recovery took " << recover_secs
              << " s; every file has all its shards " << seconds_since(started)
              << " s after the daemon's start (" << held << " shards placed here again)\n";
    // The peer it came from holds the restored copy: it is sent what
    // changed since, never the whole again.
    wait_for([&] { return manifest_sends(read_text(n.log_path())).size() >= 2; }, std::chrono::seconds(60));
    for (const auto& [to, sent] : manifest_sends(read_text(n.log_path()))) {
      std::cout << "[ measure  ] from " << peer_name << ": manifest sent to " << (to == addr ? "it" : to) << ": "
                << sent.bytes << " bytes in " << sent.pushes << " push(es), " << sent.as_changes
                << " as changes (snapshot up to " << sent.largest_snapshot << " bytes)\n";
      if (to == addr) {
        EXPECT_EQ(sent.as_changes, sent.pushes) << read_text(n.log_path());
      }
    }
  };

  recover_from("B", b_addr, {{"new", &new_version}, {"old", &old_version}});
  if (HasFailure()) return;
  // The machine rebuilt from B is lost in turn; the next starts from C.
  recover_from("C", c_addr, {{"new", &new_version}, {"old", &old_version}});
  if (HasFailure()) return;

  // The machine rebuilt from C restarts and replaces the file once more; its
  // first snapshot after the restart goes at once, and once both peers hold
  // it, the machine is lost. Its generation must win over the copies the
  // earlier runs left: the third version comes back, whole.
  const std::string third_version = random_text((1 << 20) + 1, 27);
  {
    const size_t log_before = read_text(current->log_path()).size();
    ASSERT_NO_FATAL_FAILURE(current->restart());
    ASSERT_TRUE(current->wait_for_log("Session key loaded from session.key", log_before));
  }
  since = fs::file_time_type::clock::now();
  current->push("replaced.bin", third_version);
  both_peers_have_a_snapshot_after(since);
  if (HasFailure()) return;
  recover_from("B", b_addr, {{"third", &third_version}});
}

// The two replacements the drill above leaves out, each followed by the loss
// of the machine (owner A, peers B and C as there):
//  - a file replaced through the queue route, as the mount's write-back does:
//    the machine is lost the moment a holder deletes a shard of the old
//    version, which it may do only once the new one is stored on the peers
//    and named by the copy every peer holds;
//  - a replacement whose sends to B were refused (B's space nearly full): the
//    new version cannot be rebuilt without the machine, so every copy names
//    the old one and its shards stay at the holders, even once both peers
//    hold a snapshot built after the change.
// Each time the file comes back whole, in one of its versions.
TEST_F(ClientRecovery, AReplacedFileSurvivesTheLossUntilItsNewVersionCanBeRebuiltElsewhere) {
  if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  if (!Node::private_mnt_usable()) GTEST_SKIP() << "no private mount namespace (unshare)";
  morvane::testing::Cluster cluster(MORVANE_DAEMON_PATH, "mvrpl", 3);
  if (!cluster.ok) GTEST_SKIP() << "ip netns with a bridge is not available here";
  auto& peer_b = cluster.node(1);
  auto& peer_c = cluster.node(2);
  peer_b.start();
  peer_c.start();
  const std::string b_addr = cluster.peer_addr(1), c_addr = cluster.peer_addr(2);
  const NodeLayout at_b = NodeLayout::under(peer_b.root()), at_c = NodeLayout::under(peer_c.root());
  const auto holders_shards = [&] {
    auto all = shard_paths(at_b);
    all.merge(shard_paths(at_c));
    return all;
  };

  auto a = drill_node(cluster);
  auto r = a->unattended_init(kPassphrase);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  drill_config(*a);
  a->daemon.start();
  ASSERT_TRUE(a->wait_for_log("Session key loaded from session.key"));
  for (const auto& addr : {b_addr, c_addr}) {
    r = a->client({"peers", "add", addr});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }
  const std::string peer_id = a->daemon.peer_id();
  r = a->client({"id"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string identity = line_after(r.out, "");

  const std::string queued_old = random_text((2 << 20) + 3, 31), queued_new = random_text((2 << 20) + 9, 32);
  const std::string refused_old = random_text((4 << 20) - 1000, 33), refused_new = random_text((4 << 20) - 999, 34);
  const auto since = fs::file_time_type::clock::now();
  a->push("queued.bin", queued_old);
  const auto before_refused = holders_shards();
  a->push("refused.bin", refused_old);
  // A push answers once its shards are stored: these are refused.bin's.
  std::set<fs::path> refused_old_shards;
  for (const auto& p : holders_shards())
    if (!before_refused.contains(p)) refused_old_shards.insert(p);
  ASSERT_EQ(refused_old_shards.size(), 4u);
  ASSERT_TRUE(snapshot_written_after(at_b.manifest_snapshot_path(peer_id), since, std::chrono::seconds(60)));
  ASSERT_TRUE(snapshot_written_after(at_c.manifest_snapshot_path(peer_id), since, std::chrono::seconds(60)));

  const auto recover_from = [&](const std::string& addr) {
    auto n = drill_node(cluster);
    const fs::path mnt = n->daemon.root() / "mnt";
    const auto rec = n->client({"init", identity, "--peer", addr}, "1\n" + mnt.string() + "\n",
                               {{"morvane passphrase: ", std::string(kPassphrase) + "\n"}});
    EXPECT_EQ(rec.status, 0) << rec.out << rec.err;
    EXPECT_NE(rec.out.find("2 of 2 file(s) can be rebuilt from the peers' shards.\n"), std::string::npos) << rec.out;
    drill_config(*n);
    n->daemon.start();
    n->unlock_by_saved_key(kPassphrase);
    return n;
  };
  using Versions = std::vector<std::pair<std::string, const std::string*>>;
  const Versions queued_versions{{"new", &queued_new}, {"old", &queued_old}};
  const Versions refused_versions{{"new", &refused_new}, {"old", &refused_old}};

  // The queued replacement, and the loss at the first delete of an old shard.
  const auto old_shards = holders_shards();
  ASSERT_NO_FATAL_FAILURE(a->queue("queued.bin", queued_new));
  const auto queued_at = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::time_point> left_at, deleted_at;
  wait_for(
      [&] {
        const auto now = holders_shards();
        const auto t = std::chrono::steady_clock::now();
        if (!left_at && std::any_of(now.begin(), now.end(), [&](const auto& p) { return !old_shards.contains(p); }))
          left_at = t;
        if (std::any_of(old_shards.begin(), old_shards.end(), [&](const auto& p) { return !now.contains(p); }))
          deleted_at = t;
        return deleted_at.has_value();
      },
      std::chrono::seconds(90));
  a.reset();
  ASSERT_TRUE(left_at.has_value()) << "the queued version never reached the holders";
  EXPECT_TRUE(deleted_at.has_value()) << "the old version was never let go";
  const auto secs = [](auto from, auto to) { return std::chrono::duration<double>(to - from).count(); };
  std::cout << "[ measure  ] queued version on the holders " << secs(queued_at, *left_at)
            << " s after the queue answered; the old version kept "
            << (deleted_at ? secs(*left_at, *deleted_at) : -1.0) << " s after that\n";

  auto a2 = recover_from(b_addr);
  if (HasFatalFailure()) return;
  const std::string queued_back = a2->reads_as("queued.bin", queued_versions);
  EXPECT_NE(queued_back, "a broken") << "queued.bin came back as none of its versions";
  std::cout << "[ measure  ] queued.bin reads as " << queued_back << " version\n";
  EXPECT_EQ(a2->reads_as("refused.bin", refused_versions), "the old");

  // B's space shrunk to what it holds and a little more: the new version's
  // shards sent there are refused and stay here.
  const auto quota = nlohmann::json::parse(peer_b.call("GET", "/quota").body, nullptr, false);
  ASSERT_TRUE(quota.contains("used_bytes")) << quota.dump();
  const uint64_t tight = quota["used_bytes"].get<uint64_t>() + 400000;
  const auto resized = peer_b.call("POST", "/quota/resize", "{\"bytes\":" + std::to_string(tight) + "}", true);
  ASSERT_EQ(resized.status, 200) << resized.body;
  const size_t log_from = read_text(a2->log_path()).size();
  a2->push("refused.bin", refused_new);
  // A snapshot built after it, at both peers, and its acknowledgement's
  // reclaim: the old version's shards are still where they were.
  ASSERT_TRUE(a2->wait_for_log("[manifest] snapshot names the version before of 1 file(s)", log_from))
      << read_text(a2->log_path()).substr(log_from);
  const size_t built_from = read_text(a2->log_path()).find("names the version before of 1 file(s)", log_from);
  const auto pushed_to = [&](const std::string& addr) {
    return wait_for(
        [&] { return read_text(a2->log_path()).find("snapshot pushed to " + addr, built_from) != std::string::npos; },
        std::chrono::seconds(60));
  };
  EXPECT_TRUE(pushed_to(b_addr) && pushed_to(c_addr)) << read_text(a2->log_path()).substr(log_from);
  std::this_thread::sleep_for(std::chrono::seconds(1));  // the reclaim that follows the acknowledgement
  const auto now = holders_shards();
  EXPECT_TRUE(std::includes(now.begin(), now.end(), refused_old_shards.begin(), refused_old_shards.end()))
      << "a holder deleted a shard of the old version while the new one could not be rebuilt without the machine";
  a2.reset();

  auto a3 = recover_from(c_addr);
  if (HasFatalFailure()) return;
  const std::string refused_back = a3->reads_as("refused.bin", refused_versions);
  EXPECT_NE(refused_back, "a broken") << "refused.bin came back as none of its versions";
  std::cout << "[ measure  ] refused.bin reads as " << refused_back << " version\n";
  EXPECT_NE(a3->reads_as("queued.bin", queued_versions), "a broken");
}

}  // namespace
