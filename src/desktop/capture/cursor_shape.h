// Pointer shapes for cursor updates: the standard cursor number of a named shape, and the
// colour and mask bitmaps (BMP files) of a custom one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace px {

// Standard cursor number of a shape name (X cursor-font and CSS names), or -1 for a shape
// that has no standard number. Where two numbers share a shape the higher one is reported.
int StandardCursorNumber(std::string_view name);

// BMP files of a custom pointer from width × height premultiplied 0xAARRGGBB pixels. The
// mask is 4 bits per pixel (white = screen shows through, black = pointer); the colour
// bitmap is 4, 8 or 16 bits per pixel for BPPLimit 0, 1, 2 and 32 bits otherwise, black
// where the pointer is transparent.
std::string CursorColorBitmap(const std::vector<std::uint32_t>& argb, int width, int height, int bppLimit);
std::string CursorMaskBitmap(const std::vector<std::uint32_t>& argb, int width, int height);

}  // namespace px
