// The manifest snapshot sealed block by block, so that a change to a few
// pages of manifest.db changes a few blocks of the snapshot and a peer can
// be sent only those:
//
//   preamble  24 bytes   magic "mvsnapb1", block size (u32 LE), 0 (u32),
//                        size of manifest.db (u64 LE)
//   block i   nonce (12) | AES-256-GCM ciphertext of bytes [i*B, i*B+B) of
//                        manifest.db (the last one may be shorter) | tag (16)
//                        associated data: magic, block size, i (u64 LE)
//   trailer   nonce (12) | ciphertext of BLAKE3(preamble, every block's
//                        nonce in order) (32) | tag (16)
//                        associated data: the preamble and 0xff
//
// all under the owner's session key. A block whose plaintext did not change
// keeps its bytes from the previous snapshot (left in place or copied,
// never encrypted again under its nonce); a changed block is sealed with a fresh nonce, and the
// trailer with a fresh nonce on every snapshot. The trailer binds the whole:
// a block of another snapshot (other nonce), a block moved to another
// place (other associated data), a cut or a grown file (other preamble) do
// not open.
//
// The owner keeps a map of the last snapshot it built (block nonces and
// the BLAKE3 of each plaintext block): the next snapshot is built against
// it, and what a peer holding an earlier snapshot lacks is read off the
// blocks each snapshot since sealed anew.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "core/crypto/blake3_tree.h"
#include "core/crypto/crypto.h"

namespace morvane::core {
namespace env {
class Env;
}

inline constexpr uint32_t kSnapshotBlockSize = 4096;
inline constexpr size_t kBlockSnapshotPreamble = 24;
inline constexpr size_t kBlockSnapshotRecordOverhead = kNonceSize + kGcmTagSize;
inline constexpr size_t kBlockSnapshotTrailer = kNonceSize + 32 + kGcmTagSize;

// The BLAKE3 of each block of kSnapshotBlockSize bytes of a file, in order.
using BlockHashes = std::vector<std::array<uint8_t, 32>>;

struct SnapshotBlockMap {
  uint32_t block_size = 0;
  uint64_t plain_size = 0;
  // Tells the session key the blocks were sealed under (a one-way
  // derivation): blocks of another key are never reused.
  std::array<uint8_t, 32> key_id{};
  std::vector<Nonce> nonces;
  std::vector<std::array<uint8_t, 32>> plain;  // BLAKE3 of each block's plaintext
  uint64_t sealed_size = 0;
  std::string digest;  // BLAKE3 of the sealed file, 64 hex digits

