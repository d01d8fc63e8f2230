/*
 * Seals a manifest file as a run of separately encrypted blocks, so that the next snapshot can
 * keep the records of unchanged blocks byte for byte and only the rest has to be sent again. A
 * sealed file is a preamble, one record per block and a trailer that binds the preamble and the
 * order of the record nonces. Sealing and opening both yield a SnapshotBlockMap (nonce and
 * plaintext hash per block), and the next seal or reseal compares the source with that map to
 * decide what to keep. The map is stored on its own through serialize_block_map and
 * parse_block_map, while the copy functions keep a plain copy in step with its source and report
 * what changed, which the reseals take as input.
 */
#include "core/db/snapshot_blocks.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <system_error>
#include <span>

#include "core/crypto/blake3_tree.h"
#include "core/env/env.h"
#include "core/error.h"

namespace morvane::core {
namespace {

namespace fs = std::filesystem;

// Opens the preamble and also goes into the associated data of every block, so changing it makes
// existing snapshots unreadable and not merely unrecognised.
constexpr std::array<uint8_t, 8> kMagic{'m', 'v', 's', 'n', 'a', 'p', 'b', '1'};
// A map of an earlier build (without the checksum) is still read once, so
// that the first snapshot after an upgrade seals over the last one.
constexpr std::array<uint8_t, 8> kMapMagicV1{'m', 'v', 's', 'm', 'a', 'p', '0', '1'};
// Tells parse_block_map that a checksum follows the fields and that the entries begin after it.
constexpr std::array<uint8_t, 8> kMapMagic{'m', 'v', 's', 'm', 'a', 'p', '0', '2'};
// Both bounds are checked on sizes read from a file: the lower one keeps block_count from dividing
// by zero, the upper one limits the record buffers.
constexpr uint32_t kMinBlock = 512;
constexpr uint32_t kMaxBlock = 1u << 20;
// The fields, then (from the second form on) a BLAKE3 of the fields and
// every entry, written last: a map torn part way through an update in
// place does not check out.
constexpr size_t kMapFields = 8 + 4 + 4 + 8 + 8 + 32 + 32 + 8;
// With a 12-byte nonce the fields take 104 bytes, the checksum sits at 104 to 135, and entry i
// starts at 136 + 44 * i, so entry 2 is at 224.
constexpr size_t kMapHeader = kMapFields + 32;
constexpr size_t kMapEntry = kNonceSize + 32;

// Least significant byte first whatever the machine's own order, as the bytes go into files and
// associated data: 0x1000 becomes 00 10 00 00.
void put_u32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put_u64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
// Starts at the highest byte and shifts it up, which undoes put_u32.
uint32_t get_u32(const uint8_t* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
uint64_t get_u64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

using Preamble = std::array<uint8_t, kBlockSnapshotPreamble>;

// Layout: magic at 0, block size at 8, four zero bytes at 12, plaintext size at 16. open_blocks
// refuses a snapshot whose four bytes at 12 are not zero, so they cannot take a meaning without a
// change there.
Preamble make_preamble(uint32_t block_size, uint64_t plain_size) {
  Preamble p{};
  std::copy(kMagic.begin(), kMagic.end(), p.begin());
  put_u32(p.data() + 8, block_size);
  put_u32(p.data() + 12, 0);
  put_u64(p.data() + 16, plain_size);
  return p;
}

// Binds a record to its block size and its place, so a record moved to another index does not
// open. The plaintext size is left out on purpose: with it, a manifest that grew by one block
// would invalidate every record and none could be kept. The size is bound by the trailer instead.
std::array<uint8_t, 20> block_aad(uint32_t block_size, uint64_t index) {
  std::array<uint8_t, 20> a{};
  std::copy(kMagic.begin(), kMagic.end(), a.begin());
  put_u32(a.data() + 8, block_size);
  put_u64(a.data() + 12, index);
  return a;
}

// The whole preamble plus one closing byte. It is longer than the 20 bytes of block_aad, so a
// block record cannot pass for a trailer nor a trailer for a block.
std::array<uint8_t, kBlockSnapshotPreamble + 1> trailer_aad(const Preamble& p) {
  std::array<uint8_t, kBlockSnapshotPreamble + 1> a{};
  std::copy(p.begin(), p.end(), a.begin());
  a.back() = 0xff;
  return a;
}

// Frees the context on every way out of seal_one and open_one, the throwing ones included.
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// One AES-256-GCM seal with associated data and a fresh random nonce: writes
// nonce, ciphertext and tag to `out` (plain.size() + 28 bytes).
void seal_one(const Key& key, ByteView aad, ByteView plain, uint8_t* out) {
  // Drawn anew for each call, since GCM breaks down when a nonce is used twice under one key. The
  // rest of the code also leans on it: equal nonces at the same index mean the same record, which
  // is how changed_ranges compares two maps.
  Nonce nonce = random_array<kNonceSize>();
  Ctx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // An update with no output buffer feeds the associated data, which has to go in before the first
  // plaintext byte.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1)
    throw CryptoError::encryption_failed();
  std::copy(nonce.begin(), nonce.end(), out);
  uint8_t* ct = out + kNonceSize;
  if (!plain.empty() && (EVP_EncryptUpdate(ctx.get(), ct, &len, plain.data(), static_cast<int>(plain.size())) != 1 ||
                         static_cast<size_t>(len) != plain.size()))
    throw CryptoError::encryption_failed();
  // GCM is a stream mode and gives no bytes at the end, so this buffer only satisfies the call.
  // The tag can be fetched only after the final step.
  uint8_t none[16];
  if (EVP_EncryptFinal_ex(ctx.get(), none, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kGcmTagSize, ct + plain.size()) != 1)
    throw CryptoError::encryption_failed();
}

// Opens one sealed record (nonce, ciphertext, tag) into `plain`
// (record.size() - 28 bytes).
void open_one(const Key& key, ByteView aad, ByteView record, uint8_t* plain) {
  // Without this check the subtraction below would wrap to a huge length for a record shorter than
  // nonce and tag.
  if (record.size() < kBlockSnapshotRecordOverhead) throw CryptoError::decryption_failed();
  const size_t n = record.size() - kBlockSnapshotRecordOverhead;
  Ctx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), record.data()) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1)
    throw CryptoError::decryption_failed();
  // The bytes land in `plain` before the tag is checked, so the caller may use them only once this
  // function has returned without throwing.
  if (n > 0 && (EVP_DecryptUpdate(ctx.get(), plain, &len, record.data() + kNonceSize, static_cast<int>(n)) != 1 ||
                static_cast<size_t>(len) != n))
    throw CryptoError::decryption_failed();
  // Copied out because the control call takes a pointer to non-const, while the record is a
  // read-only view.
  std::array<uint8_t, kGcmTagSize> tag{};
  std::copy_n(record.data() + kNonceSize + n, kGcmTagSize, tag.begin());
  uint8_t none[16];
  // The expected tag must be set before the final step, as that step does the comparison and
  // reports a mismatch.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kGcmTagSize, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), none, &len) != 1)
    throw CryptoError::decryption_failed();
}

