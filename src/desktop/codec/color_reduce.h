// Colour reduction of pixel words in place, used by the mirror capture before packing lines.
// Only whole 32-bit words are touched; a trailing partial word is left alone.
#pragma once

#include <cstddef>
#include <cstdint>

namespace px {

// Each word becomes word AND mask, except that a word whose kept bits are all ones becomes
// all ones, so white stays pure white.
void MaskColors(std::uint8_t* words, std::size_t length, std::uint32_t mask);

// Words equal to their predecessor under mask take the predecessor's (possibly already
// replaced) value, so each such run keeps the exact value of its first word. Needs at least
// two words; shorter buffers are left alone.
void SmoothColors(std::uint8_t* words, std::size_t length, std::uint32_t mask);

// dst = src, then MaskColors with maskMask unless it is 0, then SmoothColors with smoothMask
// unless it is 0. dst holds length bytes.
void ReducedCopy(const std::uint8_t* src, std::size_t length, std::uint32_t maskMask,
                 std::uint32_t smoothMask, std::uint8_t* dst);

}  // namespace px
