/*
 * Turns clock readings, daemon records and failures into what the filesystem answers with: file
 * times, errno values and version strings. Errors may be nested, so status_of and out_of_space
 * search inward, errno_of builds on status_of, and errno_of_io looks at the outermost error alone.
 * The functions keep no state of their own between calls.
 */
#include "mount/fs_support.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "core/crypto/crypto.h"
#include "core/error.h"
#include "mount/daemon_api.h"
#include "mount/log.h"

namespace morvane::mount::detail {

namespace {
constexpr uint64_t kHashSlice = uint64_t{4} << 20;
}  // namespace

timespec now_realtime() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  return t;
}

bool later(const timespec& a, const timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

// Carries into the seconds: 5 s and 999999999 ns becomes 6 s and 0 ns.
timespec just_after(timespec t) {
  if (++t.tv_nsec == 1000000000) {
    t.tv_nsec = 0;
    ++t.tv_sec;
  }
  return t;
}

// The result is strictly later than `before`; an equal clock reading also takes the extra
// nanosecond.
timespec changed_now(const timespec& before) {
  const timespec now = now_realtime();
  return later(now, before) ? now : just_after(before);
}

timespec upload_time(const core::api::FileAttr& f) {
  return timespec{static_cast<time_t>(std::max<int64_t>(f.upload_date, 0)), 0};
}

std::string describe(const std::exception& e) {
  std::string out;
  for (const auto& m : core::error_chain(e)) out += (out.empty() ? "" : ": ") + m;
  return out;
}

// The outermost StatusError decides. rethrow_if_nested returns quietly when nothing is nested,
// which ends the recursion with 0.
long status_of(const std::exception& e) {
  if (const auto* s = dynamic_cast<const StatusError*>(&e)) return s->status();
  try {
    std::rethrow_if_nested(e);
  } catch (const std::exception& inner) {
    return status_of(inner);
  } catch (...) {
  }
  return 0;
}

int errno_of(const std::exception& e) {
  switch (status_of(e)) {
    case 404: return ENOENT;
    case 400: return EINVAL;
    default: return EIO;
  }
}

int errno_of_io(const std::exception& e) {
  if (const auto* s = dynamic_cast<const std::system_error*>(&e); s && s->code().category() == std::generic_category())
    return s->code().value();
  return EIO;
}

// Each level is tested for both causes, so ENOSPC nested inside a daemon's 500 still counts.
bool out_of_space(const std::exception& e) {
  if (status_of(e) == 507) return true;
  if (const auto* s = dynamic_cast<const std::system_error*>(&e);
      s && s->code().category() == std::generic_category() && (s->code().value() == ENOSPC || s->code().value() == EDQUOT))
    return true;
  try {
    std::rethrow_if_nested(e);
  } catch (const std::exception& inner) {
    return out_of_space(inner);
  } catch (...) {
  }
  return false;
}

// Size 3, one chunk, time 5, no folder and hash ab12 give "3:1:5:0:ab12". A new upload time alone
// changes the string.
std::string version_of(const core::api::FileAttr& f) {
  return fmt::format("{}:{}:{}:{}:{}", f.size, f.chunks_count, f.upload_date, f.is_dir ? 1 : 0, f.blake3_hash);
}

// Without a hash, a file stamped 100 is unsettled through second 102 and settled from 103.
bool settled(const core::api::FileAttr& f) {
  return !f.blake3_hash.empty() || f.upload_date < static_cast<int64_t>(::time(nullptr)) - 2;
}

// Reads slice by slice to bound memory; an empty file skips the loop and gets the hash of no
// bytes.
std::string content_hash(const HeldFile& file) {
  core::Blake3Hasher hasher;
  core::Bytes slice;
  for (uint64_t at = 0; at < file.size(); at += kHashSlice) {
    file.read(at, kHashSlice, slice);
    hasher.update(slice);
  }
  return hasher.finalize_hex();
}

spdlog::logger& fs_log() { return log(kTargetFs); }

uint64_t random_u64() {
  uint64_t n = 0;
  core::random_fill(reinterpret_cast<uint8_t*>(&n), sizeof n);
  return n;
}

}  // namespace morvane::mount::detail
