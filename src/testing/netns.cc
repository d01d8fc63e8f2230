/*
 * Builds and removes network namespaces by running the ip tool in child processes, and runs test
 * code inside one on a short-lived thread. Building steps are chained so that the first failure
 * skips the rest, and TwoNamespaces keeps the outcome in a flag instead of throwing.
 */
#include "testing/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <thread>
#include <tuple>

namespace morvane::testing {

int run_quiet(std::vector<std::string> argv) {
  std::fflush(nullptr);  // or the child writes out our pending output again
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    // execvp finds the end of the argument list by this null pointer.
    args.push_back(nullptr);
    std::freopen("/dev/null", "w", stdout);
    std::freopen("/dev/null", "w", stderr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  // A program that could not be executed gives 127 from the child; one ended by a signal gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool run_in_netns(const std::string& ns, const std::function<void()>& f) {
  bool entered = false;
  std::thread inside([&] {
    const int fd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    entered = ::setns(fd, CLONE_NEWNET) == 0;
    ::close(fd);
    if (entered) f();
  });
  // Joining here keeps the captured references valid. An exception that leaves f would end the
  // process, since nothing on that thread catches it.
  inside.join();
  return entered;
}

bool add_netns(const std::string& ns) {
  return run_quiet({"ip", "netns", "add", ns}) == 0 &&
         run_quiet({"ip", "-n", ns, "link", "set", "lo", "up"}) == 0;
}

bool add_veth(const std::string& ns_a, const std::string& dev_a, const std::string& ns_b,
              const std::string& dev_b) {
  // Each end is made inside its namespace: the host never sees the names.
  return run_quiet({"ip", "link", "add", dev_a, "netns", ns_a, "type", "veth", "peer", "name", dev_b,
                    "netns", ns_b}) == 0 &&
         run_quiet({"ip", "-n", ns_a, "link", "set", dev_a, "up"}) == 0 &&
         run_quiet({"ip", "-n", ns_b, "link", "set", dev_b, "up"}) == 0;
}

bool add_address(const std::string& ns, const std::string& dev, const std::string& ip) {
  return run_quiet({"ip", "-n", ns, "addr", "add", ip + "/24", "dev", dev}) == 0;
}

TwoNamespaces::TwoNamespaces(const std::string& prefix) {
  const std::string tag = std::to_string(::getpid());
  a = prefix + "-a-" + tag;
  b = prefix + "-b-" + tag;
  // Interface names hold at most 15 characters.
  const std::string va = "mva" + tag, vb = "mvb" + tag;
  ok = add_netns(a) && add_netns(b) && add_veth(a, va, b, vb);
  for (const auto& [ns, dev, ip, other] :
       {std::tuple{a, va, kIpA, kIpB}, std::tuple{b, vb, kIpB, kIpA}}) {
    // The address must come first: its /24 makes the other end, the route's gateway, directly
    // reachable.
    ok = ok && add_address(ns, dev, ip) &&
         run_quiet({"ip", "-n", ns, "route", "add", "default", "via", other}) == 0;
  }
}

TwoNamespaces::~TwoNamespaces() {
  // Runs even after a partial build; deleting a namespace that was not made just fails quietly.
  run_quiet({"ip", "netns", "del", a});
  run_quiet({"ip", "netns", "del", b});
}

}  // namespace morvane::testing
