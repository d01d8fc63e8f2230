/*
 * Passes a sealed snapshot on through two files beside the sealed path, the copy and its block
 * map. The map marks the hand-over as complete: it is removed before the copy starts and written
 * after it ends, and the taker looks for it first. A hand-over cut short in between therefore
 * reads as none.
 */
#include "core/db/snapshot_handover.h"

#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "core/env/env.h"

namespace morvane::core {
namespace {

namespace fs = std::filesystem;

fs::path with_suffix(const fs::path& p, std::string_view suffix) { return fs::path(p.string() + std::string(suffix)); }
fs::path handed_file(const fs::path& sealed_path) { return with_suffix(sealed_path, ".restored"); }
fs::path handed_map(const fs::path& sealed_path) { return with_suffix(sealed_path, ".restored.map"); }


void copy_file(env::Env& env, const fs::path& from, const fs::path& to) {
  const fs::path tmp = with_suffix(to, ".tmp");
  env.remove(tmp);
  try {
    auto in = env.open(from, env::OpenOptions::read());
    auto out = env.open(tmp, env::OpenOptions::create_new(0600));
    std::vector<uint8_t> buf(1 << 20);
    // A read may fill only part of the buffer, so just n bytes go out; with full reads, 2.5 MiB
    // goes as 1, 1 and 0.5 MiB.
    for (size_t n; (n = in->read(buf)) != 0;) out->write_all(std::span<const uint8_t>(buf.data(), n));
    // Synced before the rename, so that the final name does not come to stand for data still
    // unwritten.
    out->sync();
    out->close();
    env.rename(tmp, to);
  } catch (...) {
    env.remove(tmp);
    throw;
  }
}

}  // namespace

fs::path sealed_snapshot_beside(const fs::path& manifest_db) { return manifest_db.parent_path() / "manifest.snapshot"; }

void hand_over_snapshot(env::Env& env, const fs::path& sealed_path, const fs::path& fetched,
                        const SnapshotBlockMap& map) {
  // An earlier hand-over's map must not be taken with this file.
  env.remove(handed_map(sealed_path));
  copy_file(env, fetched, handed_file(sealed_path));
  env.replace_file(handed_map(sealed_path), serialize_block_map(map), 0600);
}

void withdraw_handed_snapshot(env::Env& env, const fs::path& sealed_path) {
  // The map goes first: should the file then stay, it is not taken without a map. Each removal has
  // its own try, so one failure does not skip the other.
  for (const auto& p : {handed_map(sealed_path), handed_file(sealed_path)}) {
    try {
      env.remove(p);
    } catch (const std::system_error&) {
      // dropped: what is left costs the peers one whole snapshot at most
    }
  }
}

std::optional<SnapshotBlockMap> take_handed_snapshot(env::Env& env, const fs::path& sealed_path) {
  std::string text;
  try {
    text = env.read_file(handed_map(sealed_path), kMaxBlockMapBytes);
  } catch (const std::system_error&) {
    return std::nullopt;  // none waits
  }
  auto map = parse_block_map(text);
  try {
    if (map && env.stat(handed_file(sealed_path))) {
      // Moved before the map is removed: a stop in between leaves a map without a file, which the
      // next call drops.
      env.rename(handed_file(sealed_path), sealed_path);
    } else {
      map.reset();
    }
  } catch (const std::system_error&) {
    map.reset();
  }
  try {
    env.remove(handed_map(sealed_path));
  } catch (const std::system_error&) {
    // dropped: a map left behind finds no file the next time
  }
  return map;
}

}  // namespace morvane::core
