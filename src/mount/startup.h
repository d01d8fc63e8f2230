// Start-up of the mount program: the daemon check, the session key, the
// mount point check, the filesystem object, the mount, and clearing the
// session key after a normal unmount.
#pragma once

#include <cstdint>
#include <ostream>

#include "core/env/layout.h"
#include "mount/args.h"

namespace morvane::mount {

// The machine's physical memory in bytes.
uint64_t machine_memory_bytes();

// Read-cache budget in MiB: the larger of 256 and the contributed quota in
// whole MiB, capped at a quarter of the machine's memory (a quota far
// larger than the memory must not let the cache take it all).
uint64_t read_cache_budget_mb(uint64_t quota_total, uint64_t memory_bytes);

// The largest file held in memory at once: half the machine's memory.
uint64_t max_file_bytes(uint64_t memory_bytes);

// Raises the soft limit on open descriptors to the hard limit: open files
// and readers' copies each hold one, up to the read cache's bound, and every
// daemon request takes a socket. Answers the soft limit now in force (0
// when it cannot be read).
uint64_t raise_descriptor_limit();

// Runs the program after logging and argument parsing; returns when the
// mount has ended normally. Throws the errors the report prints.
void run_mount(const MountArgs& args, const core::env::NodeLayout& layout, std::ostream& out);

}  // namespace morvane::mount
