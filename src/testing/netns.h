// Network namespaces for end-to-end tests, joined by veth links, so daemons
// talk over real TCP (and multicast) without touching the host's own
// interfaces. Needs root and `ip netns`; tests skip otherwise.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace morvane::testing {

// Runs a program with its arguments (no shell), its output dropped; the
// exit status, or -1.
int run_quiet(std::vector<std::string> argv);

// Runs `f` on a thread of its own that has entered the network namespace
// `ns` (an `ip netns` name): entering one changes only the calling thread's.
// Returns false, without running `f`, when the namespace cannot be entered.
bool run_in_netns(const std::string& ns, const std::function<void()>& f);

// The building steps, each true when every `ip` call succeeded.
// A new namespace `ns` with its loopback up.
bool add_netns(const std::string& ns);
// A veth pair, `dev_a` in `ns_a` and `dev_b` in `ns_b`, both ends up.
bool add_veth(const std::string& ns_a, const std::string& dev_a, const std::string& ns_b,
              const std::string& dev_b);
// `ip`/24 on `dev` in `ns`.
bool add_address(const std::string& ns, const std::string& dev, const std::string& ip);

// Two namespaces named "{prefix}-a-{pid}" and "{prefix}-b-{pid}", holding
// 192.0.2.1 and 192.0.2.2 on the two ends of a veth pair, each with its
// loopback up and a default route to the other. Removed when dropped.
class TwoNamespaces {
 public:
  explicit TwoNamespaces(const std::string& prefix);
  ~TwoNamespaces();
  TwoNamespaces(const TwoNamespaces&) = delete;
  TwoNamespaces& operator=(const TwoNamespaces&) = delete;

  static constexpr const char* kIpA = "192.0.2.1";
  static constexpr const char* kIpB = "192.0.2.2";

  std::string a, b;
  // False when any step failed (no root, no `ip`, no veth support).
  bool ok = false;
};

}  // namespace morvane::testing
