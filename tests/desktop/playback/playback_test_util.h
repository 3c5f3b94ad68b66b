// Screen updates built with the real block packer from known pictures, for the playback and
// saver tests.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "desktop/codec/block_stream.h"
#include "values/values.h"

namespace px::test {

// A picture as the surface sees it: 0xFFRRGGBB, top row first.
struct Picture {
  int Width = 0, Height = 0;
  std::vector<std::uint32_t> Rgb;
  std::uint32_t At(int x, int y) const { return Rgb[static_cast<std::size_t>(y) * static_cast<std::size_t>(Width) + static_cast<std::size_t>(x)]; }
  std::uint32_t& At(int x, int y) { return Rgb[static_cast<std::size_t>(y) * static_cast<std::size_t>(Width) + static_cast<std::size_t>(x)]; }
};

// Desktop-like content: gradients with a light checker, flat blocks and a band of text-like
// strokes. Both fills and literals appear in the packed stream, and JPEG keeps it the way it
// keeps a real desktop.
inline Picture Pattern(int width, int height, int seed = 0) {
  Picture p{width, height, std::vector<std::uint32_t>(static_cast<std::size_t>(width) * static_cast<std::size_t>(height))};
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const int d = (x / 16 + y / 16 + seed) % 2 ? 30 : -30;
      int r = std::clamp(x * 255 / std::max(width - 1, 1) + d, 0, 255);
      int g = std::clamp(y * 255 / std::max(height - 1, 1) + d, 0, 255);
      int b = 128 + d;
      if ((x / 40 + y / 40) % 5 == 0) r = g = b = 128;  // flat blocks
      if (y >= height / 2 && y < height / 2 + 40) {
        const bool ink = ((x % 7) < 2 || (y % 9) < 1) && ((x / 7 + y / 9 + seed) % 3 != 0);
        r = g = b = ink ? 30 : 250;
      }
      p.At(x, y) = 0xFF000000u | static_cast<std::uint32_t>(r) << 16 | static_cast<std::uint32_t>(g) << 8 | static_cast<std::uint32_t>(b);
    }
  return p;
}

// Image buffer of a 32-bit picture: rows bottom first, blue, green, red, 0.
inline std::vector<std::uint8_t> Buffer32(const Picture& p) {
  std::vector<std::uint8_t> out;
  out.reserve(p.Rgb.size() * 4);
  for (int y = p.Height - 1; y >= 0; --y)
    for (int x = 0; x < p.Width; ++x) {
      const std::uint32_t c = p.At(x, y);
      out.insert(out.end(), {static_cast<std::uint8_t>(c), static_cast<std::uint8_t>(c >> 8), static_cast<std::uint8_t>(c >> 16), 0});
    }
  return out;
}

inline void AddBlock(TPxRecord& rec, const std::uint8_t* stream, std::size_t n) {
  TPxArray* scr = rec.NewArray(u"scr");
  TPxRecord* item = scr->NewRecord(0);
  item->setAsInteger(u"at", 0);
  item->setAsString(u"img", std::string(reinterpret_cast<const char*>(stream), n));
}

// A complete 32-bit picture: "res" and one "scr" block.
inline std::string FullUpdate(const Picture& p) {
  TPxRecord rec;
  TPxRecord* res = rec.NewRecord(u"res");
  res->setAsInteger(u"Width", p.Width);
  res->setAsInteger(u"Height", p.Height);
  res->setAsInteger(u"Bits", 32);
  res->setAsInteger(u"Bytes", 4);
  const std::vector<std::uint8_t> buf = Buffer32(p);
  std::vector<std::uint8_t> out(MaxBlockStreamSize(buf.size()));
  AddBlock(rec, out.data(), PackFull(buf.data(), buf.size(), out.data()));
  return rec.toCode();
}

// The changes from one 32-bit picture to the next, as one "scr" block.
inline std::string DeltaUpdate(const Picture& from, const Picture& to) {
  TPxRecord rec;
  const std::vector<std::uint8_t> a = Buffer32(from), b = Buffer32(to);
  std::vector<std::uint8_t> out(MaxBlockStreamSize(a.size()));
  AddBlock(rec, out.data(), PackDelta(a.data(), b.data(), out.data(), a.size()));
  return rec.toCode();
}

}  // namespace px::test
