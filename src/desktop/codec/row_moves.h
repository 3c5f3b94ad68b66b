// Moves of picture rows within the tile form, for viewers that announced them ("mv" in
// "deskcaps") and were answered that they will get them.
//
// Scrolling shifts most of a window by a few lines, and as tiles every shifted tile would go
// again. The host finds bands of rows that reappear shifted up or down, moves them in its
// copy of what the viewers hold, and codes as tiles only what still differs. Rows are told
// apart by the columns that changed, so a window scrolling beside still ones is found as
// well. A wrong guess costs bytes, never pixels: the tiles are coded after the moves.
//
// Stream ("mv" in a screen update, applied before "tl" and "jp"): moves one after the other,
// each applied to the picture as the ones before it left it,
//   x, y, w, h   16-bit little-endian, picture pixels from the top-left, w and h >= 1: the
//                pixels that move
//   dy           16-bit little-endian, two's complement: they land at x, y + dy, inside the
//                picture; the rows they leave keep their pixels
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "desktop/codec/screen_image.h"
#include "desktop/codec/tile_codec.h"

namespace px {

// Shorter bands go as tiles: a move would save little and every band costs a search.
inline constexpr int kMinMoveRows = 32;

struct TPxRowMove {
  int x, y, w, h, dy;
};

// Moves the pixels in rows addressed top-down from `topRow` (a negative stride for bottom-up
// memory), whose first row is picture row `top`. The move must lie inside them.
void ApplyRowMove(const TPxRowMove& m, std::uint8_t* topRow, std::ptrdiff_t stride, int top);

// Applies an "mv" stream to the picture. Untrusted input: a picture that is not 32-bit, an
// empty move, one from or to outside the picture, or a cut-off stream throws EPxDecodeError
// before any pixel changes. Returns the rows it wrote.
TPxRowBand ApplyRowMoves(const std::uint8_t* data, std::size_t size, TPxScreenImage& image);

// The host's search; one per picture, keeping its buffers from grab to grab. Not thread-safe.
class TPxRowMoveFinder {
 public:
  // Finds the moves that turn `rows` rows of `before` (writable, addressed like
  // EncodeChangedTilesAndSync's old rows) nearest to `after`, both `width` 32-bit pixels
  // wide, `top` the picture row of their first row; applies them to `before` and appends
  // them to `out`. Returns them in their order.
  const std::vector<TPxRowMove>& MoveRows(std::uint8_t* beforeTop,
                                          std::ptrdiff_t beforeStride,
                                          const TPxPixelRows& after,
                                          int width,
                                          int rows,
                                          int top,
                                          std::string& out);

 private:
  std::vector<std::uint64_t> FOld, FNew;
  std::vector<std::pair<std::uint64_t, int>> FOldSorted;
  std::vector<std::pair<int, int>> FVotes;  // shift, rows that vote for it
  std::vector<char> FTaken;                 // rows a move lands on already
  std::vector<TPxRowMove> FMoves;
};

}  // namespace px
