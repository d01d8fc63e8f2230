/*
 * Builds the pool on the first call, with eight threads or more even if the hardware count is
 * reported as zero.
 */
#include "daemon/api/blocking.h"

#include <algorithm>
#include <thread>

namespace morvane::daemon::api {

asio::thread_pool& blocking_pool() {
  static asio::thread_pool* pool =
      new asio::thread_pool(std::max<std::size_t>(8, std::thread::hardware_concurrency()));
  return *pool;
}

}  // namespace morvane::daemon::api
