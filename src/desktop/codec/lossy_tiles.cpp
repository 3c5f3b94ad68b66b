/*
 * Codes the "jp" JPEG rectangles, applies them on the viewer side, and tracks per cell what lossy
 * viewers hold approximately. A host grab runs BeginGrab, then the tile encoder's Changed and
 * Queue per cell and EmitBand per band. EmitBand merges queued boxes into rectangles and appends
 * them to stream_. Moved handles moved rows, Due selects cells for exact resends, and EndGrab
 * marks those cells exact. ApplyLossyTiles parses the rectangles, decodes each into a scratch
 * buffer and copies it into the bottom-up picture. TurboJPEG handles are kept one per thread.
 */
#include "desktop/codec/lossy_tiles.h"

#include <turbojpeg.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "desktop/codec/decode_error.h"
#include "desktop/codec/word_io.h"

namespace px {

using codec_detail::AppendU16;

namespace {

// Lets unique_ptr release a TurboJPEG handle through tjDestroy.
struct HandleFree {
  void operator()(void* h) const { tjDestroy(h); }
};
using Handle = std::unique_ptr<void, HandleFree>;

// One of each per thread: making a handle costs more than coding a small rectangle.
tjhandle Compressor() {
  // Created once per thread on first call; if creation failed, h stays null and every later call
  // throws.
  thread_local Handle h(tjInitCompress());
  if (!h)
    throw std::bad_alloc();
  return h.get();
}

// A handle that failed on bad data may fail on good data after it: `fresh` replaces it.
tjhandle Decompressor(bool fresh = false) {
  // Created lazily, and recreated whenever `fresh` is passed or the handle is null.
  thread_local Handle h;
  if (fresh || !h)
    h.reset(tjInitDecompress());
  if (!h)
    throw std::bad_alloc();
  return h.get();
}

// Little-endian: 0x01020304 appends bytes 04 03 02 01.
void PutU32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i)
    out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

}  // namespace

void EncodeJpeg(const TPxPixelRows& rows, int x, int w, int h, int quality, std::string& out) {
  // turbojpeg wants a positive pitch: bottom-up rows are handed over from their lowest address.
  const bool bottomUp = rows.stride < 0;
  // With a negative stride, top + (h - 1) * stride is the lowest address. For example, stride -400
  // and h 3 give top - 800. TJFLAG_BOTTOMUP then keeps rows.top as the JPEG's first row.
  const std::uint8_t* first =
      (bottomUp ? rows.top + (h - 1) * rows.stride : rows.top) + static_cast<std::size_t>(x) * 4;
  const int pitch = static_cast<int>(bottomUp ? -rows.stride : rows.stride);
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  const int flags = TJFLAG_FASTDCT | (bottomUp ? TJFLAG_BOTTOMUP : 0);
  if (tjCompress2(Compressor(), first, w, pitch, h, TJPF_BGRX, &jpeg, &size, TJSAMP_420, quality, flags) != 0) {
    // Frees any buffer TurboJPEG may have allocated before reporting its error text.
    tjFree(jpeg);
    throw std::runtime_error(std::string("JPEG coding failed: ") + tjGetErrorStr2(Compressor()));
  }
  out.append(reinterpret_cast<const char*>(jpeg), size);
  tjFree(jpeg);
}