// Lets a map say which key sealed its snapshot without holding the key. The context string is part
// of the result: with another string no stored map would match its key any more, and everything
// would be sealed anew.
std::array<uint8_t, 32> key_id_of(const Key& key) {
  return blake3_derive_key("morvane manifest snapshot blocks key id", ByteView(key.data(), key.size()));
}

// Rounds up, so a short last block counts: 1300 bytes in blocks of 512 give (1300 + 511) / 512 = 3
// blocks. An empty file has none. `block_size` must not be zero.
uint64_t block_count(uint64_t plain_size, uint32_t block_size) { return (plain_size + block_size - 1) / block_size; }

// Sealed length for a plaintext of `plain_size` in blocks of `block_size`,
// or nothing when it does not fit 64 bits.
std::optional<uint64_t> sealed_length(uint64_t plain_size, uint32_t block_size) {
  // The wrapped count a plaintext size near 2^64 would give is not used, as the limit in the next
  // line turns such a size away. Below 2^48 the sum stays far from 64 bits: even with 512-byte
  // blocks the overhead is at most 2^39 * 28. For 1300 bytes in blocks of 512 the result is 1300 +
  // 3 * 28 plus preamble and trailer.
  const uint64_t n = block_count(plain_size, block_size);
  if (plain_size > (uint64_t{1} << 48)) return std::nullopt;
  return kBlockSnapshotPreamble + n * kBlockSnapshotRecordOverhead + plain_size + kBlockSnapshotTrailer;
}

// Loops because one read may return fewer bytes than asked for. Zero bytes before `len` is reached
// means the file ends early, which is an error here, whereas read_upto returns the shorter count.
void read_exact(env::File& f, uint64_t offset, uint8_t* out, size_t len) {
  size_t got = 0;
  while (got < len) {
    const size_t n = f.read_at(offset + got, std::span<uint8_t>(out + got, len - got));
    if (n == 0) throw Error("Manifest snapshot too short (corrupted?)");
    got += n;
  }
}

// The opening of a block-sealed snapshot over any source of bytes: nothing
// written to `put` may be trusted until this returns. Returns the
// snapshot's map, as its sealer kept it: the sealed bytes are read in order
// but for the trailer, which is hashed last.
SnapshotBlockMap open_blocks(uint64_t size, const std::function<void(uint64_t, uint8_t*, size_t)>& read,
                             const std::function<void(ByteView)>& put, const Key& key) {
  // Keeps the trailer's offset, size minus trailer length, from wrapping below zero.
  if (size < kBlockSnapshotPreamble + kBlockSnapshotTrailer) throw Error("Manifest snapshot too short (corrupted?)");
  Preamble pre{};
  read(0, pre.data(), pre.size());
  if (!std::equal(kMagic.begin(), kMagic.end(), pre.begin())) throw CryptoError::decryption_failed();
  const uint32_t block_size = get_u32(pre.data() + 8);
  const uint64_t plain_size = get_u64(pre.data() + 16);
  if (block_size < kMinBlock || block_size > kMaxBlock || get_u32(pre.data() + 12) != 0)
    throw CryptoError::decryption_failed();
  // The length must match exactly. That refuses cut files and files with bytes added, and it ties
  // the block count to the real size before anything is reserved for it.
  const auto expected = sealed_length(plain_size, block_size);
  if (!expected || *expected != size) throw Error("Manifest snapshot too short (corrupted?)");

  std::array<uint8_t, kBlockSnapshotTrailer> trailer{};
  // The trailer is opened before any block because its associated data is the preamble: from here
  // on block size and plaintext size are known to come from a holder of the key.
  read(size - trailer.size(), trailer.data(), trailer.size());
  std::array<uint8_t, 32> bound{};
  open_one(key, trailer_aad(pre), trailer, bound.data());

  SnapshotBlockMap map;
  map.block_size = block_size;
  map.plain_size = plain_size;
  map.key_id = key_id_of(key);
  map.sealed_size = size;
  // Covers the sealed bytes in file order, preamble, records, trailer, and so must get the trailer
  // last although it was read first.
  Blake3Hasher digest;
  digest.update(pre);
  // Built just as the sealer does, from the preamble and then each record's nonce in order, to be
  // compared with the value sealed in the trailer.
  Blake3Hasher nonces;
  nonces.update(pre);
  const uint64_t n = block_count(plain_size, block_size);
  map.nonces.reserve(n);
  map.plain.reserve(n);
  std::vector<uint8_t> record(block_size + kBlockSnapshotRecordOverhead);
  std::vector<uint8_t> plain(block_size);
  uint64_t at = kBlockSnapshotPreamble;
  for (uint64_t i = 0; i < n; ++i) {
    // All blocks but the last are full. With 1300 bytes and blocks of 512, block 2 has min(512,
    // 1300 - 1024) = 276 bytes.
    const size_t len = static_cast<size_t>(std::min<uint64_t>(block_size, plain_size - i * block_size));
    const size_t rec = len + kBlockSnapshotRecordOverhead;
    read(at, record.data(), rec);
    digest.update(ByteView(record.data(), rec));
    nonces.update(ByteView(record.data(), kNonceSize));
    open_one(key, block_aad(block_size, i), ByteView(record.data(), rec), plain.data());
    Nonce nonce{};
    std::copy_n(record.begin(), kNonceSize, nonce.begin());
    map.nonces.push_back(nonce);
    map.plain.push_back(blake3_hash(ByteView(plain.data(), len)));
    put(ByteView(plain.data(), len));
    at += rec;
  }
  secure_zero(plain);
  // Each record opens on its own, so one taken from an older snapshot at the same index would pass
  // up to here. Its different nonce changes this hash, and the mix of two snapshots is refused.
  if (nonces.finalize() != bound) throw CryptoError::decryption_failed();
  digest.update(trailer);
  map.digest = digest.finalize_hex();
  return map;
}

}  // namespace

