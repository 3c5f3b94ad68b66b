/*
 * Turns the difference between two bands of 32-bit pixels into a stream of tiles, and applies such
 * a stream back to a picture. The encoders walk the band in cells aligned to the picture's
 * 64-pixel grid. ChangedBox shrinks each cell to the box of its changed pixels, and EncodeTile
 * codes that box as a fill, a palette, a gradient or raw pixels, counting colours in a ColourTable
 * shared by all tiles of a band. Band addresses rows top-down whatever their order in memory, so
 * bottom-up buffers pass through BottomUp first. NoisyTileBytes and ApplyTiles parse the same
 * stream through Reader: the first only measures it, the second writes the pixels and throws on
 * anything that does not fit the picture.
 */
#include "desktop/codec/tile_codec.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "desktop/codec/lossy_tiles.h"
#include "desktop/codec/word_io.h"

namespace px {

using codec_detail::AppendU16;
using codec_detail::LoadWord;
using codec_detail::StoreWord;

namespace {

// The kind byte after each tile's header; these are the values on the wire, shared by the encoder
// and both parsers.
enum : std::uint8_t { kFill = 0, kPalette = 1, kGradient = 2, kRaw = 3 };

// Up to 256 distinct colours with their indexes, in order of first appearance.
class ColourTable {
 public:
  // Must run before each tile. It only clears the occupancy flags, so stale keys and indexes are
  // ignored until their slot is taken again.
  void clear() {
    std::fill(used_.begin(), used_.end(), false);
    count_ = 0;
  }
  // The colour's index; -1 once a 257th colour shows up.
  int indexOf(std::uint32_t c) {
    // The product keeps 32 bits, and its top 10 bits pick one of kSlots slots. With at most 256
    // keys in 1024 slots, the linear probe below always reaches a free slot.
    std::size_t h = (c * 0x9E3779B1u) >> 22;  // 10 bits
    while (used_[h]) {
      if (keys_[h] == c)
        return index_[h];
      h = (h + 1) & (kSlots - 1);
    }
    // A new colour past the 256th is not stored. count stays 256 and every later new colour also
    // gets -1, while known colours still get their index.
    if (count_ == 256)
      return -1;
    used_[h] = true;
    keys_[h] = c;
    // Only indexes 0..255 are handed out, so the uint8 holds them.
    index_[h] = static_cast<std::uint8_t>(count_);
    colours_[count_] = c;
    return count_++;
  }
  int count() const { return count_; }
  std::uint32_t colour(int i) const { return colours_[i]; }

