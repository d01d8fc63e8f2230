/*
 * Turns the differences between successive sealed snapshots into small chained records, and
 * follows that chain back to find the byte ranges an older copy lacks. keep_snapshot_map compares
 * the block nonces of two maps, writes the new map, then a checksummed record naming the new
 * digest and its base. snapshot_changes starts at the current map and walks the records from
 * newest to oldest, uniting their blocks until it meets the caller's base. All state lies in one
 * directory beside the sealed file, so nothing is held between calls. A gap or an unreadable
 * record met on the way gives no answer rather than a partial one.
 */
#include "daemon/maintenance/snapshot_maps.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdlib>
#include <system_error>

#include "core/bytes.h"
#include "core/crypto/crypto.h"
#include "core/env/env.h"

namespace morvane::daemon::maintenance {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kCurrentMap = "current.map";
constexpr std::string_view kChangesExt = ".changes";
constexpr std::string_view kOldMapExt = ".map";
// The read limit for one record: 67,108,864 bytes, room for about 4.19 million runs of 16 bytes.
constexpr size_t kMaxChangesBytes = size_t{64} << 20;
constexpr std::array<uint8_t, 8> kMagic{'m', 'v', 's', 'c', 'h', 'g', '0', '1'};
// magic, digest, sealed size, flags, base digest, base sealed size, base
// plain size, number of runs; then the runs (first block, count) and a
// BLAKE3 of everything before.
constexpr size_t kFields = 8 + 32 + 8 + 8 + 32 + 8 + 8 + 8;
constexpr uint64_t kAfresh = 1;

fs::path maps_dir(const fs::path& sealed_path) { return fs::path(sealed_path.string() + ".maps"); }

// What one snapshot sealed anew over the one before.
struct Changes {
  std::string digest;
  uint64_t sealed_size = 0;
  bool afresh = false;  // sealed afresh: every block is new, there is no base
  std::string base_digest;
  uint64_t base_sealed_size = 0;
  uint64_t base_plain_size = 0;
  // Block numbers of the new snapshot, ascending, with adjacent blocks merged into one run.
  std::vector<std::pair<uint64_t, uint64_t>> runs;  // first block, count
};

// Least significant byte first whatever the host's byte order, so 258 is written as 2, 1 and then
// six zeros.
void put_u64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}
// Does no bounds check: the caller must have made sure that at + 8 bytes are there, as parse does
// by checking the size first.
uint64_t get_u64(std::string_view in, size_t at) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(in[at + i]);
  return v;
}
// Writes 32 bytes even when the text does not parse as a digest (zeros then), because parse finds
// the later fields at fixed offsets.
void put_digest(std::string& out, std::string_view hex) {
  std::array<uint8_t, 32> d{};
  if (auto parsed = core::from_hex_fixed<32>(hex)) d = *parsed;
  out.append(reinterpret_cast<const char*>(d.data()), d.size());
}
std::string get_digest(std::string_view in, size_t at) { return core::to_hex(core::as_bytes(in.substr(at, 32))); }

std::string serialize(const Changes& c) {
  std::string out(kMagic.begin(), kMagic.end());
  put_digest(out, c.digest);
  put_u64(out, c.sealed_size);
  put_u64(out, c.afresh ? kAfresh : 0);
  put_digest(out, c.base_digest);
  put_u64(out, c.base_sealed_size);
  put_u64(out, c.base_plain_size);
  put_u64(out, c.runs.size());
  for (const auto& [first, count] : c.runs) {
    put_u64(out, first);
    put_u64(out, count);
  }
  const auto sum = core::blake3_hash(core::as_bytes(out));
  out.append(reinterpret_cast<const char*>(sum.data()), sum.size());
  return out;
}

