// URL-safe base64 without padding ('-' and '_' for the last two digits).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/bytes.h"

namespace morvane::core {

std::string base64url_encode(ByteView data);
// Strict: refuses padding, characters outside the alphabet, a length that
// leaves a single character in the last group, and non-zero trailing bits.
std::optional<Bytes> base64url_decode(std::string_view text);

}  // namespace morvane::core