 private:
  // kSlots must stay a power of two for the probe's mask, and it must match the 10 bits taken from
  // the hash.
  static constexpr std::size_t kSlots = 1024;
  std::array<bool, kSlots> used_{};
  std::array<std::uint32_t, kSlots> keys_{};
  std::array<std::uint8_t, kSlots> index_{};
  // The palette in index order, which is the order the encoder writes it.
  std::array<std::uint32_t, 256> colours_{};
  int count_ = 0;
};

// Writes the word in the machine's byte order, which word_io.h requires to be little-endian, as
// the stream expects.
void PutWord(std::string& out, std::uint32_t v) {
  char b[4];
  std::memcpy(b, &v, 4);
  out.append(b, 4);
}

int Clamp255(int v) {
  return v < 0 ? 0 : v > 255 ? 255 : v;
}

// Index width of a palette: 3 colours need 2 bits and 17 need 8. The encoder and both parsers must
// agree on it, since it fixes the size of each index row.
int BitsFor(int colours) {
  return colours <= 2 ? 1 : colours <= 4 ? 2 : colours <= 16 ? 4 : 8;
}

// Pixels of a band, addressed top-down.
struct Band {
  const std::uint8_t* top;
  std::ptrdiff_t stride;
  // With a negative stride, as for bottom-up bands, row r lies below top in memory.
  const std::uint8_t* row(int r) const { return top + r * stride; }
  std::uint32_t at(int x, int r) const { return LoadWord(row(r) + static_cast<std::size_t>(x) * 4); }
};

// With `lossy` (the tile's cell changed recently), a tile of many colours is queued there
// instead and nothing is appended; false then.
bool EncodeTile(const Band& band,
                int x0,
                int r0,
                int w,
                int h,
                int top,
                ColourTable& table,
                std::string& out,
                TPxLossyTiles* lossy = nullptr) {
  // Kept so a tile handed to lossy can take its header back out of out.
  const std::size_t headerAt = out.size();
  // The header holds picture coordinates: y is the band row plus top.
  AppendU16(out, x0);
  AppendU16(out, top + r0);
  AppendU16(out, w);
  AppendU16(out, h);
  table.clear();
  bool many = false;
  // Most tiles are text or flat: while at most two colours show up, whole rows are checked
  // without a branch per pixel. Colours are taken in order of first appearance either way.
  const std::uint32_t a = band.at(x0, r0);
  std::uint32_t b = a;
  bool haveB = false;
  // r outlives the loop. It stops at the first row holding a third colour, or at r0 + h.
  int r = r0;
  for (; r < r0 + h; ++r) {
    const std::uint8_t* p = band.row(r) + static_cast<std::size_t>(x0) * 4;
    int x = 0;
    // Until b is found, each row is first scanned for the first pixel unlike a.
    if (!haveB) {
      while (x < w && LoadWord(p + static_cast<std::size_t>(x) * 4) == a)
        ++x;
      if (x < w) {
        b = LoadWord(p + static_cast<std::size_t>(x) * 4);
        haveB = true;
      }
    }
    unsigned other = 0;
    for (; x < w; ++x) {
      const std::uint32_t c = LoadWord(p + static_cast<std::size_t>(x) * 4);
      other |= static_cast<unsigned>(c != a) & static_cast<unsigned>(c != b);
    }
    // The row with the third colour is rescanned from its start below. That is harmless, since a
    // and b are already in the table.
    if (other)
      break;
  }
  // a gets index 0 and b index 1, matching their first appearance.
  table.indexOf(a);
  if (haveB)
    table.indexOf(b);
  // A third colour: from that row on, colour by colour; the one before the last colour seen
  // is known without a lookup (text alternates between two).
  std::uint32_t last = b, before = a;
  // Every colour of the tile reaches the table unless it overflows: a and b are added above, each
  // colour unlike both last and before is looked up, and before was added earlier. For example,
  // a,b,a,c,a,c needs a single lookup, for c.
  for (; r < r0 + h && !many; ++r) {
    const std::uint8_t* p = band.row(r) + static_cast<std::size_t>(x0) * 4;
    for (int x = 0; x < w && !many; ++x) {
      const std::uint32_t c = LoadWord(p + static_cast<std::size_t>(x) * 4);
      if (c == last)
        continue;
      if (c != before)
        many = table.indexOf(c) < 0;
      before = last;
      last = c;
    }
  }
  // The 8-byte header is dropped, and false keeps EncodeTiles from counting the tile.
  if (many && lossy) {
    out.resize(headerAt);
    lossy->Queue(x0 / kTileSize, (top + r0) / kTileSize, x0, x0 + w, top + r0, top + r0 + h);
    return false;
  }
  if (!many && table.count() == 1) {
    out.push_back(static_cast<char>(kFill));
    PutWord(out, table.colour(0));
    return true;
  }
  // Reached with 2..256 colours, so count - 1 fits the byte.
  if (!many) {
    out.push_back(static_cast<char>(kPalette));
    out.push_back(static_cast<char>(table.count() - 1));
    for (int i = 0; i < table.count(); ++i)
      PutWord(out, table.colour(i));
    const int bits = BitsFor(table.count());
    // Each row is padded to a whole byte: w = 10 at 2 bits takes (20 + 7) / 8 = 3 bytes.
    const std::size_t rowBytes = (static_cast<std::size_t>(w) * static_cast<std::size_t>(bits) + 7) / 8;
    const std::size_t start = out.size();
    out.resize(start + rowBytes * static_cast<std::size_t>(h));
    auto* dst = reinterpret_cast<std::uint8_t*>(out.data() + start);
    // Runs of one colour are the rule (text, flat areas): a colour is looked up once per run,
    // and two colours need no lookup at all.
    const bool two = table.count() == 2;
    const std::uint32_t second = table.colour(1);
    // run and runIndex carry over from row to row. run starts as colour 0, whose index is 0.
    std::uint32_t run = table.colour(0);
    unsigned runIndex = 0;
    for (int r = r0; r < r0 + h; ++r) {
      const std::uint8_t* p = band.row(r) + static_cast<std::size_t>(x0) * 4;
      unsigned acc = 0;
      int used = 0;
      for (int x = 0; x < w; ++x) {
        const std::uint32_t c = LoadWord(p + static_cast<std::size_t>(x) * 4);
        if (two) {
          // With exactly two colours, index 1 means the second colour and index 0 means the first.
          runIndex = c == second;
        } else if (c != run) {
          run = c;
          // Every colour is already in the table here, so this only finds an index and never adds
          // one.
          runIndex = static_cast<unsigned>(table.indexOf(c));
        }
        // bits divides 8, so used reaches 8 exactly and acc never holds more than a byte.
        acc = (acc << bits) | runIndex;
        used += bits;
        if (used == 8) {
          *dst++ = static_cast<std::uint8_t>(acc);
          acc = 0;
          used = 0;
        }
      }
      // A partial last byte is shifted so its indexes start at the top bit, leaving the padding
      // zero.
      if (used > 0)
        *dst++ = static_cast<std::uint8_t>(acc << (8 - used));
    }
    return true;
  }
  // More than 256 colours and no lossy target. The tile is a gradient if every pixel shares the
  // top byte of its little-endian word (its fourth byte), and raw otherwise.
  const std::uint32_t high = band.at(x0, r0) & 0xFF000000u;
  bool sameHigh = true;
  for (int r = r0; r < r0 + h && sameHigh; ++r)
    for (int x = x0; x < x0 + w; ++x)
      if ((band.at(x, r) & 0xFF000000u) != high) {
        sameHigh = false;
        // This only leaves the column loop; the row loop stops on sameHigh.
        break;
      }
  if (!sameHigh) {
    out.push_back(static_cast<char>(kRaw));
    for (int r = r0; r < r0 + h; ++r)
      out.append(reinterpret_cast<const char*>(band.row(r) + static_cast<std::size_t>(x0) * 4),
                 static_cast<std::size_t>(w) * 4);
    return true;
  }
  out.push_back(static_cast<char>(kGradient));
  // The shared fourth byte is sent once, and ApplyTiles writes it back into every pixel.
  out.push_back(static_cast<char>(high >> 24));
  const std::size_t start = out.size();
  out.resize(start + static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 3);
  char* dst = out.data() + start;
  for (int r = 0; r < h; ++r) {
    const std::uint8_t* cur = band.row(r0 + r) + static_cast<std::size_t>(x0) * 4;
    // The first row and column predict from 0 rather than from pixels outside the box, as
    // ApplyTiles does.
    const std::uint8_t* up = r > 0 ? band.row(r0 + r - 1) + static_cast<std::size_t>(x0) * 4 : nullptr;
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c) {
        // Example: left 100, above 120 and corner 90 predict 130. A value of 133 is sent as 3, and
        // a value of 125 as 251 after wrapping modulo 256.
        const int left = x > 0 ? cur[(x - 1) * 4 + c] : 0;
        const int above = up ? up[x * 4 + c] : 0;
        const int corner = up && x > 0 ? up[(x - 1) * 4 + c] : 0;
        *dst++ = static_cast<char>(cur[x * 4 + c] - Clamp255(left + above - corner));
      }
  }
  return true;
}

// The box of pixels that differ within one tile of the band; false when none do.
bool ChangedBox(const Band& before,
                const Band& after,
                int x0,
                int x1,
                int r0,
                int r1,
                int& bx0,
                int& bx1,
                int& br0,
                int& br1) {
  // Starts as an inverted box, so the first changed row sets it through min and max. With no
  // change, br0 = r1 stays at or above br1 = r0.
  bx0 = x1;
  bx1 = x0;
  br0 = r1;
  br1 = r0;
  const std::size_t bytes = static_cast<std::size_t>(x1 - x0) * 4;
  for (int r = r0; r < r1; ++r) {
    const std::uint8_t* a = before.row(r) + static_cast<std::size_t>(x0) * 4;
    const std::uint8_t* b = after.row(r) + static_cast<std::size_t>(x0) * 4;
    // Equal rows are skipped whole. A row that differs must have a differing word, so the scans
    // below stop inside the row.
    if (std::memcmp(a, b, bytes) == 0)
      continue;
    br0 = std::min(br0, r);
    // Rows are scanned downwards, so the last changed row sets the exclusive bottom.
    br1 = r + 1;
    int first = 0;
    while (LoadWord(a + first * 4) == LoadWord(b + first * 4))
      ++first;
    int last = x1 - x0 - 1;
    while (LoadWord(a + last * 4) == LoadWord(b + last * 4))
      --last;
    bx0 = std::min(bx0, x0 + first);
    // bx1 and br1 are exclusive ends.
    bx1 = std::max(bx1, x0 + last + 1);
  }
  return br0 < br1;
}

// Bounds-checked reading of an untrusted stream.
class Reader {
 public:
  Reader(const std::uint8_t* p, std::size_t n) : p_(p), end_(p + n) {}
  bool done() const { return p_ == end_; }
  const std::uint8_t* take(std::size_t n) {
    // Throws before moving p_ when fewer than n bytes remain.
    if (static_cast<std::size_t>(end_ - p_) < n)
      ThrowDecodeError("tile stream is cut off");
    const std::uint8_t* at = p_;
    p_ += n;
    return at;
  }
  int u8() { return *take(1); }
  int u16() {
    const std::uint8_t* b = take(2);
    // Little-endian, as AppendU16 writes it.
    return b[0] | (b[1] << 8);
  }
  std::uint32_t word() { return LoadWord(take(4)); }