// Valid only for `i` below blocks(): past the end the subtraction wraps and the result would be a
// full block.
uint64_t SnapshotBlockMap::block_length(uint64_t i) const {
  return std::min<uint64_t>(block_size, plain_size - i * block_size);
}

// Works without a table since every record before the last holds a full block: at block size 512,
// record 2 starts 2 * 540 = 1080 bytes after the preamble. The offset depends on block size and
// index alone, so a record keeps its place when the manifest grows or shrinks, which the reseals
// in place rely on.
uint64_t SnapshotBlockMap::record_offset(uint64_t i) const {
  return kBlockSnapshotPreamble + i * (uint64_t{block_size} + kBlockSnapshotRecordOverhead);
}

// Looks at the magic only. A true result says which format to try, not that the snapshot is whole
// or opens under the key.
bool is_block_snapshot(ByteView head) {
  return head.size() >= kMagic.size() && std::equal(kMagic.begin(), kMagic.end(), head.begin());
}

// Writes a complete new file at `dest`. A block's old record is copied when the previous snapshot
// has the same plaintext at the same index, and sealed anew otherwise, so without a usable
// `previous` the result is a full seal. `pieces`, when given, receives the chaining values that
// reseal_known_snapshot_blocks needs next time.
SnapshotBlockMap seal_snapshot_blocks(env::Env& env, const fs::path& source, const fs::path& dest, const Key& key,
                                      const SnapshotBlockMap* previous, const fs::path& previous_sealed,
                                      uint32_t block_size, SealedPieces* pieces) {
  auto in = env.open(source, env::OpenOptions::read());
  SnapshotBlockMap map;
  map.block_size = block_size;
  map.plain_size = in->size();
  map.key_id = key_id_of(key);
  // Checked before the count is used for reserving and for the loop.
  if (!sealed_length(map.plain_size, block_size)) throw CryptoError::encryption_failed();
  const uint64_t n = block_count(map.plain_size, block_size);
  map.nonces.reserve(n);
  map.plain.reserve(n);

  // The previous snapshot's blocks are taken only when its file is the one
  // its map describes.
  std::unique_ptr<env::File> prev_in;
  // Records can be copied only under the same key and block size, since both are bound into them.
  // A previous file that is missing or of another length only costs the reuse and does not fail
  // the seal.
  if (previous != nullptr && previous->block_size == block_size && previous->key_id == map.key_id) {
    try {
      auto f = env.open(previous_sealed, env::OpenOptions::read());
      if (f->size() == previous->sealed_size) prev_in = std::move(f);
    } catch (const std::system_error&) {
      // none: every block is sealed anew
    }
  }

  // The open below insists on creating the file, so a leftover of an earlier run must go first.
  env.remove(dest);
  auto out = env.open(dest, env::OpenOptions::create_new(0600));
  Blake3PieceHasher digest;
  Blake3Hasher nonces;
  std::vector<uint8_t> pending;
  pending.reserve(1 << 20);
  // The one place where sealed bytes leave, so that file, digest and sealed_size advance together.
  // It must also run once after the trailer, as `put` holds back anything below 1 MiB.
  auto flush = [&] {
    out->write_all(pending);
    digest.update(pending);
    map.sealed_size += pending.size();
    pending.clear();
  };
  auto put = [&](ByteView b) {
    pending.insert(pending.end(), b.begin(), b.end());
    if (pending.size() >= (1u << 20)) flush();
  };

  const Preamble pre = make_preamble(block_size, map.plain_size);
  put(pre);
  nonces.update(pre);

  std::vector<uint8_t> record(block_size + kBlockSnapshotRecordOverhead);
  std::vector<uint8_t> plain(block_size);
  for (uint64_t i = 0; i < n; ++i) {
    const size_t len = static_cast<size_t>(std::min<uint64_t>(block_size, map.plain_size - i * block_size));
    read_exact(*in, i * block_size, plain.data(), len);
    const auto hash = blake3_hash(ByteView(plain.data(), len));
    const size_t rec = len + kBlockSnapshotRecordOverhead;
    bool reused = false;
    // The same index is required as well as the same content, because block_aad binds the index: a
    // block that moved within the manifest has to be sealed again. The length check matters for
    // the last block, whose size changes with the file.
    if (prev_in && i < previous->blocks() && previous->block_length(i) == len && previous->plain[i] == hash) {
      read_exact(*prev_in, previous->record_offset(i), record.data(), rec);
      // The record read must start with the nonce the map lists. If it does not, the file is not
      // the one the map describes at this point, and the block is sealed anew over the same
      // buffer.
      reused = std::equal(previous->nonces[i].begin(), previous->nonces[i].end(), record.begin());
    }
    if (!reused) seal_one(key, block_aad(block_size, i), ByteView(plain.data(), len), record.data());
    // Taken from the record, so the map and the trailer's hash list what is really in the file,
    // whether the record was copied or sealed.
    Nonce nonce{};
    std::copy_n(record.begin(), kNonceSize, nonce.begin());
    map.nonces.push_back(nonce);
    map.plain.push_back(hash);
    nonces.update(nonce);
    put(ByteView(record.data(), rec));
  }
  secure_zero(plain);

  const auto bound = nonces.finalize();
  // Sealed last because its plaintext is the hash over all nonces. It gets a fresh nonce too, so
  // the trailer differs in every snapshot even when no block changed.
  std::array<uint8_t, kBlockSnapshotTrailer> trailer{};
  seal_one(key, trailer_aad(pre), bound, trailer.data());
  put(trailer);
  flush();
  out->close();
  map.digest = digest.finalize_hex();
  if (pieces) *pieces = digest.pieces();
  return map;
}

