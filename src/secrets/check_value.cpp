/*
 * Computes the header's folded shift-add hash over UTF-16 units; empty text returns the seed
 * unchanged.
 */
#include "secrets/check_value.h"

namespace px::secrets {

std::uint32_t CheckValue(std::u16string_view text, std::uint32_t seed) {
  std::uint32_t h = seed;
  for (char16_t u : text) {
    h = (h << 4) + u;
    std::uint32_t g = h & 0xF0000000u;
    if (g != 0) {
      h ^= g >> 24;
      h &= ~g;
    }
  }
  return h;
}

// After any unit the top four bits are cleared, so nonempty text gives a nonnegative field.
std::int32_t CheckValueField(std::u16string_view text, std::uint32_t seed) {
  return static_cast<std::int32_t>(CheckValue(text, seed));
}

}  // namespace px::secrets
