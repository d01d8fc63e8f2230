// The staging inbox (data/inbox): a file queued through the queue route
// waits there, named by its manifest row, until a sync pass uploads it.
// A file no row names any more (its row was replaced or removed, or the
// daemon stopped between placing it and writing its row) is swept away.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "core/env/env.h"
#include "daemon/runtime/runtime.h"

namespace morvane::core {
class Manifest;
}

namespace morvane::daemon::pipeline {

class Pipeline;

// Names of staging files a queue request is placing: a file appears before
// the row that names it is written, so a sweep must leave these alone.
class StagingPlacements {
 public:
  // Keeps `name` listed until dropped. Taken before the file is made and
  // dropped only once the manifest job writing its row has ended.
  class Hold {
   public:
    Hold(StagingPlacements& owner, std::string name) : owner_(&owner), name_(std::move(name)) {}
    Hold(Hold&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), name_(std::move(o.name_)) {}
    Hold& operator=(Hold&&) = delete;
    ~Hold();

   private:
    StagingPlacements* owner_;
    std::string name_;
  };

  Hold hold(std::string name);
  bool placing(const std::string& name) const;

 private:
  mutable std::mutex m_;
  std::multiset<std::string> names_;
};

// What staging holds on disk: its files and their bytes.
struct StagingFigures {
  uint64_t files = 0;
  uint64_t bytes = 0;
};

// Every staging file in `inbox` now; a missing or unreadable folder holds
// nothing. Blocks.
StagingFigures measure_staging(core::env::Env& env, const std::filesystem::path& inbox);

// Removes the staging files in `inbox` that no row of `manifest` names; for
// start-up, before any request can be placing one. Returns how many went.
// Blocks.
size_t remove_unreferenced_staging(core::env::Env& env, const std::filesystem::path& inbox,
                                   core::Manifest& manifest);

// The same while the node serves: files a queue request is placing stay.
awaitable<size_t> sweep_staging(Pipeline& pipe, std::filesystem::path inbox);

// Removes one staging file a row no longer names; a failure leaves it for
// the next sweep. Blocks.
void remove_staging_file(core::env::Env& env, const std::string& path) noexcept;

}  // namespace morvane::daemon::pipeline
