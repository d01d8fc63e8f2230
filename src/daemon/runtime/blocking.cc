/*
 * Publishes one process-wide pool pointer, not owned here, that blocking work is sent to.
 */
#include "daemon/runtime/blocking.h"

#include <atomic>

namespace morvane::daemon {

namespace {
std::atomic<asio::thread_pool*> g_blocking{nullptr};
}  // namespace

void install_blocking_pool(asio::thread_pool* pool) { g_blocking.store(pool); }

void uninstall_blocking_pool(asio::thread_pool* pool) {
  // Clears only while `pool` is still the installed one, so a later one stays.
  g_blocking.compare_exchange_strong(pool, nullptr);
}

asio::thread_pool::executor_type blocking_executor() {
  if (auto* p = g_blocking.load()) return p->get_executor();
  // Never deleted, so exit does not join its threads.
  static asio::thread_pool* fallback = new asio::thread_pool(2);
  return fallback->get_executor();
}

}  // namespace morvane::daemon
