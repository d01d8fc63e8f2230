/*
 * Splits the chunk store's bytes into hosted and own, from the running figures or else by sorting
 * files on their names alone. The slow path asks the manifest for the owner's ids first, then
 * walks the directory on the blocking executor.
 */
#include "daemon/p2p/store_space.h"

#include <string>
#include <unordered_set>
#include <vector>

#include "core/db/manifest.h"

namespace morvane::daemon::p2p {

bool is_shard_file_name(std::string_view name) {
  return name.find('_') != std::string_view::npos && name.find('.') == std::string_view::npos;
}

bool is_snapshot_file_name(std::string_view name) {
  // A leading dot rules a name out whatever its tail: ".x.bin" fails, "x.bin.meta" passes.
  if (name.starts_with('.')) return false;
  for (std::string_view tail : {".bin", ".bin.meta", ".bin.incoming", ".bin.incoming.meta"}) {
    if (name.ends_with(tail)) return true;
  }
  return false;
}

awaitable<StoreSpace> measure_store_space(Databases& databases, core::ShardStore store,
                                          asio::any_io_executor blocking) {
  // A store with no usage object also falls through to the walk.
  if (const core::StoreUsage* usage = store.usage(); usage && usage->counted()) {
    const core::StoreFigures f = usage->figures();
    co_return StoreSpace{core::contributed_use(f), f.own_shard_bytes};
  }
  std::vector<std::string> own_ids;
  try {
    auto list = [](core::Manifest& m) { return m.list_local_fragment_ids(); };
    auto listing = databases.with_manifest(std::move(list));
    own_ids = co_await std::move(listing);
  } catch (const std::exception&) {
    // dropped: without the list every shard counts as hosted
  }
  auto walk = [store = std::move(store),
               own = std::unordered_set<std::string>(own_ids.begin(), own_ids.end())]() mutable {
    StoreSpace space;
    for (const auto& [name, size] : store.list_stored_files(store.layout().chunks_dir())) {
      // No file counts twice: a snapshot's name has a '.', which the shard test rejects. A name
      // failing both tests, such as "x.tmp", adds to neither sum.
      if (is_snapshot_file_name(name)) space.hosted += size;
      if (!is_shard_file_name(name)) continue;
      (own.contains(name) ? space.own : space.hosted) += size;
    }
    return space;
  };
  co_return co_await run_on(blocking, std::move(walk));
}

}  // namespace morvane::daemon::p2p