  uint64_t blocks() const { return nonces.size(); }
  uint64_t block_length(uint64_t i) const;
  uint64_t record_offset(uint64_t i) const;
};

// Whether `head` (at least the first 8 bytes of a snapshot) begins a
// block-sealed snapshot. A snapshot of the single-seal form begins with a
// random nonce.
bool is_block_snapshot(ByteView head);

// The chaining value of each piece of a sealed file (blake3_tree.h), so
// that its digest after a change is taken from the pieces the change
// touched.
using SealedPieces = std::vector<Blake3Cv>;

// Seals the file at `source` into a new file `dest` (0600, replacing any).
// Blocks whose plaintext matches `previous` (built under the same key and
// block size, its sealed file at `previous_sealed`) are copied from there.
// `pieces`: also the new file's pieces.
SnapshotBlockMap seal_snapshot_blocks(env::Env& env, const std::filesystem::path& source,
                                      const std::filesystem::path& dest, const Key& key,
                                      const SnapshotBlockMap* previous, const std::filesystem::path& previous_sealed,
                                      uint32_t block_size = kSnapshotBlockSize, SealedPieces* pieces = nullptr);

// Seals `source` over the sealed file at `sealed`, which `previous` must
// describe exactly (its digest is checked first): only the preamble, the
// blocks whose plaintext changed and the trailer are written, so a small
// change writes a few blocks. Nothing, and nothing written, when the file
// is not the one `previous` describes or was sealed under another key: the
// caller then seals afresh. A failure part way leaves a file that no
// longer matches `previous`, which the next call finds.
// `source_hashes`: the hash of each block of `source` as it is (from
// copy_changed_blocks), when known; then only the blocks that changed are
// read from it. The sealed file is read once: the records sealed anew wait
// in memory until it is known to be the one `previous` describes, up to
// `held_bound` bytes; past that it is read a second time instead.
// `pieces`: also the resealed file's pieces.
inline constexpr uint64_t kResealHeldBytes = uint64_t{32} << 20;
std::optional<SnapshotBlockMap> reseal_snapshot_blocks(env::Env& env, const std::filesystem::path& source,
                                                       const std::filesystem::path& sealed, const Key& key,
                                                       const SnapshotBlockMap& previous,
                                                       const BlockHashes* source_hashes = nullptr,
                                                       uint64_t held_bound = kResealHeldBytes,
                                                       SealedPieces* pieces = nullptr);

// The same without reading either file whole, for a caller that knows the
// sealed file at `sealed` is, byte for byte, the one `previous` describes,
// with `pieces` its pieces (it sealed it and nothing wrote it since), and
// that `source` differs from the plaintext `previous` describes at most in
// the blocks `touched` and where its length changed. Reads those blocks of
// `source` and, of the sealed file, the pieces its new records, preamble and
// trailer fall in; `pieces_out` gets the new file's pieces. Nothing, and
// nothing written, when `previous` or `pieces` do not fit the file or the
// key: the caller then reseals by the road above. A failure part way leaves
// a file that no longer matches `previous`.
std::optional<SnapshotBlockMap> reseal_known_snapshot_blocks(env::Env& env, const std::filesystem::path& source,
                                                             const std::filesystem::path& sealed, const Key& key,
                                                             const SnapshotBlockMap& previous,
                                                             const SealedPieces& pieces,
                                                             const std::vector<uint64_t>& touched,
                                                             SealedPieces& pieces_out);

// Brings the file `dest` (created 0600 when missing) to the bytes of
// `source`, writing only the blocks that differ: the plain copy kept
// between snapshots costs the disk what changed. Returns the bytes written.
// With `hashes`, also the hash of each block of `dest` as it now is, from
// the bytes read here: a seal of `dest` right after need not read it again.
uint64_t copy_changed_blocks(env::Env& env, const std::filesystem::path& source, const std::filesystem::path& dest,
                             BlockHashes* hashes = nullptr);

// The same when `dest` (which must exist) is known to hold the bytes of
// `source` but in the blocks `listed` and from block `from` on: reads and
// compares only those. Returns the blocks that differed (now written), in
// order.
std::vector<uint64_t> copy_listed_blocks(env::Env& env, const std::filesystem::path& source,
                                         const std::filesystem::path& dest, const std::vector<uint64_t>& listed,
                                         uint64_t from);

// The manifest.db bytes of a block-sealed snapshot. Throws Error "Manifest
// snapshot too short (corrupted?)" for a file whose length does not fit
// its preamble and CryptoError (DecryptionFailed) when any block, the
// trailer or the binding of the whole does not check out.
Bytes open_block_snapshot(ByteView snapshot, const Key& key);
// The same from the file `source` to a new file `dest`, which is removed
// again unless the whole checks out. Returns the snapshot's map, the one its
// sealer kept: a node rebuilt from this snapshot seals its next one over it.
SnapshotBlockMap open_block_snapshot_file(env::Env& env, const std::filesystem::path& source,
                                          const std::filesystem::path& dest, const Key& key);

// The map as the owner keeps it on disk, and back; nothing for bytes that
// are not a whole map. A checksum over the whole, in the header, tells a
// map torn by a crash part way through an update.
std::string serialize_block_map(const SnapshotBlockMap& map);
std::optional<SnapshotBlockMap> parse_block_map(std::string_view text);
// The most a map file is read for (a map of a snapshot far larger than any).
inline constexpr size_t kMaxBlockMapBytes = size_t{64} << 20;

// Brings the map file at `path` (created 0600 when missing) to `map` where
// it lies: only the entries that differ from what the file holds, then the
// header, are written, so a small change writes a few entries. A crash part
// way leaves a file that parse_block_map refuses. Returns the bytes written.
uint64_t write_block_map_file(env::Env& env, const std::filesystem::path& path, const SnapshotBlockMap& map);

struct ByteRange {
  uint64_t offset = 0;
  uint64_t length = 0;
  bool operator==(const ByteRange&) const = default;
};
// The ranges of `next`'s sealed file that a holder of `base`'s sealed file
// lacks (the preamble, the trailer and every block sealed anew), adjacent
// ones joined; nothing when the two do not share a block size.
std::optional<std::vector<ByteRange>> changed_ranges(const SnapshotBlockMap& base, const SnapshotBlockMap& next);
// The same from which blocks of `next` were sealed since the base (`changed`,
// one flag a block; blocks past its end count as changed).
std::vector<ByteRange> changed_ranges(const SnapshotBlockMap& next, const std::vector<bool>& changed);

}  // namespace morvane::core
