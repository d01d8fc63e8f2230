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
  mount::init_logging();
  try {
    const mount::MountArgs args = mount::parse_mount_args(std::vector<std::string>(argv, argv + argc));
    mount::run_mount(args, core::env::NodeLayout::from_environment(), std::cout);
    return 0;
  } catch (const std::exception& e) {
    std::fputs(core::format_error_report(e).c_str(), stderr);
    return 1;
  }
}
