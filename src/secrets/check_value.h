// The check value ("CheckSum") of the login information record.
//
// A 32-bit hash over the UTF-16 code units of the record's JSON text: the seed is a
// setting shared with the gateway; per unit h = (h << 4) + u, and whenever the top
// four bits are set they are folded back: g = h & 0xF0000000; h ^= g >> 24; h &= ~g.
//
// Not a security measure: it only catches damaged or hand-made login records.
// Pure function, thread-safe.
#pragma once

#include <cstdint>
#include <string_view>

namespace px::secrets {

inline constexpr std::uint32_t kDefaultCheckSeed = 0x00C0FFEE;

std::uint32_t CheckValue(std::u16string_view text, std::uint32_t seed = kDefaultCheckSeed);

// The check value as stored in the record's Integer field (same 32 bits, signed).
std::int32_t CheckValueField(std::u16string_view text, std::uint32_t seed = kDefaultCheckSeed);

}  // namespace px::secrets