// Both sizes are checked before any field is used. The fixed part is 112 bytes and the hash 32, so
// a record of two runs must be exactly 112 + 32 + 32 = 176 bytes.
std::optional<Changes> parse(std::string_view in) {
  if (in.size() < kFields + 32 || !std::equal(kMagic.begin(), kMagic.end(), in.begin())) return std::nullopt;
  const uint64_t runs = get_u64(in, kFields - 8);
  // The count comes from the file, so it is bounded by division first; runs * 16 then cannot
  // overflow and pass for a small size.
  if (runs > (in.size() - kFields - 32) / 16 || in.size() != kFields + runs * 16 + 32) return std::nullopt;
  const auto sum = core::blake3_hash(core::as_bytes(in.substr(0, in.size() - 32)));
  const auto held = core::as_bytes(in.substr(in.size() - 32));
  if (!std::equal(sum.begin(), sum.end(), held.begin())) return std::nullopt;
  Changes c;
  c.digest = get_digest(in, 8);
  c.sealed_size = get_u64(in, 40);
  c.afresh = (get_u64(in, 48) & kAfresh) != 0;
  c.base_digest = get_digest(in, 56);
  c.base_sealed_size = get_u64(in, 88);
  c.base_plain_size = get_u64(in, 96);
  for (uint64_t i = 0; i < runs; ++i) {
    c.runs.emplace_back(get_u64(in, kFields + i * 16), get_u64(in, kFields + i * 16 + 8));
  }
  return c;
}

// The blocks of `map` sealed anew over `previous`, as runs.
std::vector<std::pair<uint64_t, uint64_t>> resealed_runs(const core::SnapshotBlockMap& previous,
                                                         const core::SnapshotBlockMap& map) {
  std::vector<std::pair<uint64_t, uint64_t>> runs;
  for (uint64_t i = 0; i < map.blocks(); ++i) {
    // An equal nonce at the same index means the block was not sealed anew; blocks past the
    // previous map's end count as new. If blocks 2, 3 and 7 differ, the runs are (2, 2) and (7,
    // 1).
    if (i < previous.blocks() && previous.nonces[i] == map.nonces[i]) continue;
    if (!runs.empty() && runs.back().first + runs.back().second == i) {
      ++runs.back().second;
    } else {
      runs.emplace_back(i, 1);
    }
  }
  return runs;
}

