/*
 * Reduces colours of whole 32-bit words in place. MaskColors masks each word, SmoothColors repeats
 * run values, and ReducedCopy copies a buffer and applies either.
 */
#include "desktop/codec/color_reduce.h"

#include <cstring>

#include "desktop/codec/word_io.h"

namespace px {

using codec_detail::LoadWord;
using codec_detail::StoreWord;

void MaskColors(std::uint8_t* words, std::size_t length, std::uint32_t mask) {
  const std::size_t n = length / 4;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t m = LoadWord(words + 4 * i) & mask;
    // Example: with mask 0x00F0F0F0, 0x00FFFFFF becomes 0xFFFFFFFF and 0x00123456 becomes
    // 0x00103050.
    StoreWord(words + 4 * i, m == mask ? 0xFFFFFFFFu : m);
  }
}

void SmoothColors(std::uint8_t* words, std::size_t length, std::uint32_t mask) {
  const std::size_t n = length / 4;
  if (n < 2) return;
  std::uint32_t prev = LoadWord(words);
  std::uint32_t reference = prev & mask;
  for (std::size_t i = 1; i < n; ++i) {
    const std::uint32_t w = LoadWord(words + 4 * i);
    // Each word is compared with the masked first word of its run, and prev keeps that first
    // word's full value.
    if ((w & mask) == reference) {
      StoreWord(words + 4 * i, prev);
    } else {
      reference = w & mask;
      prev = w;
    }
  }
}

void ReducedCopy(const std::uint8_t* src, std::size_t length, std::uint32_t maskMask,
                 std::uint32_t smoothMask, std::uint8_t* dst) {
  if (length) std::memcpy(dst, src, length);
  if (maskMask) MaskColors(dst, length, maskMask);
  if (smoothMask) SmoothColors(dst, length, smoothMask);
}

}  // namespace px