TPxRowBand ApplyLossyTiles(const std::uint8_t* data, std::size_t size, TPxScreenImage& image) {
  if (image.Bytes != 4)
    ThrowDecodeError("lossy tiles need a 32-bit picture");
  // Starts as the empty band (top = Height, bottom = 0) and widens with each rectangle; an empty
  // stream returns the default band.
  TPxRowBand band{image.Height, 0};
  std::vector<std::uint8_t> scratch;
  std::size_t pos = 0;
  // pos never exceeds size, so size - pos cannot wrap.
  auto take = [&](std::size_t n) {
    if (size - pos < n)
      ThrowDecodeError("lossy tile stream is cut off");
    const std::uint8_t* at = data + pos;
    pos += n;
    return at;
  };
  auto u16 = [&] {
    const std::uint8_t* b = take(2);
    return b[0] | (b[1] << 8);
  };
  while (pos < size) {
    const int x0 = u16(), y0 = u16(), w = u16(), h = u16();
    // Coordinates come from 16-bit fields, so int sums cannot overflow; zero sizes and rectangles
    // past the edges are rejected.
    if (w == 0 || h == 0 || x0 + w > image.Width || y0 + h > image.Height)
      ThrowDecodeError("lossy tile outside the picture");
    // TJPF_BGRX drops the fourth byte, so the stream carries it once per rectangle.
    const std::uint8_t high = *take(1);
    const std::uint8_t* n = take(4);
    const std::uint32_t length = n[0] | (n[1] << 8) | (n[2] << 16) | (static_cast<std::uint32_t>(n[3]) << 24);
    const std::uint8_t* jpeg = take(length);
    tjhandle d = Decompressor();
    int jw = 0, jh = 0, sampling = 0, colours = 0;
    if (tjDecompressHeader3(d, jpeg, length, &jw, &jh, &sampling, &colours) != 0) {
      // Replaces the handle so later tiles decode with a fresh decompressor.
      Decompressor(true);
      ThrowDecodeError("lossy tile is not a JPEG");
    }
    if (jw != w || jh != h)
      ThrowDecodeError("lossy tile JPEG does not fit its rectangle");
    // Into a scratch first: a JPEG that breaks off half-way leaves the picture untouched.
    scratch.resize(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4);
    // These flags make warnings and excessive scans count as failures.
    const int flags = TJFLAG_STOPONWARNING | TJFLAG_LIMITSCANS;
    if (tjDecompress2(d, jpeg, length, scratch.data(), w, w * 4, h, TJPF_BGRX, flags) != 0) {
      Decompressor(true);
      ThrowDecodeError("lossy tile JPEG does not decode");
    }
    for (int y = 0; y < h; ++y) {
      // Rows are stored bottom-up, so picture row y0 + y sits at Height - 1 - (y0 + y); with
      // height 100, row 0 is the last row block.
      std::uint8_t* dst =
          image.Pixels.data() + static_cast<std::size_t>(image.Height - 1 - (y0 + y)) * image.RowSize + x0 * 4;
      const std::uint8_t* src = scratch.data() + static_cast<std::size_t>(y) * w * 4;
      std::memcpy(dst, src, static_cast<std::size_t>(w) * 4);
      // Overwrites the fourth byte that the BGRX decode left in each pixel.
      for (int x = 0; x < w; ++x)
        dst[x * 4 + 3] = high;
    }
    band.top = std::min(band.top, y0);
    band.bottom = std::max(band.bottom, y0 + h);
  }
  return band.top < band.bottom ? band : TPxRowBand{};
}

// ---------------------------------------------------------------- the host's side

void TPxLossyTiles::BeginGrab(int width, int height, std::int64_t nowMs, bool enabled) {
  // A size change resets every cell. Cell counts round up, so with 64-pixel cells a width of 1000
  // gives 16 columns, the last 40 pixels wide.
  if (width != width_ || height != height_) {
    width_ = width;
    height_ = height;
    cols_ = (width + kTileSize - 1) / kTileSize;
    rowsOfCells_ = (height + kTileSize - 1) / kTileSize;
    cells_.assign(static_cast<std::size_t>(cols_) * static_cast<std::size_t>(rowsOfCells_), Cell{});
  }
  now_ = nowMs;
  enabled_ = enabled;
  queued_.clear();
  stream_.clear();
  int due = 0;
  for (Cell& c : cells_) {
    // Marks blurred cells in storage order until kLossyResendCells are due. When enabled, a cell
    // must also have been still for kLossyQuietMs; without it, any blurred cell qualifies.
    c.due = due < kLossyResendCells && c.blurred && (!enabled || now_ - c.changed >= kLossyQuietMs);
    due += c.due;
  }
  anyDue_ = due > 0;
}

// Out-of-range cells report false and record nothing.
bool TPxLossyTiles::Changed(int cx, int cy) {
  if (cx < 0 || cy < 0 || cx >= cols_ || cy >= rowsOfCells_)
    return false;
  Cell& c = at(cx, cy);
  // Changed needs an earlier change (changed >= 0) within kLossyHotMs: changes at 1000 and 2400 ms
  // are hot, at 1000 and 2600 not. Either way the change time is updated.
  const bool hot = enabled_ && c.changed >= 0 && now_ - c.changed <= kLossyHotMs;
  c.changed = now_;
  return hot;
}

void TPxLossyTiles::Queue(int cx, int cy, int x0, int x1, int top, int bottom) {
  queued_.push_back({cx, cy, x0, x1, top, bottom});
  Cell& c = at(cx, cy);
  c.blurred = true;
  // Lossy again now: its resend waits until it is still.
  c.due = false;
}

