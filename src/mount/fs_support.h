// Small helpers the filesystem's two halves (MountFs, OpenFiles) share:
// clocks and times, how a daemon failure reads, what names a stored version.
#pragma once

#include <cstdint>
#include <ctime>
#include <exception>
#include <string>

#include <spdlog/logger.h>

#include "core/api/records.h"
#include "mount/held_file.h"

namespace morvane::mount::detail {

timespec now_realtime();
bool later(const timespec& a, const timespec& b);
timespec just_after(timespec t);
// The time of a change made now: the clock, or just after `before` when the
// clock has not passed it (a coarse clock, or a clock set back).
timespec changed_now(const timespec& before);
// A record's upload time as a file time; a negative one counts as 0.
timespec upload_time(const core::api::FileAttr& f);

// The whole chain of an error on one line, for log lines.
std::string describe(const std::exception& e);
// The status of the daemon's refusal in the error or nested in it; 0 for
// other failures.
long status_of(const std::exception& e);
// A daemon failure as the kernel sees it: the daemon's 404 is "no such
// file", its 400 a name or request it refuses, anything else an I/O error.
int errno_of(const std::exception& e);
// The errno of a failed file operation; EIO for anything else.
int errno_of_io(const std::exception& e);
// The daemon's 507 (its disk is full), or a full /tmp here: the writer
// hears "No space left on device", not an I/O error.
bool out_of_space(const std::exception& e);

// What tells stored versions of a file apart in the daemon's record.
std::string version_of(const core::api::FileAttr& f);
// A file still queued has no hash yet, and its record stamps the version in
// whole seconds: one queued in the last moments may yet be replaced by one
// of the same size within its second.
bool settled(const core::api::FileAttr& f);
// BLAKE3 of the whole file, as the daemon names a stored file's content.
std::string content_hash(const HeldFile& file);

spdlog::logger& fs_log();
uint64_t random_u64();

}  // namespace morvane::mount::detail