// Names "<number>-<digest><ext>" in `dir`, oldest first.
std::vector<std::string> numbered(core::env::Env& env, const fs::path& dir, std::string_view ext) {
  std::vector<std::string> names;
  try {
    for (auto& name : env.list_dir(dir)) {
      // The length and dash tests let callers cut the number at 0 and the digest at 11 without
      // further checks. The ten-digit zero padding makes text order the same as numeric order.
      if (name.size() == 10 + 1 + 64 + ext.size() && name.ends_with(ext) && name[10] == '-') names.push_back(name);
    }
  } catch (const std::system_error&) {
    return {};
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A file that cannot be read and one that parse_fn rejects look the same to the caller; exceptions
// other than std::system_error pass through.
template <class T, class Parse>
std::optional<T> read_as(core::env::Env& env, const fs::path& p, size_t max, Parse parse_fn) {
  try {
    return parse_fn(env.read_file(p, max));
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

std::optional<core::SnapshotBlockMap> read_map(core::env::Env& env, const fs::path& p) {
  return read_as<core::SnapshotBlockMap>(env, p, core::kMaxBlockMapBytes,
                                         [](std::string_view t) { return core::parse_block_map(t); });
}

}  // namespace

std::optional<core::SnapshotBlockMap> last_snapshot_map(core::env::Env& env, const fs::path& sealed_path) {
  const fs::path dir = maps_dir(sealed_path);
  if (auto map = read_map(env, dir / kCurrentMap)) return map;
  // An earlier build kept a whole map a snapshot: its newest is the last.
  const auto old = numbered(env, dir, kOldMapExt);
  if (old.empty()) return std::nullopt;
  return read_map(env, dir / old.back());
}

void keep_snapshot_map(core::env::Env& env, const fs::path& sealed_path, const core::SnapshotBlockMap* previous,
                       const core::SnapshotBlockMap& map, const std::vector<std::string>& keep) {
  const fs::path dir = maps_dir(sealed_path);
  env.create_dirs(dir, 0700);
  // The map goes first. If the record after it is not written, the newest record names another
  // digest than the map, and snapshot_changes gives nothing instead of wrong ranges.
  core::write_block_map_file(env, dir / kCurrentMap, map);

  Changes c;
  c.digest = map.digest;
  c.sealed_size = map.sealed_size;
  c.afresh = previous == nullptr;
  if (previous != nullptr) {
    c.base_digest = previous->digest;
    c.base_sealed_size = previous->sealed_size;
    c.base_plain_size = previous->plain_size;
    c.runs = resealed_runs(*previous, map);
  }
  auto names = numbered(env, dir, kChangesExt);
  uint64_t number = 1;
  if (!names.empty()) number = std::strtoull(names.back().substr(0, 10).c_str(), nullptr, 10) + 1;
  const std::string name = fmt::format("{:010}-{}{}", number % 10000000000ull, map.digest, kChangesExt);
  // A lost record only costs the peers behind it the whole snapshot once.
  env.replace_file(dir / name, serialize(c), 0600, core::env::Durability::Deferred);
  names.push_back(name);

  // Kept: the newest few, and back to the oldest snapshot a peer holds.
  auto held = [&keep](const std::string& n) {
    return std::find(keep.begin(), keep.end(), n.substr(11, 64)) != keep.end();
  };
  // With 12 records the newest 8 stay, so from is 4; if names[1] carries a digest in `keep`, from
  // drops to 1 and only names[0] goes.
  size_t from = names.size() > kKeptSnapshotMaps ? names.size() - kKeptSnapshotMaps : 0;
  for (size_t i = 0; i < from; ++i) {
    if (held(names[i])) {
      from = i;
      break;
    }
  }
  // The upper limit wins over `keep`: of 300 records the oldest 44 go even if a peer holds one of
  // them.
  from = std::max(from, names.size() - std::min(names.size(), kMaxKeptSnapshotChanges));
  for (size_t i = 0; i < from; ++i) env.remove(dir / names[i]);
  // Must come after current.map is written, since last_snapshot_map falls back on these older maps
  // when it cannot read that one.
  for (const auto& old : numbered(env, dir, kOldMapExt)) env.remove(dir / old);
}

// For records A to B, B to C and C to D and a peer holding B, the walk applies C to D, then B to
// C, and stops there because that record's base is B.
std::optional<std::vector<core::ByteRange>> snapshot_changes(core::env::Env& env, const fs::path& sealed_path,
                                                             std::string_view base_digest, uint64_t base_size,
                                                             std::string_view digest, uint64_t size) {
  const fs::path dir = maps_dir(sealed_path);
  const auto next = read_map(env, dir / kCurrentMap);
  if (!next || next->digest != digest || next->sealed_size != size) return std::nullopt;
  const auto names = numbered(env, dir, kChangesExt);
  std::vector<bool> changed(next->blocks());
  std::string want(digest);
  uint64_t want_size = size;
  // From the last snapshot back, each record must name the one before it.
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    const auto c = read_as<Changes>(env, dir / *it, kMaxChangesBytes, parse);
    // Sealing afresh breaks the chain: such a record has no base, so nothing an older holder has
    // can be reused.
    if (!c || c->afresh || c->digest != want || c->sealed_size != want_size) return std::nullopt;
    for (const auto& [first, count] : c->runs) {
      // An older record may name blocks beyond the end of a snapshot that has shrunk since; they
      // are skipped, and a run crossing the end is cut to fit.
      if (first >= changed.size()) continue;
      const uint64_t n = std::min<uint64_t>(count, changed.size() - first);
      std::fill_n(changed.begin() + static_cast<ptrdiff_t>(first), n, true);
    }
    if (c->base_digest == base_digest && c->base_sealed_size == base_size) {
      // A block the base held shorter, or not at all, goes whatever the
      // records say.
      for (uint64_t i = 0; i < next->blocks(); ++i) {
        const uint64_t at = i * next->block_size;
        const uint64_t held =
            at < c->base_plain_size ? std::min<uint64_t>(next->block_size, c->base_plain_size - at) : 0;
        // For example, with blocks of 100 bytes, a base of 250 and a new plain size of 320, block
        // 2 was held with 50 bytes and block 3 with 0, so both are sent.
        if (held != next->block_length(i)) changed[i] = true;
      }
      return core::changed_ranges(*next, changed);
    }
    want = c->base_digest;
    want_size = c->base_sealed_size;
  }
  return std::nullopt;
}

}  // namespace morvane::daemon::maintenance
