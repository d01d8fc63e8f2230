#include "core/erasure/erasure.h"

#include <fmt/format.h>
#include <isa-l/erasure_code.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace morvane::core {

ErasureError ErasureError::encode(std::string message) {
  return ErasureError(Kind::Encode, "Reed-Solomon encode error: " + message, message, 0, 0);
}
ErasureError ErasureError::reconstruct(std::string message) {
  return ErasureError(Kind::Reconstruct, "Reed-Solomon reconstruct error: " + message, message,
                      0, 0);
}
ErasureError ErasureError::insufficient_shards(size_t need, size_t got) {
  return ErasureError(Kind::InsufficientShards,
                      fmt::format("Not enough shards to reconstruct (need {}, got {})", need, got),
                      "", need, got);
}
ErasureError ErasureError::shard_count_mismatch() {
  return ErasureError(Kind::ShardCountMismatch, "Shard count mismatch", "", 0, 0);
}

std::string ErasureError::debug() const {
  switch (kind_) {
    case Kind::Encode: return fmt::format("Encode({:?})", message_);
    case Kind::Reconstruct: return fmt::format("Reconstruct({:?})", message_);
    case Kind::InsufficientShards:
      return fmt::format("InsufficientShards {{ need: {}, got: {} }}", need_, got_);
    case Kind::ShardCountMismatch: return "ShardCountMismatch";
  }
  return "ErasureError";
}

namespace {

// GF(2^8) modulo x^8 + x^4 + x^3 + x^2 + 1, generator 2. Only the small
// coefficient matrices are computed here; the bulk work over shard bytes runs
// in the SIMD coder, which uses the same field.
struct GfTables {
  std::array<uint8_t, 255> exp{};
  std::array<uint8_t, 256> log{};
  constexpr GfTables() {
    unsigned x = 1;
    for (unsigned i = 0; i < 255; ++i) {
      exp[i] = static_cast<uint8_t>(x);
      log[x] = static_cast<uint8_t>(i);
      x <<= 1;
      if (x & 0x100) x ^= 0x11D;
    }
  }
};
constexpr GfTables kGf;

constexpr uint8_t gf_mul(uint8_t a, uint8_t b) {
  if (a == 0 || b == 0) return 0;
  return kGf.exp[(kGf.log[a] + kGf.log[b]) % 255];
}
constexpr uint8_t gf_inv(uint8_t a) { return kGf.exp[(255 - kGf.log[a]) % 255]; }
constexpr uint8_t gf_pow(uint8_t a, size_t n) {
  if (n == 0) return 1;  // 0^0 included
  if (a == 0) return 0;
  return kGf.exp[(kGf.log[a] * n) % 255];
}

static_assert(gf_mul(0x10, 3) == 0x30 && gf_mul(0x80, 2) == 0x1D);

// Row-major square matrix over the field.
using Matrix = std::vector<uint8_t>;

// Gauss-Jordan inversion of the k x k matrix `a`. Every matrix inverted here
// is made of k distinct rows of a Vandermonde-derived code, hence invertible;
// a singular one is a fault in the caller.
Matrix invert(Matrix a, size_t k) {
  Matrix inv(k * k, 0);
  for (size_t i = 0; i < k; ++i) inv[i * k + i] = 1;
  for (size_t col = 0; col < k; ++col) {
    size_t pivot = col;
    while (pivot < k && a[pivot * k + col] == 0) ++pivot;
    if (pivot == k) throw std::logic_error("singular erasure coding matrix");
    if (pivot != col) {
      std::swap_ranges(a.begin() + pivot * k, a.begin() + (pivot + 1) * k, a.begin() + col * k);
      std::swap_ranges(inv.begin() + pivot * k, inv.begin() + (pivot + 1) * k,
                       inv.begin() + col * k);
    }
    const uint8_t scale = gf_inv(a[col * k + col]);
    for (size_t c = 0; c < k; ++c) {
      a[col * k + c] = gf_mul(a[col * k + c], scale);
      inv[col * k + c] = gf_mul(inv[col * k + c], scale);
    }
    for (size_t r = 0; r < k; ++r) {
      const uint8_t f = a[r * k + col];
      if (r == col || f == 0) continue;
      for (size_t c = 0; c < k; ++c) {
        a[r * k + c] ^= gf_mul(f, a[col * k + c]);
        inv[r * k + c] ^= gf_mul(f, inv[col * k + c]);
      }
    }
  }
  return inv;
}

// The coder for k data and m parity shards: its count checks, in their fixed
// order, and the n x k encoding matrix E = V * T^-1.
struct Coder {
  size_t k, m, n;
  Matrix e;  // n x k, row-major

  // Returns the coder's refusal message, or nothing when the counts are valid.
  static const char* refusal(size_t k, size_t m) {
    if (k == 0) return kRsTooFewDataShards;
    if (m == 0) return kRsTooFewParityShards;
    if (k + m > 256) return kRsTooManyShards;
    return nullptr;
  }

  Coder(size_t k_, size_t m_) : k(k_), m(m_), n(k_ + m_), e(n * k, 0) {
    Matrix v(n * k);
    for (size_t r = 0; r < n; ++r)
      for (size_t c = 0; c < k; ++c) v[r * k + c] = gf_pow(static_cast<uint8_t>(r), c);
    const Matrix t_inv = invert(Matrix(v.begin(), v.begin() + k * k), k);
    for (size_t r = 0; r < n; ++r)
      for (size_t c = 0; c < k; ++c) {
        uint8_t acc = 0;
        for (size_t j = 0; j < k; ++j) acc ^= gf_mul(v[r * k + j], t_inv[j * k + c]);
        e[r * k + c] = acc;
      }
  }

