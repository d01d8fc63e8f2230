// morvane-daemon: builds the runtime and runs the Node until /shutdown.
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <exception>
#include <memory>

#include "core/allocator.h"
#include "core/env/env.h"
#include "core/env/layout.h"
#include "core/error.h"
#include "daemon/logging/logging.h"
#include "daemon/node/node.h"
#include "daemon/runtime/runtime.h"
#include "daemon/runtime/serial_executor.h"

int main(int argc, char** argv) {
  using namespace morvane;
  // Keep chunk buffers in the heap: fresh 4 MiB mappings fault on every page (~19x slower on VMs).
  core::tune_allocator_for_large_buffers();
  // The terminal output writes a coloured line in five pieces; an unbuffered
  // stderr made each piece a system call of its own. A line is written whole.
  std::setvbuf(stderr, nullptr, _IOLBF, BUFSIZ);
  int status = 1;
  std::unique_ptr<daemon::Runtime> rt;
  try {
    rt = std::make_unique<daemon::Runtime>();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    return 1;
  }
  auto node = std::make_unique<daemon::Node>(core::env::default_env(),
                                             core::env::NodeLayout::from_environment(), rt->node_runtime());
  try {
    status = rt->block_on(node->run(argc, argv));
  } catch (const std::exception& e) {
    const std::string report = core::format_error_report(e);
    std::fputs(report.c_str(), stderr);
    // The terminal may be long gone; daemon.log is where the owner looks.
    daemon::log_to_file_only(spdlog::level::err, report);
    status = 1;
  }
  node->release_pid_file();
  const int stop_signal = node->stop_signal();
  // Each executor is told to end, the databases' first: their last jobs
  // fold the logs into the files and close them, so that a copy of
  // manifest.db taken after a stop holds every record.
  bool drained = node->finish(std::chrono::milliseconds(3000));
  // Work still on the blocking pool gets a moment; a job that never returns
  // must not keep the process alive after an orderly shutdown.
  drained = rt->shutdown_blocking(2000) && drained;
  // The node's state can outlive it in a database job still queued; that
  // job's thread then drains on its own, and must end before the process
  // tears down what it uses.
  node.reset();
  drained = daemon::SerialExecutor::wait_all_ended(std::chrono::milliseconds(5000)) && drained;
  daemon::shutdown_logging();
  std::fflush(stdout);
  std::fflush(stderr);
  if (stop_signal != 0) {
    // Ended by a signal after an orderly stop: the parent still learns so.
    std::signal(stop_signal, SIG_DFL);
    std::raise(stop_signal);
  }
  if (!drained) ::_exit(status);
  return status;
}