 private:
  const std::uint8_t* p_;
  const std::uint8_t* end_;
};

}  // namespace

namespace {

// With sync (the writable top row of `before`), each changed box is copied into it.
std::size_t EncodeTiles(const Band& before,
                        const Band& after,
                        std::uint8_t* sync,
                        int width,
                        int rows,
                        int top,
                        std::string& out,
                        TPxLossyTiles* lossy) {
  // An empty band appends nothing, and lossy is not called.
  if (width <= 0 || rows <= 0)
    return 0;
  // One table serves every tile of the band; EncodeTile clears it for each tile.
  ColourTable table;
  std::size_t tiles = 0;
  // Tile rows follow the picture's 64-row grid, whatever rows the band starts at.
  for (int r0 = 0; r0 < rows;) {
    // Example: with top = 100, the first tile row covers 28 band rows (picture rows 100..127),
    // then full rows of 64 follow from picture row 128.
    const int r1 = std::min(rows, r0 + kTileSize - (top + r0) % kTileSize);
    for (int x0 = 0; x0 < width; x0 += kTileSize) {
      const int x1 = std::min(width, x0 + kTileSize);
      int bx0, bx1, br0, br1;
      if (!ChangedBox(before, after, x0, x1, r0, r1, bx0, bx1, br0, br1))
        continue;
      // The cell is named by picture tile coordinates. Only a cell that lossy reports as changed
      // may hand its box to lossy.
      const bool hot = lossy && lossy->Changed(x0 / kTileSize, (top + r0) / kTileSize);
      if (EncodeTile(after, bx0, br0, bx1 - bx0, br1 - br0, top, table, out, hot ? lossy : nullptr))
        ++tiles;
      // The copy runs whether the box went to out or to lossy, so the next comparison starts from
      // the new pixels. It writes with before's stride, into the same rows that before reads.
      if (sync)
        for (int r = br0; r < br1; ++r)
          std::memcpy(sync + r * before.stride + static_cast<std::ptrdiff_t>(bx0) * 4,
                      after.row(r) + static_cast<std::size_t>(bx0) * 4, static_cast<std::size_t>(bx1 - bx0) * 4);
    }
    r0 = r1;
  }
  if (lossy)
    lossy->EmitBand({after.top, after.stride}, top);
  return tiles;
}

// A bottom-up band of `rows` rows of `width` pixels, addressed top-down.
Band BottomUp(const std::uint8_t* band, int width, int rows) {
  // Row 0 of the band is the last row in memory. For rows = 3 and width 2, row 0 is at band + 16
  // and row 2 at band itself; with no rows, the band pointer itself is used.
  const auto rowSize = static_cast<std::ptrdiff_t>(width) * 4;
  return {band + (rows > 0 ? rows - 1 : 0) * rowSize, -rowSize};
}

}  // namespace

