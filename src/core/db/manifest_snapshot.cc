#include "core/db/manifest_snapshot.h"

#include <algorithm>
#include <cstddef>

#include "core/crypto/crypto.h"
#include "core/error.h"

namespace morvane::core {

static_assert(kSnapshotOverhead == kNonceSize + kGcmTagSize);

Bytes seal_manifest_snapshot(ByteView manifest_file, const Key& key) {
  const Encrypted sealed = encrypt_data(manifest_file, key);
  // Sized once and copied into: GCC 12 warns falsely on inserting into an
  // empty vector here (-Wstringop-overflow).
  Bytes out(sealed.nonce.size() + sealed.data.size());
  std::copy(sealed.nonce.begin(), sealed.nonce.end(), out.begin());
  std::copy(sealed.data.begin(), sealed.data.end(), out.begin() + static_cast<std::ptrdiff_t>(sealed.nonce.size()));
  return out;
}

Bytes open_manifest_snapshot(ByteView snapshot, const Key& key) {
  if (snapshot.size() < kNonceSize) throw Error("Manifest snapshot too short (corrupted?)");
  Nonce nonce{};
  std::copy_n(snapshot.begin(), kNonceSize, nonce.begin());
  return decrypt_data(snapshot.subspan(kNonceSize), key, nonce);
}

}  // namespace morvane::core
