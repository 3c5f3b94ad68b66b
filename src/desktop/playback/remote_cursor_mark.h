// TPxRemoteCursorMark: how the remote cursor is marked when another user moved it.
#pragma once

#include <cstdint>

namespace px {

enum TPxRemoteCursorMarkStyle { rcm_None, rcm_Circle, rcm_Square, rcm_Cross };

class TPxRemoteCursorMark {
 public:
  TPxRemoteCursorMarkStyle Style() const { return FStyle; }
  void setStyle(TPxRemoteCursorMarkStyle v) { FStyle = v; }
  // Half-width of the mark in pixels, kept within 0..kMaxSize.
  static constexpr int kMaxSize = 4096;
  int Size() const { return FSize; }
  void setSize(int v) { FSize = v < 0 ? 0 : v > kMaxSize ? kMaxSize : v; }
  // Colours in the 0x00BBGGRR layout: fill and outline.
  std::uint32_t Color1() const { return FColor1; }
  void setColor1(std::uint32_t v) { FColor1 = v; }
  std::uint32_t Color2() const { return FColor2; }
  void setColor2(std::uint32_t v) { FColor2 = v; }

 private:
  TPxRemoteCursorMarkStyle FStyle = rcm_Circle;
  int FSize = 3;
  std::uint32_t FColor1 = 128;  // dark red
  std::uint32_t FColor2 = 255;  // red
};

// 0x00BBGGRR to a surface colour (0xFFRRGGBB).
constexpr std::uint32_t ColorRefToRgb32(std::uint32_t c) {
  return 0xFF000000u | (c & 0xFF) << 16 | (c & 0xFF00) | (c >> 16 & 0xFF);
}

}  // namespace px
