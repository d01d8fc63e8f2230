/*
 * Passes both session key texts to secure_zero before the strings are destroyed.
 */
#include "core/api/records.h"

#include "core/bytes.h"

namespace morvane::core::api {

SetSessionKeyBody::~SetSessionKeyBody() {
  secure_zero(key_hex);
  secure_zero(verifier_hex);
}

}  // namespace morvane::core::api