namespace {

// Reads up to `len` bytes at `offset`; fewer only at the end of the file.
size_t read_upto(env::File& f, uint64_t offset, uint8_t* out, size_t len) {
  // Keeps asking after a partial read, so a count below `len` means the end of the file and not a
  // short read. Callers take it in that sense.
  size_t got = 0;
  while (got < len) {
    const size_t n = f.read_at(offset + got, std::span<uint8_t>(out + got, len - got));
    if (n == 0) break;
    got += n;
  }
  return got;
}

// The trailer of a reseal, the cut to the new size, the map's last fields.
SnapshotBlockMap finish_reseal(env::File& out, const Key& key, const Preamble& pre, const Blake3Hasher& nonces,
                               Blake3PieceHasher& digest, uint64_t new_size, SnapshotBlockMap& map,
                               std::vector<uint8_t>& plain, SealedPieces* pieces) {
  // Expects that `digest` and `nonces` have already taken the preamble and every record in order;
  // only the trailer is still to come.
  secure_zero(plain);
  std::array<uint8_t, kBlockSnapshotTrailer> trailer{};
  seal_one(key, trailer_aad(pre), nonces.finalize(), trailer.data());
  out.write_at(new_size - trailer.size(), trailer);
  digest.update(trailer);
  // Cuts off what remains of the old records and trailer when the manifest shrank. Nothing may
  // read the old contents after this.
  if (out.size() != new_size) out.truncate(new_size);
  out.close();
  map.sealed_size = new_size;
  map.digest = digest.finalize_hex();
  if (pieces) *pieces = digest.pieces();
  // `map` is a reference to the caller's object, so it is moved from explicitly to spare copying
  // its vectors. The caller's map is spent afterwards.
  return std::move(map);
}

// Writes `data` at `offset` unless the file holds it there already.
void write_if_changed(env::File& f, uint64_t offset, ByteView data) {
  // A read that ends early counts as a difference, so a file shorter than offset plus data is
  // written.
  std::vector<uint8_t> old(data.size());
  if (read_upto(f, offset, old.data(), old.size()) == old.size() && std::equal(old.begin(), old.end(), data.begin()))
    return;
  f.write_at(offset, data);
}

}  // namespace

namespace {

// Reads a file front to back through a buffer of 1 MiB.
class SequentialReader {
 public:
  explicit SequentialReader(env::File& f) : f_(f), buf_(1 << 20) {}
  // The next `len` bytes; false at a short end.
  bool next(uint8_t* out, size_t len) {
    while (len > 0) {
      // Both start at zero, so the first call fills the buffer. A request may cross a refill: with
      // 30 bytes left and 100 asked for, 30 are copied, the buffer is filled again and 70 follow.
      if (at_ == filled_) {
        // `offset_` is the file position of the buffer's first byte, hence it moves by what the
        // last fill held.
        offset_ += filled_;
        filled_ = read_upto(f_, offset_, buf_.data(), buf_.size());
        at_ = 0;
        if (filled_ == 0) return false;
      }
      const size_t n = std::min(len, filled_ - at_);
      std::memcpy(out, buf_.data() + at_, n);
      at_ += n;
      out += n;
      len -= n;
    }
    return true;
  }

