// Conversion of captured screen rows (32-bit words 0x00RRGGBB, top row first) into the wire
// pixel formats, and the mapping of colours onto the two palettes. The palettes are the ones
// MakePaletteString builds; colours map to the nearest entry (the 256-entry palette through
// its colour cube, or its grey ramp for greys).
#pragma once

#include <cstddef>
#include <cstdint>

namespace px {

// Palette index of a colour in the 256-entry palette.
std::uint8_t Palette256Index(std::uint8_t red, std::uint8_t green, std::uint8_t blue);
// Palette index of a colour in the 16-entry palette.
std::uint8_t Palette16Index(std::uint8_t red, std::uint8_t green, std::uint8_t blue);

// Writes height rows of width pixels from src (srcStride bytes apart, top first) into dst in
// the format of bytesCode (2, 4, 1 or 0; 3 is not produced), bottom row first, RowSize bytes
// per row without padding.
void ConvertRowsBottomUp(const std::uint8_t* src, std::size_t srcStride, int width, int height,
                         int bytesCode, std::uint8_t* dst);

}  // namespace px
