// Several real daemons, each in a network namespace of its own, joined by a
// Linux bridge that lives in one more namespace (the hub), so nothing is
// added to the host's interfaces. Node i holds 192.0.2.(i+1)/24. Helpers stop,
// freeze, restart and cut off single nodes. Needs root and `ip netns`; a
// test skips when `ok` is false.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "testing/daemon_process.h"

namespace morvane::testing {

class Cluster {
 public:
  // Namespaces "{prefix}-{i}-{pid}" and "{prefix}-hub-{pid}"; one daemon
  // (the built `program`, not yet started) per node, each from `config`.
  Cluster(const std::string& program, const std::string& prefix, size_t nodes,
          const TestConfig& config = cluster_config());
  // Kills the daemons, then removes the namespaces, whatever the test did.
  ~Cluster();
  Cluster(const Cluster&) = delete;
  Cluster& operator=(const Cluster&) = delete;

  // 4 data + 2 parity shards, peers answering or failing within 3 s, and a
  // background pass every 5 s.
  static TestConfig cluster_config();

  // False when any namespace step failed (no root, no veth or bridge).
  bool ok = false;

  size_t size() const { return daemons_.size(); }
  DaemonProcess& node(size_t i) { return *daemons_.at(i); }
  static std::string ip(size_t i) { return "192.0.2." + std::to_string(i + 1); }
  // The node's peer address, "ip:port", as other nodes list it.
  std::string peer_addr(size_t i) const;
  const std::string& netns(size_t i) const { return names_.at(i); }

  // Starts every daemon, then links each pair through POST /peers/add and
  // waits (bounded) until every node lists all the others. Reports a gtest
  // failure when something does not come up.
  void start_and_link();

  void kill(size_t i) { node(i).kill_now(); }
  void freeze(size_t i);  // SIGSTOP: connections open, nothing answers
  void thaw(size_t i);    // SIGCONT
  // Kills the node when it runs and starts it again on the same root and
  // ports. The session key is gone, as after any restart.
  void restart(size_t i);
  // Posts the node's session key (the same one for a node every time).
  void unlock(size_t i);
  // Takes the node's port on the bridge down (up again): its packets go
  // nowhere until healed. True when `ip` succeeded.
  bool cut(size_t i);
  bool heal(size_t i);
  // Removes the node's cached chunks (*.enc), so reads rebuild chunks from
  // their shards.
  void drop_chunk_cache(size_t i);

 private:
  bool set_port(size_t i, const char* state);

  std::string hub_;
  std::vector<std::string> names_;
  std::vector<std::unique_ptr<DaemonProcess>> daemons_;
};

}  // namespace morvane::testing
