// mount_morvane: the node's files as a FUSE filesystem served from the
// daemon's API.
#include <cstdio>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "core/allocator.h"
#include "core/env/layout.h"
#include "core/error.h"
#include "mount/args.h"
#include "mount/log.h"
#include "mount/startup.h"

int main(int argc, char** argv) {
  using namespace morvane;
  core::tune_allocator_for_large_buffers();
  const auto layout = core::env::NodeLayout::from_environment();
  mount::init_logging(layout);
  try {
    const mount::MountArgs args = mount::parse_mount_args(std::vector<std::string>(argv, argv + argc));
    mount::run_mount(args, layout, std::cout);
    return 0;
  } catch (const std::exception& e) {
    const std::string report = core::format_error_report(e);
    std::fputs(report.c_str(), stderr);
    // Whoever started the program, its log says why it ended.
    mount::log_to_file_only(spdlog::level::err, report);
    return 1;
  }
}
