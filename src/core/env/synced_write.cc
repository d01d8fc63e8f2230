/*
 * Makes a written file last by syncing its content first and its directory entry second.
 */
#include "core/env/synced_write.h"

#include "core/env/file_reads.h"

namespace morvane::core::env {

void write_file_synced(core::env::Env& env, const std::filesystem::path& p, std::string_view data,
                       const core::env::OpenOptions& options) {
  // Asked before the open, which may create the file; afterwards nothing would tell whether a
  // failed write may remove it.
  const bool existed = path_exists(env, p);
  auto file = env.open(p, options);
  try {
    file->write_all(data);
    file->sync();
    file->close();
  } catch (...) {
    file.reset();
    if (!existed) {
      try {
        env.remove(p);
      } catch (const std::system_error&) {
        // dropped: the write's error is the one to report
      }
    }
    throw;
  }
  env.sync_dir(p.has_parent_path() ? p.parent_path() : std::filesystem::path("."));
}

}  // namespace morvane::core::env