std::size_t EncodeChangedTiles(const std::uint8_t* oldBand,
                               const std::uint8_t* newBand,
                               int width,
                               int rows,
                               int top,
                               std::string& out,
                               TPxLossyTiles* lossy) {
  // No sync: the old band is only read here.
  return EncodeTiles(BottomUp(oldBand, width, rows), BottomUp(newBand, width, rows), nullptr, width, rows, top, out,
                     lossy);
}

std::size_t EncodeChangedTilesAndSync(std::uint8_t* oldTop,
                                      std::ptrdiff_t oldStride,
                                      const TPxPixelRows& after,
                                      int width,
                                      int rows,
                                      int top,
                                      std::string& out,
                                      TPxLossyTiles* lossy) {
  // oldTop serves both as the before band and as the sync target.
  return EncodeTiles(Band{oldTop, oldStride}, Band{after.top, after.stride}, oldTop, width, rows, top, out, lossy);
}

std::size_t EncodeRefreshTiles(const std::uint8_t* band,
                               int width,
                               int rows,
                               int top,
                               const TPxLossyTiles& lossy,
                               std::string& out) {
  // With nothing due, or an empty band, nothing is appended.
  if (!lossy.AnyDue() || width <= 0 || rows <= 0)
    return 0;
  const Band pixels = BottomUp(band, width, rows);
  ColourTable table;
  std::size_t tiles = 0;
  for (int r0 = 0; r0 < rows;) {
    const int r1 = std::min(rows, r0 + kTileSize - (top + r0) % kTileSize);
    // Whole cells are resent, clipped to the band and the width. Without a lossy target,
    // EncodeTile always appends, so each cell is counted.
    for (int x0 = 0; x0 < width; x0 += kTileSize)
      if (lossy.Due(x0 / kTileSize, (top + r0) / kTileSize)) {
        EncodeTile(pixels, x0, r0, std::min(width, x0 + kTileSize) - x0, r1 - r0, top, table, out);
        ++tiles;
      }
    r0 = r1;
  }
  return tiles;
}