  const uint8_t* row(size_t r) const { return e.data() + r * k; }
};

// The SIMD coder's tables for `rows` outputs from k inputs with the given
// row-major coefficients.
std::vector<uint8_t> expand(const uint8_t* coef, size_t k, size_t rows) {
  std::vector<uint8_t> tables(32 * k * rows);
  if (rows != 0)
    ec_init_tables(static_cast<int>(k), static_cast<int>(rows), const_cast<uint8_t*>(coef),
                   tables.data());
  return tables;
}

// out[i] = sum over j of coef[i][j] * in[j], for `rows` outputs of `len` bytes
// each, from tables made by expand() (the coder's lengths are ints, so large
// shards go in pieces).
void apply_tables(const std::vector<uint8_t>& tables, size_t k, size_t rows,
                  std::span<const uint8_t* const> in, std::span<uint8_t* const> out, size_t len) {
  if (rows == 0 || len == 0) return;
  constexpr size_t kStep = size_t{1} << 30;
  std::vector<uint8_t*> src(k), dst(rows);
  for (size_t done = 0; done < len; done += kStep) {
    const size_t step = std::min(kStep, len - done);
    for (size_t j = 0; j < k; ++j) src[j] = const_cast<uint8_t*>(in[j]) + done;
    for (size_t i = 0; i < rows; ++i) dst[i] = out[i] + done;
    ec_encode_data(static_cast<int>(step), static_cast<int>(k), static_cast<int>(rows),
                   const_cast<uint8_t*>(tables.data()), src.data(), dst.data());
  }
}

void apply(const uint8_t* coef, size_t k, size_t rows, std::span<const uint8_t* const> in,
           std::span<uint8_t* const> out, size_t len) {
  if (rows == 0 || len == 0) return;
  apply_tables(expand(coef, k, rows), k, rows, in, out, len);
}

}  // namespace

ParityEncoder::ParityEncoder(size_t k, size_t m) : k_(k), m_(m) {
  if (const char* why = Coder::refusal(k, m)) throw ErasureError::encode(why);
  const Coder coder(k, m);
  tables_ = expand(coder.row(k), k, m);
}

void ParityEncoder::encode(std::span<const uint8_t* const> data, std::span<uint8_t* const> parity,
                           size_t len) const {
  apply_tables(tables_, k_, m_, data.first(k_), parity.first(m_), len);
}

std::vector<Bytes> erasure_encode(ByteView data, size_t k, size_t m) {
  const ParityEncoder parity(k, m);
  if (data.empty()) throw ErasureError::encode(kRsEmptyShard);
  const size_t n = k + m;
  const size_t s = (data.size() + k - 1) / k;

  // The input is copied once, straight into the data shards; only the tail of
  // the last one is zero padding.
  std::vector<Bytes> shards;
  shards.reserve(n);
  for (size_t j = 0; j < k; ++j) {
    const size_t begin = std::min(j * s, data.size());
    const size_t end = std::min(begin + s, data.size());
    Bytes& shard = shards.emplace_back(data.begin() + begin, data.begin() + end);
    shard.resize(s, 0);
  }
  for (size_t i = 0; i < m; ++i) shards.emplace_back(s);

  std::vector<const uint8_t*> in(k);
  std::vector<uint8_t*> out(m);
  for (size_t j = 0; j < k; ++j) in[j] = shards[j].data();
  for (size_t i = 0; i < m; ++i) out[i] = shards[k + i].data();
  parity.encode(in, out, s);
  return shards;
}

Bytes erasure_reconstruct(std::span<const std::optional<Bytes>> shards, size_t k, size_t m,
                          size_t keep_len) {
  if (shards.size() != k + m) throw ErasureError::shard_count_mismatch();
  const size_t present = static_cast<size_t>(
      std::count_if(shards.begin(), shards.end(), [](const auto& s) { return s.has_value(); }));
  if (present < k) throw ErasureError::insufficient_shards(k, present);
  if (const char* why = Coder::refusal(k, m)) throw ErasureError::reconstruct(why);

  // Every present shard has the length of the first one, which is not zero.
  size_t s = 0;
  bool first = true;
  for (const auto& shard : shards) {
    if (!shard) continue;
    if (first) {
      s = shard->size();
      if (s == 0) throw ErasureError::reconstruct(kRsEmptyShard);
      first = false;
    } else if (shard->size() != s) {
      throw ErasureError::reconstruct(kRsIncorrectShardSize);
    }
  }

  // Present data shards go straight into the result; missing ones are rebuilt
  // in place there. Missing parity shards are of no use to the caller and are
  // not recomputed.
  Bytes out(k * s);
  std::vector<size_t> missing;
  for (size_t j = 0; j < k; ++j) {
    if (shards[j]) std::memcpy(out.data() + j * s, shards[j]->data(), s);
    else missing.push_back(j);
  }
  if (!missing.empty()) {
    const Coder coder(k, m);
    // The first k present shards in slot order and their rows of E.
    std::vector<const uint8_t*> taken;
    Matrix sub;
    sub.reserve(k * k);
    for (size_t r = 0; r < shards.size() && taken.size() < k; ++r) {
      if (!shards[r]) continue;
      taken.push_back(shards[r]->data());
      sub.insert(sub.end(), coder.row(r), coder.row(r) + k);
    }
    const Matrix sub_inv = invert(std::move(sub), k);
    Matrix decode;
    std::vector<uint8_t*> dst;
    for (size_t j : missing) {
      decode.insert(decode.end(), sub_inv.begin() + j * k, sub_inv.begin() + (j + 1) * k);
      dst.push_back(out.data() + j * s);
    }
    apply(decode.data(), k, missing.size(), taken, dst, s);
  }
  if (out.size() > keep_len) out.resize(keep_len);
  return out;
}

}  // namespace morvane::core
