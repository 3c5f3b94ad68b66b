// The desktop host's capture settings as they travel between viewer and host ("chgdesk"
// fields) and are stored as gateway parameters: enumerations sent as their ordinals.
#pragma once

#include <cstdint>

namespace px {

enum TrdColorLimit : std::uint8_t {
  rdColor8bit, rdColor16bit, rdColor4bit, rdColor6bit, rdColor9bit,
  rdColor12bit, rdColor15bit, rdColor18bit, rdColor21bit, rdColor32bit,
};

enum TrdLowColorLimit : std::uint8_t {
  rd_ColorHigh, rd_Color6bit, rd_Color9bit, rd_Color12bit, rd_Color15bit, rd_Color18bit, rd_Color21bit,
  rd_ColorHigh6bit, rd_ColorHigh9bit, rd_ColorHigh12bit, rd_ColorHigh15bit, rd_ColorHigh18bit, rd_ColorHigh21bit,
};

// Ordinal n means n + 1 blocks (block copy) or scan step (mirror).
enum TrdScreenBlocks : std::uint8_t {
  rdBlocks1, rdBlocks2, rdBlocks3, rdBlocks4, rdBlocks5, rdBlocks6,
  rdBlocks7, rdBlocks8, rdBlocks9, rdBlocks10, rdBlocks11, rdBlocks12,
};

enum TrdScreenLimit : std::uint8_t {
  rdBlockAnySize, rdBlock1KB, rdBlock2KB, rdBlock4KB, rdBlock8KB, rdBlock12KB, rdBlock16KB, rdBlock24KB,
  rdBlock32KB, rdBlock48KB, rdBlock64KB, rdBlock96KB, rdBlock128KB, rdBlock192KB, rdBlock256KB,
  rdBlock384KB, rdBlock512KB,
};

enum TrdFrameRate : std::uint8_t {
  rdFramesMax, rdFrames50, rdFrames40, rdFrames25, rdFrames20, rdFrames10, rdFrames8, rdFrames5, rdFrames4,
  rdFrames2, rdFrames1, rdFrameSleep10, rdFrameSleep20, rdFrameSleep40, rdFrameSleep50, rdFrameSleep80,
  rdFrameSleep100, rdFrameSleep200, rdFrameSleep250, rdFrameSleep400, rdFrameSleep500,
};

// Highest ordinal of each enumeration: values from the network above it are refused.
inline constexpr int kMaxColorLimit = rdColor32bit;
inline constexpr int kMaxLowColorLimit = rd_ColorHigh21bit;
inline constexpr int kMaxScreenBlocks = rdBlocks12;
inline constexpr int kMaxScreenLimit = rdBlock512KB;
inline constexpr int kMaxFrameRate = rdFrameSleep500;

}  // namespace px