std::size_t NoisyTileBytes(const std::uint8_t* data, std::size_t size) {
  std::size_t noisy = 0;
  try {
    Reader in(data, size);
    while (!in.done()) {
      // x and y are not needed to size a tile.
      in.take(4);
      const std::size_t w = static_cast<std::size_t>(in.u16()), h = static_cast<std::size_t>(in.u16());
      switch (in.u8()) {
        case kFill:
          in.take(4);
          break;
        case kPalette: {
          // Sizes follow the encoder's formulas, with count being the stored byte plus one.
          const int count = in.u8() + 1;
          in.take(static_cast<std::size_t>(count) * 4);
          in.take((w * static_cast<std::size_t>(BitsFor(count)) + 7) / 8 * h);
          break;
        }
        case kGradient:
          in.take(1 + w * h * 3);
          // Only pixel bytes count, not the shared fourth byte.
          noisy += w * h * 3;
          break;
        case kRaw:
          in.take(w * h * 4);
          noisy += w * h * 4;
          break;
        // An unknown kind ends the count with what was measured so far. A cut-off stream does the
        // same through the catch below.
        default:
          return noisy;
      }
    }
  } catch (const EPxDecodeError&) {
  }
  return noisy;
}

TPxRowBand ApplyTiles(const std::uint8_t* data,
                      std::size_t size,
                      TPxScreenImage& image,
                      std::vector<TPxRowBand>* tileRows) {
  if (image.Bytes != 4)
    ThrowDecodeError("tiles need a 32-bit picture");
  Reader in(data, size);
  // Inverted start: tiles widen it with min and max, and a stream with no tiles returns an empty
  // band.
  TPxRowBand band{image.Height, 0};
  while (!in.done()) {
    const int x0 = in.u16(), y0 = in.u16(), w = in.u16(), h = in.u16();
    // x0, y0, w and h are each at most 65535, so these sums stay within int.
    if (w == 0 || h == 0 || x0 + w > image.Width || y0 + h > image.Height)
      ThrowDecodeError("tile outside the picture");
    band.top = std::min(band.top, y0);
    band.bottom = std::max(band.bottom, y0 + h);
    if (tileRows)
      tileRows->push_back({y0, y0 + h});
    // The stream counts rows top-down, but the picture stores them bottom-up: y = 0 lands in
    // stored row Height - 1.
    auto row = [&](int y) {
      return image.Pixels.data() + static_cast<std::size_t>(image.Height - 1 - y) * image.RowSize +
             static_cast<std::size_t>(x0) * 4;
    };
    const std::size_t pixels = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
    switch (in.u8()) {
      case kFill: {
        const std::uint32_t c = in.word();
        for (int y = y0; y < y0 + h; ++y)
          codec_detail::FillWords(row(y), static_cast<std::size_t>(w), c);
        break;
      }
      case kPalette: {
        const int count = in.u8() + 1;
        // The encoder sends a single colour as a fill, so a one-colour palette is rejected.
        if (count < 2)
          ThrowDecodeError("tile palette of one colour");
        std::array<std::uint32_t, 256> colours{};
        for (int i = 0; i < count; ++i)
          colours[static_cast<std::size_t>(i)] = in.word();
        const int bits = BitsFor(count);
        const std::size_t rowBytes = (static_cast<std::size_t>(w) * static_cast<std::size_t>(bits) + 7) / 8;
        const std::uint8_t* idx = in.take(rowBytes * static_cast<std::size_t>(h));
        const unsigned mask = (1u << bits) - 1;
        // Only a palette shorter than its indexes can reach needs each index checked.
        const bool checked = count < (1 << bits);
        for (int y = 0; y < h; ++y, idx += rowBytes) {
          std::uint8_t* dst = row(y0 + y);
          int x = 0;
          for (std::size_t b = 0; b < rowBytes; ++b) {
            const unsigned byte = idx[b];
            // Stops at x = w, so the padding bits of a row's last byte are never read.
            for (int shift = 8 - bits; shift >= 0 && x < w; shift -= bits, ++x) {
              const unsigned i = (byte >> shift) & mask;
              if (checked && static_cast<int>(i) >= count)
                ThrowDecodeError("tile index beyond its palette");
              StoreWord(dst + static_cast<std::size_t>(x) * 4, colours[i]);
            }
          }
        }
        break;
      }
      case kGradient: {
        const std::uint8_t high = static_cast<std::uint8_t>(in.u8());
        const std::uint8_t* src = in.take(pixels * 3);
        for (int y = 0; y < h; ++y) {
          std::uint8_t* cur = row(y0 + y);
          // Neighbours are pixels of this tile already decoded, and the first row and column use 0
          // as the encoder did, so both sides make the same predictions.
          const std::uint8_t* up = y > 0 ? row(y0 + y - 1) : nullptr;
          for (int x = 0; x < w; ++x) {
            for (int c = 0; c < 3; ++c) {
              const int left = x > 0 ? cur[(x - 1) * 4 + c] : 0;
              const int above = up ? up[x * 4 + c] : 0;
              const int corner = up && x > 0 ? up[(x - 1) * 4 + c] : 0;
              cur[x * 4 + c] = static_cast<std::uint8_t>(*src++ + Clamp255(left + above - corner));
            }
            // The fourth byte is not predicted; it is the single value sent for the tile.
            cur[x * 4 + 3] = high;
          }
        }
        break;
      }
      case kRaw: {
        const std::uint8_t* src = in.take(pixels * 4);
        for (int y = 0; y < h; ++y, src += static_cast<std::size_t>(w) * 4)
          std::memcpy(row(y0 + y), src, static_cast<std::size_t>(w) * 4);
        break;
      }
      default:
        ThrowDecodeError("unknown tile kind");
    }
  }
  return band.top < band.bottom ? band : TPxRowBand{};
}

}  // namespace px