 private:
  env::File& f_;
  std::vector<uint8_t> buf_;
  uint64_t offset_ = 0;
  size_t filled_ = 0, at_ = 0;
};

// What a reseal over `previous` starts from: the source, the sealed file
// opened for writing and the new map's head; nothing when the sealed file
// is gone, or `accept` (given the map and the new sealed length) refuses.
struct ResealStart {
  // `out` is opened for reading and writing, since the old records are read from the same file the
  // new ones go into.
  std::unique_ptr<env::File> in, out;
  SnapshotBlockMap map;
  uint64_t new_size = 0;
};

// Does the checks that need no reading of the sealed file and writes nothing, so after an empty
// result the caller can still fall back to a full seal. `accept` judges `previous` and runs before
// sealed_length divides by its block size. A source that cannot be opened throws, while a sealed
// file that cannot be opened gives nothing.
template <typename Accept>
std::optional<ResealStart> start_reseal(env::Env& env, const fs::path& source, const fs::path& sealed,
                                        const Key& key, const SnapshotBlockMap& previous, Accept accept) {
  ResealStart r;
  r.in = env.open(source, env::OpenOptions::read());
  r.map.block_size = previous.block_size;
  r.map.plain_size = r.in->size();
  r.map.key_id = key_id_of(key);
  if (previous.key_id != r.map.key_id || !accept()) return std::nullopt;
  const auto new_size = sealed_length(r.map.plain_size, r.map.block_size);
  if (!new_size) return std::nullopt;
  r.new_size = *new_size;
  env::OpenOptions rw;
  rw.access = env::OpenOptions::Access::ReadWrite;
  try {
    r.out = env.open(sealed, rw);
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  // A cheap first test that the file is the one `previous` describes. The length alone proves
  // little; reseal_snapshot_blocks compares the digest as well.
  if (r.out->size() != previous.sealed_size) return std::nullopt;
  return r;
}

}  // namespace

// Updates the sealed file in place. The first pass reads it whole to check it against `previous`
// and seals the changed blocks into memory; writing starts only after that check. An empty result
// means nothing was written. Once writing has begun the file matches neither the old map nor the
// new one until the trailer is in place, so a reseal cut short is turned away by the digest check
// next time.
std::optional<SnapshotBlockMap> reseal_snapshot_blocks(env::Env& env, const fs::path& source, const fs::path& sealed,
                                                       const Key& key, const SnapshotBlockMap& previous,
                                                       const BlockHashes* source_hashes, uint64_t held_bound,
                                                       SealedPieces* pieces) {
  auto start = start_reseal(env, source, sealed, key, previous, [&] {
    return previous.block_size >= kMinBlock && previous.sealed_size >= kBlockSnapshotPreamble + kBlockSnapshotTrailer;
  });
  if (!start) return std::nullopt;
  auto& [in, out, map, new_size] = *start;

  const uint32_t block_size = map.block_size;
  const uint64_t n = block_count(map.plain_size, block_size);
  // The blocks' hashes as given apply only to blocks of this size.
  const bool hashes_known = source_hashes != nullptr && block_size == kSnapshotBlockSize && source_hashes->size() == n;
  const Preamble pre = make_preamble(block_size, map.plain_size);
  std::vector<uint8_t> record(block_size + kBlockSnapshotRecordOverhead);
  std::vector<uint8_t> plain(block_size);
  // Same index, length and plaintext hash: then the old record can stand as it is, at the same
  // offset.
  auto unchanged = [&](uint64_t i, size_t len, const std::array<uint8_t, 32>& hash) {
    return i < previous.blocks() && previous.block_length(i) == len && previous.plain[i] == hash;
  };
  // The hash of block i of the source; its bytes in `plain` when read.
  auto block_hash = [&](uint64_t i, size_t len, bool& read) {
    // Given hashes spare reading the source for unchanged blocks. `read` tells the caller whether
    // `plain` holds this block; if not, it must be read before sealing.
    read = !hashes_known;
    if (hashes_known) return (*source_hashes)[i];
    read_exact(*in, i * block_size, plain.data(), len);
    return blake3_hash(ByteView(plain.data(), len));
  };

  // One read of the sealed file, front to back: its digest tells whether it
  // is the one `previous` describes (nothing is written before that is
  // known), and its records of unchanged blocks go into the new one's
  // digest. The records sealed anew wait in memory, up to a bound.
  struct Held {
    uint64_t offset;
    std::vector<uint8_t> record;
  };
  std::vector<Held> held;
  uint64_t held_bytes = 0;
  bool overflow = false;
  Blake3Hasher old_digest, nonces;
  Blake3PieceHasher digest;
  digest.update(pre);
  nonces.update(pre);
  SequentialReader old(*out);
  {
    Preamble old_pre{};
    if (!old.next(old_pre.data(), old_pre.size())) return std::nullopt;
    old_digest.update(old_pre);
  }
  std::vector<uint8_t> old_record(previous.block_size + kBlockSnapshotRecordOverhead);
  // Goes over the longer of the two files: old records past the new end still belong to the old
  // digest, and new blocks past the old end still have to be sealed.
  const uint64_t blocks = std::max<uint64_t>(n, previous.blocks());
  for (uint64_t i = 0; i < blocks; ++i) {
    size_t old_len = 0;
    if (i < previous.blocks()) {
      old_len = static_cast<size_t>(previous.block_length(i)) + kBlockSnapshotRecordOverhead;
      if (!old.next(old_record.data(), old_len)) return std::nullopt;
      old_digest.update(ByteView(old_record.data(), old_len));
    }
    // After an overflow the old file is still read to its end, because its digest has to be
    // complete before anything may be written.
    if (i >= n || overflow) continue;
    const size_t len = static_cast<size_t>(map.block_length(i));
    const size_t rec = len + kBlockSnapshotRecordOverhead;
    bool read = false;
    const auto hash = block_hash(i, len, read);
    if (unchanged(i, len, hash)) {
      // An unchanged block has the same length as before, so the old record just read is exactly
      // `rec` bytes long.
      std::copy_n(old_record.begin(), rec, record.begin());
    } else {
      if (!read) read_exact(*in, i * block_size, plain.data(), len);
      seal_one(key, block_aad(block_size, i), ByteView(plain.data(), len), record.data());
      held.push_back({map.record_offset(i), std::vector<uint8_t>(record.begin(), record.begin() + rec)});
      held_bytes += rec;
      // Limits the memory for waiting records. With records of 540 bytes and a bound of 1000, the
      // second changed block brings the sum to 1080, the held ones are dropped and the second pass
      // seals them again.
      if (held_bytes > held_bound) {
        overflow = true;  // written in a second pass below
        held.clear();
        continue;
      }
    }
    Nonce nonce{};
    std::copy_n(record.begin(), kNonceSize, nonce.begin());
    map.nonces.push_back(nonce);
    map.plain.push_back(hash);
    nonces.update(nonce);
    digest.update(ByteView(record.data(), rec));
  }
  {
    std::array<uint8_t, kBlockSnapshotTrailer> old_trailer{};
    if (!old.next(old_trailer.data(), old_trailer.size())) return std::nullopt;
    old_digest.update(old_trailer);
  }
  // The file is not the one the map describes, so the copied records and their nonces cannot be
  // relied on. Nothing has been written yet.
  if (old_digest.finalize_hex() != previous.digest) {
    secure_zero(plain);
    return std::nullopt;
  }

  write_if_changed(*out, 0, pre);
  if (!overflow) {
    // The records may be written in any order: their offsets do not overlap, and the digest has
    // already taken them in file order.
    for (const auto& h : held) out->write_at(h.offset, h.record);
  } else {
    // Much changed: the blocks again, each record written as it is sealed
    // (the whole file was checked against `previous` above).
    map.nonces.clear();
    // The lists were filled up to the block that overflowed. The second pass starts again at block
    // 0, with new hashers for the same reason.
    map.plain.clear();
    Blake3PieceHasher again;
    Blake3Hasher again_nonces;
    again.update(pre);
    again_nonces.update(pre);
    for (uint64_t i = 0; i < n; ++i) {
      const size_t len = static_cast<size_t>(map.block_length(i));
      const size_t rec = len + kBlockSnapshotRecordOverhead;
      bool read = false;
      const auto hash = block_hash(i, len, read);
      if (unchanged(i, len, hash)) {
        // Still the old record although the file is being written: each earlier write covered only
        // its own lower index, and an unchanged record lies at the same offset in both files.
        read_exact(*out, map.record_offset(i), record.data(), rec);
      } else {
        if (!read) read_exact(*in, i * block_size, plain.data(), len);
        seal_one(key, block_aad(block_size, i), ByteView(plain.data(), len), record.data());
        out->write_at(map.record_offset(i), ByteView(record.data(), rec));
      }
      Nonce nonce{};
      std::copy_n(record.begin(), kNonceSize, nonce.begin());
      map.nonces.push_back(nonce);
      map.plain.push_back(hash);
      again_nonces.update(nonce);
      again.update(ByteView(record.data(), rec));
    }
    return finish_reseal(*out, key, pre, again_nonces, again, new_size, map, plain, pieces);
  }
  return finish_reseal(*out, key, pre, nonces, digest, new_size, map, plain, pieces);
}

// The cheap reseal for a caller that knows which blocks it touched. It reads only those blocks of
// the source and only the changed pieces of the sealed file, so the cost follows the size of the
// change. In return it checks the sealed file by length alone and takes `touched` and `pieces` at
// their word: a changed block that is not listed keeps its old record unless its length changed.
std::optional<SnapshotBlockMap> reseal_known_snapshot_blocks(env::Env& env, const fs::path& source,
                                                             const fs::path& sealed, const Key& key,
                                                             const SnapshotBlockMap& previous,
                                                             const SealedPieces& pieces,
                                                             const std::vector<uint64_t>& touched,
                                                             SealedPieces& pieces_out) {
  auto start = start_reseal(env, source, sealed, key, previous, [&] {
    // Block numbers in `touched` count in units of kSnapshotBlockSize, and the piece values must
    // cover the previous sealed file exactly, or the untouched ones would be carried over to the
    // wrong places.
    return previous.block_size == kSnapshotBlockSize && previous.nonces.size() == previous.plain.size() &&
           pieces.size() == blake3_pieces(previous.sealed_size);
  });
  if (!start) return std::nullopt;
  auto& [in, out, map, new_size] = *start;

  const uint32_t block_size = map.block_size;
  const uint64_t n = block_count(map.plain_size, block_size);
  // Blocks to look at: those said to be touched, and any whose length
  // changed (the last one, when the file grew or shrank) or that is new.
  std::vector<bool> look(n, false);
  for (const uint64_t b : touched) {
    // Numbers past the new end are passed over; they are left when the source shrank after the
    // block was touched.
    if (b < n) look[b] = true;
  }
  // Entries of blocks that are not looked at come from the old map unread. Those added by the
  // resize are placeholders, filled below because every new block is looked at.
  const uint64_t kept = std::min<uint64_t>(n, previous.blocks());
  map.nonces.assign(previous.nonces.begin(), previous.nonces.begin() + static_cast<ptrdiff_t>(kept));
  map.plain.assign(previous.plain.begin(), previous.plain.begin() + static_cast<ptrdiff_t>(kept));
  map.nonces.resize(n);
  map.plain.resize(n);
  for (uint64_t i = 0; i < n; ++i) {
    // With blocks of 512, growing from 1300 to 2000 bytes makes 4 blocks out of 3: block 2 goes
    // from 276 bytes to 512 and block 3 is new, so both are looked at even when `touched` names
    // neither.
    if (i >= previous.blocks() || previous.block_length(i) != map.block_length(i)) look[i] = true;
  }

  // The pieces of the sealed file whose bytes change: their chaining
  // values are taken again from the file once it is written.
  const uint64_t new_pieces = blake3_pieces(new_size);
  std::vector<bool> dirty(new_pieces, false);
  auto mark = [&](uint64_t offset, uint64_t length) {
    // Marks each piece the range overlaps: a range of 20 bytes that starts 10 bytes before the end
    // of piece 0 marks pieces 0 and 1. `length` must be at least 1, or the last byte's position
    // would lie before the range.
    for (uint64_t p = offset / kBlake3Piece; p < new_pieces && p <= (offset + length - 1) / kBlake3Piece; ++p)
      dirty[p] = true;
  };

  std::vector<uint8_t> record(block_size + kBlockSnapshotRecordOverhead);
  std::vector<uint8_t> plain(block_size);
  for (uint64_t i = 0; i < n; ++i) {
    if (!look[i]) continue;
    const size_t len = static_cast<size_t>(map.block_length(i));
    read_exact(*in, i * block_size, plain.data(), len);
    const auto hash = blake3_hash(ByteView(plain.data(), len));
    // Touched but written back with the same content: the old record stays, and its piece is not
    // marked.
    if (i < previous.blocks() && previous.block_length(i) == len && previous.plain[i] == hash) continue;
    const size_t rec = len + kBlockSnapshotRecordOverhead;
    seal_one(key, block_aad(block_size, i), ByteView(plain.data(), len), record.data());
    out->write_at(map.record_offset(i), ByteView(record.data(), rec));
    mark(map.record_offset(i), rec);
    std::copy_n(record.begin(), kNonceSize, map.nonces[i].begin());
    map.plain[i] = hash;
  }
  secure_zero(plain);

  const Preamble pre = make_preamble(block_size, map.plain_size);
  // The block size is the same as before, so the plaintext size is the only field of the preamble
  // that can differ.
  if (map.plain_size != previous.plain_size) {
    out->write_at(0, pre);
    mark(0, pre.size());
  }
  Blake3Hasher nonces;
  nonces.update(pre);
  // The nonces come from the map in memory, so the trailer can be made anew without reading the
  // records that stayed.
  for (const auto& nonce : map.nonces) nonces.update(nonce);
  std::array<uint8_t, kBlockSnapshotTrailer> trailer{};
  seal_one(key, trailer_aad(pre), nonces.finalize(), trailer.data());
  out->write_at(new_size - trailer.size(), trailer);
  mark(new_size - trailer.size(), trailer.size());
  if (out->size() != new_size) out->truncate(new_size);
  // Where the file's end moved, the pieces from there on are others.
  mark(std::min(previous.sealed_size, new_size), 1);

  pieces_out.assign(pieces.begin(), pieces.begin() + static_cast<ptrdiff_t>(std::min<uint64_t>(pieces.size(), new_pieces)));
  pieces_out.resize(new_pieces);
  std::vector<uint8_t> piece(kBlake3Piece);
  // Runs after all writes and the cut to the new size, since it reads back what the file now
  // holds. A piece has to be taken again as a whole even if a single record in it changed.
  for (uint64_t p = 0; p < new_pieces; ++p) {
    // A piece past the end of the old list has no value to carry over, so it is taken even when
    // unmarked.
    if (!dirty[p] && p < pieces.size()) continue;
    const size_t len = static_cast<size_t>(std::min<uint64_t>(kBlake3Piece, new_size - p * kBlake3Piece));
    piece.resize(len);
    read_exact(*out, p * kBlake3Piece, piece.data(), len);
    pieces_out[p] = blake3_piece_cv(piece, p);
  }
  out->close();
  map.sealed_size = new_size;
  // A file of one piece: the trailer lies in it, so `piece` holds it whole.
  map.digest = blake3_digest_of_pieces(pieces_out, new_size, piece);
  return map;
}

// Brings `dest` in line with `source` by looking only at the blocks listed and at all from `from`
// on. Returns, in rising order, the blocks that really differed, a list that fits `touched` of
// reseal_known_snapshot_blocks. A difference below `from` that is not listed stays.
std::vector<uint64_t> copy_listed_blocks(env::Env& env, const fs::path& source, const fs::path& dest,
                                         const std::vector<uint64_t>& listed, uint64_t from) {
  auto in = env.open(source, env::OpenOptions::read());
  env::OpenOptions rw;
  rw.access = env::OpenOptions::Access::ReadWrite;
  auto out = env.open(dest, rw);
  const uint64_t size = in->size();
  const uint64_t n = block_count(size, kSnapshotBlockSize);
  std::vector<uint64_t> blocks;
  for (const uint64_t b : listed) {
    // Blocks at or past `from` are added below in any case, so they are left out here to keep the
    // list free of repeats. With 10 blocks, `from` 8 and 3, 9, 3 listed, the result is 3, 8, 9.
    if (b < std::min(n, from)) blocks.push_back(b);
  }
  std::sort(blocks.begin(), blocks.end());
  blocks.erase(std::unique(blocks.begin(), blocks.end()), blocks.end());
  for (uint64_t b = from; b < n; ++b) blocks.push_back(b);

  std::vector<uint64_t> written;
  std::vector<uint8_t> want(kSnapshotBlockSize), have(kSnapshotBlockSize);
  for (const uint64_t b : blocks) {
    const uint64_t at = b * kSnapshotBlockSize;
    const size_t len = static_cast<size_t>(std::min<uint64_t>(kSnapshotBlockSize, size - at));
    read_exact(*in, at, want.data(), len);
    // A block that `dest` holds only in part counts as different and is written whole.
    if (read_upto(*out, at, have.data(), len) == len && std::memcmp(want.data(), have.data(), len) == 0) continue;
    out->write_at(at, ByteView(want.data(), len));
    written.push_back(b);
  }
  if (out->size() != size) out->truncate(size);
  out->close();
  return written;
}

// Compares the two files in full, reading both but writing only the differing blocks, and returns
// the number of bytes written. With `hashes` it also gives the hash of each source block, in the
// form reseal_snapshot_blocks takes, which spares that function reading the source again.
uint64_t copy_changed_blocks(env::Env& env, const fs::path& source, const fs::path& dest, BlockHashes* hashes) {
  auto in = env.open(source, env::OpenOptions::read());
  env::OpenOptions rw;
  rw.access = env::OpenOptions::Access::ReadWrite;
  rw.create = true;
  rw.mode = 0600;
  auto out = env.open(dest, rw);
  const uint64_t size = in->size();
  constexpr size_t kPiece = 1 << 20;
  // Pieces of 1 MiB must be a whole number of snapshot blocks: the inner loop starts a new block
  // at each piece, and the hashes match the block numbers of the file only if no block crosses a
  // piece.
  std::vector<uint8_t> want(kPiece);
  std::vector<uint8_t> have(kPiece);
  uint64_t written = 0;
  if (hashes) {
    hashes->clear();
    hashes->reserve(static_cast<size_t>(block_count(size, kSnapshotBlockSize)));
  }
  for (uint64_t at = 0; at < size;) {
    const size_t len = static_cast<size_t>(std::min<uint64_t>(kPiece, size - at));
    read_exact(*in, at, want.data(), len);
    const size_t held = read_upto(*out, at, have.data(), len);
    // Runs of differing blocks, each written once.
    constexpr size_t kNone = SIZE_MAX;
    size_t run = kNone;
    // Ends the open run, if there is one, just before `upto`. For blocks same, different,
    // different, same it is called at the fourth and writes the middle two at once.
    auto flush = [&](size_t upto) {
      if (run == kNone) return;
      out->write_at(at + run, ByteView(want.data() + run, upto - run));
      written += upto - run;
      run = kNone;
    };
    for (size_t off = 0; off < len; off += kSnapshotBlockSize) {
      const size_t end = std::min<size_t>(off + kSnapshotBlockSize, len);
      if (hashes) hashes->push_back(blake3_hash(ByteView(want.data() + off, end - off)));
      // Beyond `held` the buffer still has bytes of an earlier piece, so they must not be
      // compared.
      const bool same = end <= held && std::memcmp(want.data() + off, have.data() + off, end - off) == 0;
      if (same) {
        flush(off);
      } else if (run == kNone) {
        run = off;
      }
    }
    // A run ends with its piece, because `want` is overwritten by the next one.
    flush(len);
    at += len;
  }
  if (out->size() != size) out->truncate(size);
  out->close();
  return written;
}

// Opens a snapshot held in memory. The plaintext gathers in a local buffer and is returned only
// after open_blocks has checked the trailer, so a caller gets all of it or an exception.
Bytes open_block_snapshot(ByteView snapshot, const Key& key) {
  Bytes out;
  auto read = [&](uint64_t offset, uint8_t* p, size_t len) {
    // Compared in this order so that offset plus length is not formed and cannot wrap.
    if (offset > snapshot.size() || len > snapshot.size() - offset) throw Error("Manifest snapshot too short (corrupted?)");
    std::memcpy(p, snapshot.data() + offset, len);
  };
  auto put = [&](ByteView b) { out.insert(out.end(), b.begin(), b.end()); };
  open_blocks(snapshot.size(), read, put, key);
  return out;
}

// Opens a snapshot into a new file at `dest` and returns its map, with which the sealed file can
// be resealed later. Blocks reach the file before the last check is done, so on failure it is
// removed and the exception passed on.
SnapshotBlockMap open_block_snapshot_file(env::Env& env, const fs::path& source, const fs::path& dest,
                                          const Key& key) {
  auto in = env.open(source, env::OpenOptions::read());
  env.remove(dest);
  auto out = env.open(dest, env::OpenOptions::create_new(0600));
  try {
    std::vector<uint8_t> pending;
    auto read = [&](uint64_t offset, uint8_t* p, size_t len) { read_exact(*in, offset, p, len); };
    auto put = [&](ByteView b) {
      pending.insert(pending.end(), b.begin(), b.end());
      if (pending.size() >= (1u << 20)) {
        out->write_all(pending);
        pending.clear();
      }
    };
    SnapshotBlockMap map = open_blocks(in->size(), read, put, key);
    // Writes what stayed below 1 MiB. It comes after open_blocks has returned, thus after the
    // check of the nonces.
    out->write_all(pending);
    out->close();
    return map;
  } catch (...) {
    // Closed before it is removed, as some systems do not remove an open file.
    out.reset();
    env.remove(dest);
    throw;
  }
}

namespace {

// Covers the fields and the entries but skips the 32 bytes between them, where the checksum itself
// goes. `map` must be at least kMapHeader long, or the second substr throws.
std::array<uint8_t, 32> map_checksum(std::string_view map) {
  Blake3Hasher h;
  h.update(as_bytes(map.substr(0, kMapFields)));
  h.update(as_bytes(map.substr(kMapHeader)));
  return h.finalize();
}

}  // namespace

// Fixed layout: fields, checksum, then one entry of nonce and plaintext hash per block. The bytes
// at 12 stay zero. Equal maps give equal bytes, which lets write_block_map_file find what changed
// by comparing.
std::string serialize_block_map(const SnapshotBlockMap& map) {
  std::string out(kMapHeader + map.blocks() * kMapEntry, '\0');
  auto* p = reinterpret_cast<uint8_t*>(out.data());
  std::copy(kMapMagic.begin(), kMapMagic.end(), p);
  put_u32(p + 8, map.block_size);
  put_u64(p + 16, map.plain_size);
  put_u64(p + 24, map.sealed_size);
  std::copy(map.key_id.begin(), map.key_id.end(), p + 32);
  if (auto d = from_hex_fixed<32>(map.digest)) std::copy(d->begin(), d->end(), p + 64);
  put_u64(p + 96, map.blocks());
  uint8_t* e = p + kMapHeader;
  for (uint64_t i = 0; i < map.blocks(); ++i, e += kMapEntry) {
    std::copy(map.nonces[i].begin(), map.nonces[i].end(), e);
    std::copy(map.plain[i].begin(), map.plain[i].end(), e + kNonceSize);
  }
  // Computed last, as it covers every byte written above.
  const auto sum = map_checksum(out);
  std::copy(sum.begin(), sum.end(), p + kMapFields);
  return out;
}

// Gives nothing for any text that is not a whole and consistent map, which callers can treat as
// having no previous snapshot. Every size is checked against the others before it is used.
std::optional<SnapshotBlockMap> parse_block_map(std::string_view text) {
  if (text.size() < kMapFields) return std::nullopt;
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  size_t header = kMapHeader;
  if (std::equal(kMapMagicV1.begin(), kMapMagicV1.end(), p)) {
    // The earlier form has its entries directly after the fields, at 104 and not at 136.
    header = kMapFields;
  } else if (!std::equal(kMapMagic.begin(), kMapMagic.end(), p) || text.size() < kMapHeader) {
    return std::nullopt;
  } else if (const auto sum = map_checksum(text); !std::equal(sum.begin(), sum.end(), p + kMapFields)) {
    return std::nullopt;
  }
  SnapshotBlockMap map;
  map.block_size = get_u32(p + 8);
  map.plain_size = get_u64(p + 16);
  map.sealed_size = get_u64(p + 24);
  std::copy_n(p + 32, 32, map.key_id.begin());
  map.digest = to_hex(ByteView(p + 64, 32));
  const uint64_t n = get_u64(p + 96);
  if (map.block_size < kMinBlock || map.block_size > kMaxBlock) return std::nullopt;
  const auto sealed = sealed_length(map.plain_size, map.block_size);
  // The count must agree with both the plaintext size and the length of the text before the
  // vectors are sized by it, so a damaged count cannot ask for a huge allocation. Dividing the
  // length, rather than multiplying the count, keeps the comparison from overflowing.
  if (!sealed || *sealed != map.sealed_size || n != block_count(map.plain_size, map.block_size) ||
      (text.size() - header) / kMapEntry != n || (text.size() - header) % kMapEntry != 0)
    return std::nullopt;
  map.nonces.resize(n);
  map.plain.resize(n);
  const uint8_t* e = p + header;
  for (uint64_t i = 0; i < n; ++i, e += kMapEntry) {
    std::copy_n(e, kNonceSize, map.nonces[i].begin());
    std::copy_n(e + kNonceSize, 32, map.plain[i].begin());
  }
  return map;
}

// Updates the stored map in place, writing only entries that differ, and returns the bytes
// written. The order of the steps is what makes a torn update show: while entries are partly new,
// the old header's checksum does not match them and parse_block_map refuses the map.
uint64_t write_block_map_file(env::Env& env, const fs::path& path, const SnapshotBlockMap& map) {
  const std::string next = serialize_block_map(map);
  env::OpenOptions rw;
  rw.access = env::OpenOptions::Access::ReadWrite;
  rw.create = true;
  rw.mode = 0600;
  auto f = env.open(path, rw);
  std::string held(static_cast<size_t>(std::min<uint64_t>(f->size(), next.size())), '\0');
  // Shortened to what was really read, so the comparisons below do not take filler bytes for
  // contents of the file.
  held.resize(read_upto(*f, 0, reinterpret_cast<uint8_t*>(held.data()), held.size()));
  uint64_t written = 0;
  auto write = [&](size_t from, size_t to) {
    f->write_at(from, as_bytes(std::string_view(next).substr(from, to - from)));
    written += to - from;
  };
  // Entries first, each run of differing ones in one write; the header,
  // whose checksum vouches for them, last.
  constexpr size_t kNone = SIZE_MAX;
  size_t run = kNone;
  for (size_t at = kMapHeader; at < next.size(); at += kMapEntry) {
    // The length test comes first because compare throws when the position lies past the end of
    // `held`.
    const bool same = at + kMapEntry <= held.size() && held.compare(at, kMapEntry, next, at, kMapEntry) == 0;
    if (!same && run == kNone) run = at;
    if (same && run != kNone) {
      write(run, at);
      run = kNone;
    }
  }
  if (run != kNone) write(run, next.size());
  // Drops entries of a longer earlier map, before the header that counts only the new ones is
  // written.
  if (f->size() != next.size()) f->truncate(next.size());
  if (held.compare(0, kMapHeader, next, 0, kMapHeader) != 0) write(0, kMapHeader);
  f->close();
  return written;
}

// The byte ranges of the new sealed file that a holder of the old one needs. Preamble and trailer
// are always among them, as the trailer is sealed anew each time. A block past the end of
// `changed` counts as changed.
std::vector<ByteRange> changed_ranges(const SnapshotBlockMap& next, const std::vector<bool>& changed) {
  std::vector<ByteRange> out;
  auto add = [&out](uint64_t offset, uint64_t length) {
    // Joins ranges that touch. If blocks 0 and 1 of 5 changed, the preamble and both records make
    // one range and the trailer a second.
    if (!out.empty() && out.back().offset + out.back().length == offset) {
      out.back().length += length;
    } else {
      out.push_back({offset, length});
    }
  };
  add(0, kBlockSnapshotPreamble);
  for (uint64_t i = 0; i < next.blocks(); ++i) {
    if (i < changed.size() && !changed[i]) continue;
    add(next.record_offset(i), next.block_length(i) + kBlockSnapshotRecordOverhead);
  }
  add(next.sealed_size - kBlockSnapshotTrailer, kBlockSnapshotTrailer);
  return out;
}

// Works out the changed blocks from two maps alone, without reading either file. With different
// block sizes the records lie at different offsets and cannot be matched, so there is no answer
// and the whole file is needed.
std::optional<std::vector<ByteRange>> changed_ranges(const SnapshotBlockMap& base, const SnapshotBlockMap& next) {
  if (base.block_size != next.block_size || next.block_size == 0) return std::nullopt;
  std::vector<bool> changed(next.blocks());
  for (uint64_t i = 0; i < next.blocks(); ++i) {
    // Compares nonces and not plaintext hashes: a block sealed again with the same content has
    // other bytes in the file and must be sent too.
    changed[i] = i >= base.blocks() || base.block_length(i) != next.block_length(i) || base.nonces[i] != next.nonces[i];
  }
  return changed_ranges(next, changed);
}

}  // namespace morvane::core
