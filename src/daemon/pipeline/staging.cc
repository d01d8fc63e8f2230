#include "daemon/pipeline/staging.h"

#include <unordered_set>
#include <vector>

#include "core/db/manifest.h"
#include "daemon/pipeline/pipeline.h"

namespace morvane::daemon::pipeline {

namespace {

// Only the queue route's own names: 32 hex characters and ".inbox".
bool is_staging_name(const std::string& name) {
  constexpr std::string_view kSuffix = ".inbox";
  return name.size() > kSuffix.size() && name.ends_with(kSuffix);
}

// The staging files in `inbox` (regular files of staging names).
std::vector<std::pair<std::string, uint64_t>> staging_files(core::env::Env& env,
                                                            const std::filesystem::path& inbox) {
  std::vector<std::pair<std::string, uint64_t>> out;
  try {
    for (auto& [name, info] : env.list_dir_stats(inbox, false)) {
      if (info && info->type == core::env::FileInfo::Type::Regular && is_staging_name(name)) {
        out.emplace_back(name, info->size);
      }
    }
  } catch (const std::exception&) {
    // no inbox yet (or none readable): nothing staged
  }
  return out;
}

// The file names the manifest's queued rows name.
std::unordered_set<std::string> named_by_rows(core::Manifest& manifest) {
  std::unordered_set<std::string> out;
  for (const auto& [vpath, inbox_path] : manifest.list_inbox_files()) {
    out.insert(std::filesystem::path(inbox_path).filename().string());
  }
  return out;
}

// Removes the named files of `inbox`; how many went.
size_t remove_all(core::env::Env& env, const std::filesystem::path& inbox,
                  const std::vector<std::string>& names) {
  size_t removed = 0;
  for (const auto& name : names) {
    try {
      if (env.remove(inbox / name)) ++removed;
    } catch (const std::exception&) {
      // left for the next sweep
    }
  }
  return removed;
}

}  // namespace

StagingPlacements::Hold::~Hold() {
  if (!owner_) return;
  std::lock_guard lock(owner_->m_);
  owner_->names_.erase(owner_->names_.find(name_));
}

StagingPlacements::Hold StagingPlacements::hold(std::string name) {
  std::lock_guard lock(m_);
  names_.insert(name);
  return Hold(*this, std::move(name));
}

bool StagingPlacements::placing(const std::string& name) const {
  std::lock_guard lock(m_);
  return names_.contains(name);
}

StagingFigures measure_staging(core::env::Env& env, const std::filesystem::path& inbox) {
  StagingFigures f;
  for (const auto& [name, size] : staging_files(env, inbox)) {
    ++f.files;
    f.bytes += size;
  }
  return f;
}

size_t remove_unreferenced_staging(core::env::Env& env, const std::filesystem::path& inbox,
                                   core::Manifest& manifest) {
  const auto files = staging_files(env, inbox);
  if (files.empty()) return 0;
  const auto named = named_by_rows(manifest);
  std::vector<std::string> going;
  for (const auto& [name, size] : files) {
    if (!named.contains(name)) going.push_back(name);
  }
  return remove_all(env, inbox, going);
}

awaitable<size_t> sweep_staging(Pipeline& pipe, std::filesystem::path inbox) {
  auto& env = pipe.deps().env;
  // The folder is listed before the rows are read: a file listed here was
  // made after its queue request took its hold, so the rows read next name
  // it, or its hold still stands, or its row is gone for good.
  auto list = [&env, &inbox] { return staging_files(env, inbox); };
  const auto files = co_await run_on(pipe.blocking(), std::move(list));
  if (files.empty()) co_return 0;
  auto& placements = pipe.staging();
  auto judge = [&files, &placements](core::Manifest& m) {
    const auto named = named_by_rows(m);
    std::vector<std::string> going;
    for (const auto& [name, size] : files) {
      // The holds are read in the same manifest job: a hold dropped before
      // it was dropped after its row's job, which the rows above include.
      if (!named.contains(name) && !placements.placing(name)) going.push_back(name);
    }
    return going;
  };
  auto judging = pipe.deps().databases.with_manifest(std::move(judge));
  const std::vector<std::string> going = co_await std::move(judging);
  if (going.empty()) co_return 0;
  auto remove = [&env, &inbox, &going] { return remove_all(env, inbox, going); };
  const size_t removed = co_await run_on(pipe.blocking(), std::move(remove));
  co_return removed;
}

void remove_staging_file(core::env::Env& env, const std::string& path) noexcept {
  try {
    env.remove(path);
  } catch (...) {
    // left for the next sweep
  }
}

}  // namespace morvane::daemon::pipeline
