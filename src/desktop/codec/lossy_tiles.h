// Lossy tile form, for viewers that announced it ("jp" in "deskcaps") and were answered that
// they will get it.
//
// Photos and video stay at two or three bytes a pixel even as gradient tiles, and deflating
// them again is slow. Tiles with many colours in an area that changed within the last
// kLossyHotMs go as JPEG instead; once such an area has been still for kLossyQuietMs it is
// sent again as ordinary lossless tiles, so the picture always ends exact. Text and flat
// tiles never go lossy.
//
// Stream ("jp" in a screen update, applied after "tl"; the two never cover the same pixels
// in one update): rectangles one after the other, each
//   x, y, w, h   16-bit little-endian, picture pixels from the top-left, w and h >= 1
//   high         8 bits: the fourth byte of every pixel
//   size         32-bit little-endian, then `size` bytes: a baseline JPEG of exactly w x h
//                pixels, decoded to blue, green, red
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "desktop/codec/screen_image.h"
#include "desktop/codec/tile_codec.h"

namespace px {

// A slideshow's second photo still counts as a change in the same area.
inline constexpr std::int64_t kLossyHotMs = 1500;
inline constexpr std::int64_t kLossyQuietMs = 200;
inline constexpr int kLossyQuality = 70;
// Exact resends per grab, in cells: a whole still screen comes back over a few grabs, so
// changes elsewhere (the pointer, typing) never wait behind all of it.
inline constexpr int kLossyResendCells = 64;

// Appends a JPEG of the w x h pixels at column x of `rows` (32-bit, fourth byte dropped).
void EncodeJpeg(const TPxPixelRows& rows, int x, int w, int h, int quality, std::string& out);

// Applies a "jp" stream to the picture. Untrusted input: a picture that is not 32-bit, a
// rectangle outside it, a cut-off stream or a JPEG that does not decode to exactly its
// rectangle throws EPxDecodeError; a rectangle that fails leaves its pixels as they were,
// those before it stay applied. Returns the rows it wrote.
TPxRowBand ApplyLossyTiles(const std::uint8_t* data, std::size_t size, TPxScreenImage& image);

// The host's memory of what its lossy viewers hold, per 64 x 64 cell of the picture: when
// each cell last changed and which ones they hold only approximately ("blurred"). One per
// picture; not thread-safe (the capture's lock guards it).
class TPxLossyTiles {
 public:
  // Starts a grab at nowMs. Without `enabled` nothing goes lossy and blurred cells are due
  // without waiting (a viewer without the lossy form joined). At most kLossyResendCells are
  // due per grab. A new picture size forgets all.
  void BeginGrab(int width, int height, std::int64_t nowMs, bool enabled);
  // The tile encoder's view, during a grab:
  // a cell changed; true when it had changed recently too (a many-coloured box goes lossy).
  bool Changed(int cx, int cy);
  // A box of a recently changed cell with many colours, to go as JPEG with this band.
  void Queue(int cx, int cy, int x0, int x1, int top, int bottom);
  // JPEGs of the boxes queued since the last call, from the band's pixels (`top`: picture
  // row of the band's first row); neighbouring boxes merge into one rectangle.
  void EmitBand(const TPxPixelRows& band, int top);
  // Pixels x0..x1-1 of rows fromTop..fromBottom-1 moved dy rows (row_moves.h), before the
  // tiles of this grab: where they land, the viewers hold them as blurred as where they came
  // from, so those cells are blurred and changed now when any cell they came from was.
  void Moved(int x0, int x1, int fromTop, int fromBottom, int dy);
  // Whether the cell is due its exact resend in this grab.
  bool Due(int cx, int cy) const;
  bool AnyDue() const { return anyDue_; }
  // Ends the grab: due cells are exact again.
  void EndGrab();

  // This grab's "jp" stream.
  const std::string& Stream() const { return stream_; }
  bool AnyBlurred() const;

 private:
  struct Cell {
    std::int64_t changed = -1;  // ms, -1 = never seen changing
    bool blurred = false, due = false;
  };
  struct Box {
    int cx, cy, x0, x1, top, bottom;
  };
  Cell& at(int cx, int cy) { return cells_[static_cast<std::size_t>(cy) * static_cast<std::size_t>(cols_) + cx]; }
  const Cell& at(int cx, int cy) const {
    return cells_[static_cast<std::size_t>(cy) * static_cast<std::size_t>(cols_) + cx];
  }

  int width_ = 0, height_ = 0, cols_ = 0, rowsOfCells_ = 0;
  std::int64_t now_ = 0;
  bool enabled_ = false, anyDue_ = false;
  std::vector<Cell> cells_;
  std::vector<Box> queued_;
  std::string stream_;
};

}  // namespace px
