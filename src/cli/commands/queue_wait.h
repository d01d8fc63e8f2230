// After an unmount: waiting until the files written through the mount are
// stored, so that none is left on this machine alone, telling the owner
// what still waits when the wait ends first.
#pragma once

#include <chrono>
#include <csignal>
#include <optional>
#include <ostream>
#include <string>

#include "cli/http_client.h"

namespace morvane::cli {

struct QueueWaitOptions {
  // How often the daemon is asked.
  std::chrono::milliseconds poll{500};
  // The wait ends when no file was stored for this long.
  std::chrono::milliseconds idle_bound{std::chrono::minutes(1)};
  // The wait also ends once this holds (set from a Ctrl+C handler).
  const volatile std::sig_atomic_t* stop = nullptr;
  // Whether the output is a terminal: progress then rewrites one line.
  bool terminal = false;
};

enum class QueueWaitEnd {
  Stored,       // nothing waits any more
  Waiting,      // the wait ended first (no progress for the bound, or stopped)
  NoDaemon,     // no daemon of this node answers: nothing to wait for
};

// Waits while the daemon at `status_url` (peer id `own_id` when known) still
// holds files queued through the mount, printing the progress and, when the
// wait ends first, what waits and why, and that the key stays until then.
QueueWaitEnd wait_for_queued_uploads(HttpClient& api, const std::string& status_url,
                                     const std::optional<std::string>& own_id, std::ostream& out,
                                     const QueueWaitOptions& options);

}  // namespace morvane::cli
