#include "core/db/manifest_snapshot.h"

#include <algorithm>

#include "core/crypto.h"
#include "core/error.h"

namespace morvane::core {

static_assert(kSnapshotOverhead == kNonceSize + kGcmTagSize);

Bytes seal_manifest_snapshot(ByteView manifest_file, const Key& key) {
  const Encrypted sealed = encrypt_data(manifest_file, key);
  Bytes out;
  out.reserve(sealed.nonce.size() + sealed.data.size());
  out.insert(out.end(), sealed.nonce.begin(), sealed.nonce.end());
  out.insert(out.end(), sealed.data.begin(), sealed.data.end());
  return out;
}

Bytes open_manifest_snapshot(ByteView snapshot, const Key& key) {
  if (snapshot.size() < kNonceSize) throw Error("Manifest snapshot too short (corrupted?)");
  Nonce nonce{};
  std::copy_n(snapshot.begin(), kNonceSize, nonce.begin());
  return decrypt_data(snapshot.subspan(kNonceSize), key, nonce);
}

}  // namespace morvane::core