void TPxLossyTiles::EmitBand(const TPxPixelRows& band, int top) {
  if (queued_.empty())
    return;
  // Neighbouring boxes share one JPEG (its headers cost more than a small box's pixels):
  // runs along a row of cells first, then runs of the same width downwards.
  struct Rect {
    int x0, x1, top, bottom, cy;
  };
  // Orders boxes by cell row, then cell column, so neighbours in a row are adjacent.
  std::sort(queued_.begin(), queued_.end(),
            [](const Box& a, const Box& b) { return a.cy != b.cy ? a.cy < b.cy : a.cx < b.cx; });
  std::vector<Rect> runs;
  for (std::size_t i = 0; i < queued_.size();) {
    Rect r{queued_[i].x0, queued_[i].x1, queued_[i].top, queued_[i].bottom, queued_[i].cy};
    std::size_t j = i + 1;
    // Boxes join only when they sit in consecutive cells of one row, the first reaches its cell's
    // right edge and the next starts at its cell's left edge. For example, with 64-pixel cells, a
    // box in cell 2 ending at x1 192 joins one in cell 3 starting at x0 192.
    for (; j < queued_.size() && queued_[j].cy == r.cy && queued_[j].cx == queued_[j - 1].cx + 1 &&
           queued_[j - 1].x1 == (queued_[j - 1].cx + 1) * kTileSize && queued_[j].x0 == queued_[j].cx * kTileSize;
         ++j) {
      r.x1 = queued_[j].x1;
      // The merged run spans the union of the boxes' rows.
      r.top = std::min(r.top, queued_[j].top);
      r.bottom = std::max(r.bottom, queued_[j].bottom);
    }
    runs.push_back(r);
    i = j;
  }
  std::vector<Rect> rects;
  for (const Rect& r : runs) {
    if (!rects.empty()) {
      Rect& last = rects.back();
      // A run joins only the immediately preceding rectangle, and only when the x range matches
      // exactly, the rows touch and the cell rows are consecutive.
      if (last.x0 == r.x0 && last.x1 == r.x1 && last.bottom == r.top && last.cy + 1 == r.cy) {
        last.bottom = r.bottom;
        last.cy = r.cy;
        continue;
      }
    }
    rects.push_back(r);
  }
  // Rows of the merged rectangles that the boxes left out are coded too: they lie in cells
  // that are blurred now anyway.
  for (const Rect& r : rects) {
    const int w = r.x1 - r.x0, h = r.bottom - r.top;
    AppendU16(stream_, r.x0);
    AppendU16(stream_, r.top);
    AppendU16(stream_, w);
    AppendU16(stream_, h);
    // band.top is picture row `top`; the stride may be negative for bottom-up memory.
    const std::uint8_t* topRow = band.top + (r.top - top) * band.stride;
    // The fourth byte is taken from the rectangle's top-left pixel.
    stream_.push_back(static_cast<char>(topRow[static_cast<std::size_t>(r.x0) * 4 + 3]));
    // Writes a placeholder size, then patches it once the JPEG's length is known after appending.
    const std::size_t sizeAt = stream_.size();
    PutU32(stream_, 0);
    EncodeJpeg({topRow, band.stride}, r.x0, w, h, kLossyQuality, stream_);
    const auto length = static_cast<std::uint32_t>(stream_.size() - sizeAt - 4);
    for (int i = 0; i < 4; ++i)
      stream_[sizeAt + static_cast<std::size_t>(i)] = static_cast<char>((length >> (8 * i)) & 0xFF);
    // Cells partly inside a merged rectangle are blurred too.
    for (int cy = r.top / kTileSize; cy <= (r.bottom - 1) / kTileSize; ++cy)
      for (int cx = r.x0 / kTileSize; cx <= (r.x1 - 1) / kTileSize; ++cx) {
        Cell& c = at(cx, cy);
        c.blurred = true;
        c.due = false;
      }
  }
  queued_.clear();
}

void TPxLossyTiles::Moved(int x0, int x1, int fromTop, int fromBottom, int dy) {
  if (x0 >= x1 || fromTop >= fromBottom)
    return;
  // cx1 is clamped to the column count.
  const int cx0 = x0 / kTileSize, cx1 = std::min(cols_, (x1 - 1) / kTileSize + 1);
  auto anyBlurred = [&](int top, int bottom) {
    for (int cy = top / kTileSize; cy <= (bottom - 1) / kTileSize && cy < rowsOfCells_; ++cy)
      for (int cx = cx0; cx < cx1; ++cx)
        if (at(cx, cy).blurred)
          return true;
    return false;
  };
  if (!anyBlurred(fromTop, fromBottom))
    return;
  // Destination cells are also stamped changed now, so they stay hot and wait kLossyQuietMs before
  // becoming due again.
  for (int cy = (fromTop + dy) / kTileSize; cy <= (fromBottom + dy - 1) / kTileSize && cy < rowsOfCells_; ++cy)
    for (int cx = cx0; cx < cx1; ++cx) {
      Cell& c = at(cx, cy);
      c.blurred = true;
      c.due = false;
      c.changed = now_;
    }
}

bool TPxLossyTiles::Due(int cx, int cy) const {
  if (cx < 0 || cy < 0 || cx >= cols_ || cy >= rowsOfCells_)
    return false;
  return at(cx, cy).due;
}

// Due cells were sent exactly during this grab, so they lose their blurred mark.
void TPxLossyTiles::EndGrab() {
  for (Cell& c : cells_)
    if (c.due) {
      c.blurred = false;
      c.due = false;
    }
  anyDue_ = false;
}

bool TPxLossyTiles::AnyBlurred() const {
  return std::any_of(cells_.begin(), cells_.end(), [](const Cell& c) { return c.blurred; });
}

}  // namespace px
