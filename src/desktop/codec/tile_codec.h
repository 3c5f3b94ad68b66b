// Tile form of screen changes, for viewers that asked for it ("tl" in a screen update).
//
// Block streams code 32-bit pixels word by word, so text and flat areas still cost four
// bytes a pixel before the batch compression. The tile form cuts the changed area into
// 64 × 64 tiles, shrinks each to the box of its changed pixels, and codes it by its number
// of colours: one colour as a fill, up to 256 as a palette with 1, 2, 4 or 8 bits an index,
// more as three bytes a pixel after a gradient predictor. Lossless: every word, including
// the unused fourth byte, comes out as it went in. Only for 32-bit pictures (code 4).
//
// Stream: tiles one after the other, each
//   x, y, w, h     16-bit little-endian, picture pixels from the top-left, w and h >= 1
//   kind           8 bits:
//     0 fill       a 32-bit word
//     1 palette    count - 1 (8 bits, count 2..256), count 32-bit words, then the indexes
//                  row by row, most significant bits first, each row padded to a whole byte
//     2 gradient   the fourth byte shared by all pixels, then w * h * 3 bytes: blue, green,
//                  red of each pixel minus clamp(left + up - upper-left), modulo 256
//     3 raw        w * h 32-bit words
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "desktop/codec/screen_image.h"

namespace px {

inline constexpr int kTileSize = 64;

class TPxLossyTiles;

// Appends to out the tiles that turn oldBand into newBand. Both hold `rows` rows of `width`
// 32-bit pixels, bottom row first, like the picture; `top` is the picture row of the band's
// top row. Returns the number of tiles appended (0: the bands are equal).
// With `lossy` (desktop/codec/lossy_tiles.h), boxes of many colours in recently changed
// cells go to its JPEG stream instead of `out`.
std::size_t EncodeChangedTiles(const std::uint8_t* oldBand,
                               const std::uint8_t* newBand,
                               int width,
                               int rows,
                               int top,
                               std::string& out,
                               TPxLossyTiles* lossy = nullptr);

// Rows of 32-bit pixels addressed from the top row: row r starts at top + r * stride (a
// negative stride for bottom-up memory).
struct TPxPixelRows {
  const std::uint8_t* top;
  std::ptrdiff_t stride;
};

// EncodeChangedTiles for rows laid out anyhow, which also brings the old rows up to the new
// ones (`oldTop` is the writable top row of `before`): only the changed boxes are copied,
// so a caller need not copy the whole band after comparing it.
std::size_t EncodeChangedTilesAndSync(std::uint8_t* oldTop,
                                      std::ptrdiff_t oldStride,
                                      const TPxPixelRows& after,
                                      int width,
                                      int rows,
                                      int top,
                                      std::string& out,
                                      TPxLossyTiles* lossy = nullptr);

// Appends lossless tiles of the whole cells `lossy` has due for their exact resend, as far
// as they lie in the band (laid out as for EncodeChangedTiles).
std::size_t EncodeRefreshTiles(const std::uint8_t* band,
                               int width,
                               int rows,
                               int top,
                               const TPxLossyTiles& lossy,
                               std::string& out);

// The bytes of a tile stream (our own) spent on gradient and raw tiles: photo-like pixels,
// which deflate finds no repeats in. Stops quietly at anything malformed.
std::size_t NoisyTileBytes(const std::uint8_t* data, std::size_t size);

// Applies a tile stream to the picture. Untrusted input: a picture that is not 32-bit, a
// tile outside the picture, a cut-off stream, an unknown kind or an index beyond the palette
// throws EPxDecodeError; the tiles before it stay applied. Returns the rows it wrote; with
// `tileRows`, each tile's rows are added there too.
TPxRowBand ApplyTiles(const std::uint8_t* data,
                      std::size_t size,
                      TPxScreenImage& image,
                      std::vector<TPxRowBand>* tileRows = nullptr);

}  // namespace px
