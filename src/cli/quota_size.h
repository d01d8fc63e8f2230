// Sizes of the quota command: the owner's size text and the sizes shown.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace morvane::cli {

// Like format_size, with TB (two decimals) from 2^40 on.
std::string format_quota_size(uint64_t bytes);

// The new contribution from "[+|-]<number>[unit]" and the current one:
// without a unit GiB; K/M/G/T/P with an optional I or IB (any case) are
// binary multiples. "+" adds to the current size, "-" takes away (down to
// 0). Throws core::Error with the texts the owner sees for an empty size,
// "Valeur numérique invalide : «…»", "La taille ne peut pas être négative"
// and "Unité inconnue : «…». ...", and with `quota_size_too_large` for a
// size above core::api::kMaxQuotaBytes.
uint64_t parse_size(std::string_view text, uint64_t current);

}  // namespace morvane::cli
