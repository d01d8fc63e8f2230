// What a test's node state runs on when the test needs nothing special: the
// real clock and a small blocking pool shared by the tests of the process.
#pragma once

#include <boost/asio/thread_pool.hpp>

#include "daemon/runtime/runtime.h"

namespace morvane::testing {

inline daemon::NodeRuntime test_node_runtime() {
  static auto* pool = new boost::asio::thread_pool(2);  // lives for the process
  return daemon::NodeRuntime{daemon::real_clock(), pool->get_executor()};
}

}  // namespace morvane::testing
