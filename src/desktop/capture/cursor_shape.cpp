/*
 * Builds the pointer data used in cursor updates. StandardCursorNumber maps a shape name to a
 * number by a linear search of a fixed name table. The two bitmap functions turn a premultiplied
 * ARGB pointer image into complete BMP files, both through bmp, which writes the file and info
 * headers, the palette, then the rows bottom-up, each padded to 4 bytes. The 4- and 8-bit forms
 * take their palette from bmpPalette, which reorders MakePaletteString colours into BMP's blue,
 * green, red, zero entries. In both bitmaps a pixel belongs to the pointer when its alpha byte is
 * at least 0x80.
 */
#include "desktop/capture/cursor_shape.h"

#include <utility>

#include "desktop/capture/pixel_convert.h"
#include "desktop/codec/pixel_format.h"

namespace px {

int StandardCursorNumber(std::string_view name) {
  // Several names share one number; matching is exact and case-sensitive, and any name not listed
  // yields -1.
  static const std::pair<const char*, int> kNames[] = {
      {"left_ptr", 2}, {"default", 2}, {"arrow", 2}, {"top_left_arrow", 2},
      {"crosshair", 3}, {"cross", 3}, {"tcross", 3}, {"cross_reverse", 3}, {"diamond_cross", 3},
      {"xterm", 4}, {"text", 4}, {"ibeam", 4}, {"vertical-text", 4},
      {"bottom_left_corner", 6}, {"top_right_corner", 6}, {"nesw-resize", 6}, {"ne-resize", 6},
      {"sw-resize", 6}, {"size_bdiag", 6}, {"fd_double_arrow", 6},
      {"sb_v_double_arrow", 7}, {"ns-resize", 7}, {"n-resize", 7}, {"s-resize", 7}, {"top_side", 7},
      {"bottom_side", 7}, {"size_ver", 7}, {"v_double_arrow", 7},
      {"top_left_corner", 8}, {"bottom_right_corner", 8}, {"nwse-resize", 8}, {"nw-resize", 8},
      {"se-resize", 8}, {"size_fdiag", 8}, {"bd_double_arrow", 8},
      {"sb_h_double_arrow", 9}, {"ew-resize", 9}, {"e-resize", 9}, {"w-resize", 9}, {"left_side", 9},
      {"right_side", 9}, {"size_hor", 9}, {"h_double_arrow", 9},
      {"sb_up_arrow", 10}, {"up-arrow", 10}, {"center_ptr", 10},
      {"watch", 11}, {"wait", 11},
      {"dnd-move", 12}, {"grabbing", 12}, {"closedhand", 12}, {"dnd-none", 12},
      {"no-drop", 13}, {"dnd-no-drop", 13},
      {"col-resize", 14}, {"split_h", 14},
      {"row-resize", 15}, {"split_v", 15},
      {"dnd-copy", 16}, {"copy", 16},
      {"not-allowed", 18}, {"crossed_circle", 18}, {"circle", 18}, {"forbidden", 18},
      {"left_ptr_watch", 19}, {"progress", 19}, {"half-busy", 19},
      {"question_arrow", 20}, {"help", 20}, {"whats_this", 20}, {"left_ptr_help", 20},
      {"hand2", 21}, {"hand1", 21}, {"hand", 21}, {"pointer", 21}, {"pointing_hand", 21},
      {"fleur", 22}, {"move", 22}, {"all-scroll", 22}, {"size_all", 22},
  };
  for (const auto& [n, number] : kNames)
    if (name == n) return number;
  return -1;
}

namespace {

// Fields are written low byte first, the byte order BMP uses.
void put16(std::string& s, unsigned v) {
  s.push_back(static_cast<char>(v & 0xFF));
  s.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void put32(std::string& s, std::uint32_t v) {
  put16(s, v & 0xFFFF);
  put16(s, v >> 16);
}

// A bottom-up BMP file; rows is height rows (top first) of packed pixel bytes.
std::string bmp(int width, int height, int bits, const std::string& palette, const std::vector<std::string>& rows) {
  // Bits per row rounded up to whole 32-bit words, in bytes. For example width 5 at 4 bits is 20
  // bits, so (20+31)/32*4 = 4 bytes; width 3 at 32 bits is 96 bits, so 12 bytes.
  const std::size_t stride = (static_cast<std::size_t>(width) * static_cast<std::size_t>(bits) + 31) / 32 * 4;
  // A 14-byte file header and a 40-byte info header, followed by the palette, come before the
  // pixels.
  const std::size_t headers = 14 + 40 + palette.size();
  std::string s;
  s += "BM";
  // The file size goes first, then a zero reserved field and the offset of the pixel data.
  put32(s, static_cast<std::uint32_t>(headers + stride * static_cast<std::size_t>(height)));
  put32(s, 0);
  put32(s, static_cast<std::uint32_t>(headers));
  put32(s, 40);
  put32(s, static_cast<std::uint32_t>(width));
  // A positive height declares the rows as stored bottom-up, which the loop below produces.
  put32(s, static_cast<std::uint32_t>(height));
  put16(s, 1);
  put16(s, static_cast<unsigned>(bits));
  put32(s, 0);  // uncompressed
  put32(s, static_cast<std::uint32_t>(stride * static_cast<std::size_t>(height)));
  put32(s, 2835);
  put32(s, 2835);
  // Palette entries are 4 bytes each, so the count is the palette length divided by 4.
  put32(s, static_cast<std::uint32_t>(palette.size() / 4));
  put32(s, 0);
  s += palette;
  // Rows are emitted last first. Each copy is zero-padded to stride, and resize also cuts a longer
  // row down to stride. rows must hold at least height entries.
  for (int y = height - 1; y >= 0; --y) {
    std::string row = rows[static_cast<std::size_t>(y)];
    row.resize(stride, '\0');
    s += row;
  }
  return s;
}

// BMP palette (blue, green, red, 0) from a palette string's entries.
std::string bmpPalette(int entries) {
  const std::string pal = MakePaletteString(entries);
  std::string out;
  for (int i = 0; i < entries; ++i) {
    const TPxRgb c = PaletteColor(pal, static_cast<unsigned>(i));
    out.push_back(static_cast<char>(c.blue));
    out.push_back(static_cast<char>(c.green));
    out.push_back(static_cast<char>(c.red));
    out.push_back('\0');
  }
  return out;
}

bool opaque(std::uint32_t p) { return (p >> 24) >= 0x80; }

}  // namespace

std::string CursorMaskBitmap(const std::vector<std::uint32_t>& argb, int width, int height) {
  std::vector<std::string> rows(static_cast<std::size_t>(height));
  const std::uint8_t white = Palette16Index(255, 255, 255), black = Palette16Index(0, 0, 0);
  for (int y = 0; y < height; ++y) {
    std::string& row = rows[static_cast<std::size_t>(y)];
    // Two pixels per byte, the left one in the high nibble. Positions beyond width read as white,
    // so for width 3 the second byte is (pixel 2, white).
    for (int x = 0; x < width; x += 2) {
      auto at = [&](int xx) {
        return xx < width && opaque(argb[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(xx)]) ? black : white;
      };
      row.push_back(static_cast<char>((at(x) << 4) | at(x + 1)));
    }
  }
  return bmp(width, height, 4, bmpPalette(16), rows);
}

std::string CursorColorBitmap(const std::vector<std::uint32_t>& argb, int width, int height, int bppLimit) {
  // For example bppLimit 0 or any negative value gives 4 bits, 1 gives 8, 2 gives 16, and 3 or
  // more gives 32.
  const int bits = bppLimit <= 0 ? 4 : bppLimit == 1 ? 8 : bppLimit == 2 ? 16 : 32;
  std::vector<std::string> rows(static_cast<std::size_t>(height));
  for (int y = 0; y < height; ++y) {
    std::string& row = rows[static_cast<std::size_t>(y)];
    for (int x = 0; x < width; ++x) {
      std::uint32_t p = argb[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)];
      // Transparent pixels become 0, which is black in every format and alpha 0 in the 32-bit one.
      if (!opaque(p)) p = 0;
      const auto r = static_cast<std::uint8_t>(p >> 16), g = static_cast<std::uint8_t>(p >> 8), b = static_cast<std::uint8_t>(p);
      switch (bits) {
        case 4:
          // An even x starts a new byte in its high nibble and an odd x ORs into the low nibble;
          // with an odd width the last low nibble stays 0.
          if (x % 2 == 0) row.push_back(static_cast<char>(Palette16Index(r, g, b) << 4));
          else row.back() = static_cast<char>(static_cast<unsigned char>(row.back()) | Palette16Index(r, g, b));
          break;
        case 8:
          row.push_back(static_cast<char>(Palette256Index(r, g, b)));
          break;
        case 16:
          // 5-5-5 layout from the top 5 bits of each channel, red at bit 10; pure red 255 gives 31
          // << 10 = 0x7C00.
          put16(row, static_cast<unsigned>(((r >> 3) << 10) | ((g >> 3) << 5) | (b >> 3)));
          break;
        default:
          // The premultiplied word is written unchanged, low byte first, so its bytes come out
          // blue, green, red, alpha.
          put32(row, p);
          break;
      }
    }
  }
  // Only the 4- and 8-bit forms carry a palette; the 16- and 32-bit files get an empty one and a
  // palette count of 0.
  const std::string palette = bits == 4 ? bmpPalette(16) : bits == 8 ? bmpPalette(256) : std::string();
  return bmp(width, height, bits, palette, rows);
}

}  // namespace px
