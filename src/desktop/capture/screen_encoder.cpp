#include "desktop/capture/screen_encoder.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "desktop/capture/pixel_convert.h"
#include "desktop/codec/block_stream.h"
#include "desktop/codec/color_reduce.h"
#include "desktop/codec/pixel_format.h"
#include "desktop/codec/tile_codec.h"

namespace px {

using platform::TPxRect;

int BytesCodeForDepth(int bits, int bppLimit) {
  int code = bits <= 4 ? 0 : bits <= 8 ? 1 : bits <= 16 ? 2 : bits == 32 ? 4 : 3;
  code = std::min(code, bppLimit);
  if (code == 3)
    code = 2;
  return std::max(code, 0);
}

TPxRect RoundFixedRegion(const TPxRect& region) {
  TPxRect r = region;
  const int rem = r.width % 4;
  if (r.width > 0 && rem != 0) {
    const int grow = 4 - rem;
    if (r.left - grow >= 0)
      r.left -= grow;
    r.width += grow;
  }
  return r;
}

TPxRect ClampCaptureRect(const TPxRect& screen, bool fullScreen, const TPxRect& fixedRegion) {
  if (fullScreen)
    return screen;
  TPxRect r = fixedRegion;
  r.left = std::max(r.left, screen.left);
  r.top = std::max(r.top, screen.top);
  r.width = std::min(r.width, screen.width - r.left);
  r.height = std::min(r.height, screen.height - r.top);
  if (r.width < 0)
    r.width = 0;
  if (r.height < 0)
    r.height = 0;
  return r;
}

TPxBlockLayout ComputeBlockLayout(const TPxRect& screen,
                                  int bpp,
                                  bool fullScreen,
                                  const TPxRect& fixedRegion,
                                  int bppLimit,
                                  int maxBlockCount,
                                  int maxTotalSize) {
  TPxBlockLayout l;
  l.ScreenBPP = bpp;
  l.BytesPerPixel = BytesCodeForDepth(bpp, bppLimit);
  l.Capture = ClampCaptureRect(screen, fullScreen, fixedRegion);
  l.BPPWidth = RowSize(static_cast<std::size_t>(std::max(l.Capture.width, 0)), l.BytesPerPixel);
  const int h = l.Capture.height;
  if (h <= 0 || l.BPPWidth == 0)
    return l;
  int bh;
  if (maxBlockCount >= 2)
    bh = std::max(h / maxBlockCount, 2);
  else if (maxTotalSize > 0)
    bh = static_cast<int>(std::max<std::size_t>(static_cast<std::size_t>(maxTotalSize) / l.BPPWidth, 2));
  else
    bh = h;
  bh = std::min(bh, h);
  l.BlockHeight = bh;
  l.BlockCount = h / bh + (h % bh ? 1 : 0);
  l.LastBlockHeight = h % bh ? h % bh : bh;
  l.BlockSize = static_cast<std::size_t>(bh) * l.BPPWidth;
  l.LastBlockSize = static_cast<std::size_t>(l.LastBlockHeight) * l.BPPWidth;
  l.AllBlockSize = static_cast<std::size_t>(h) * l.BPPWidth;
  return l;
}

void TPxScreenEncoder::Setup(int BPPLimit, int MaxBlockCount, int MaxTotalSize) {
  FBPPLimit = BPPLimit;
  FMaxBlockCount = MaxBlockCount;
  FMaxTotalSize = MaxTotalSize;
  FHasLayout = false;
  FLayout = {};
}

void TPxScreenEncoder::rebuildLayout(const TPxRect& screen, int bpp) {
  std::lock_guard lock(CS);
  FLayout = ComputeBlockLayout(screen, bpp, FFullScreen, FFixedRegion, FBPPLimit, FMaxBlockCount, FMaxTotalSize);
  FLayoutScreen = screen;
  FImages.clear();
  FHasLayout = FLayout.BlockCount > 0;
  if (FHasLayout) {
    FImages.resize(static_cast<std::size_t>(FLayout.BlockCount));
    for (int k = 0; k < FLayout.BlockCount; ++k)
      FImages[static_cast<std::size_t>(k)].assign(
          k + 1 == FLayout.BlockCount ? FLayout.LastBlockSize : FLayout.BlockSize, 0);
    FTmpImage.assign(FLayout.BlockSize, 0);
    FTmpLastImage.assign(FLayout.LastBlockSize, 0);
    FTmpStorage.resize(MaxBlockStreamSize(FLayout.BlockSize));
  }
  if (FLayout.BytesPerPixel <= 1) {
    FScreenPalette = MakePaletteString(FLayout.BytesPerPixel == 0 ? 16 : 256);
    FNewScreenPalette = true;
  } else {
    FScreenPalette.clear();
    FNewScreenPalette = false;
  }
  FScreenInfoChanged = true;
  FScreenGrabBroken = false;
}

std::int64_t TPxScreenEncoder::blockAt(int k) const {
  // Our block images keep their rows bottom-up, like the viewer's buffer.
  if (k + 1 == FLayout.BlockCount)
    return 0;
  return static_cast<std::int64_t>(FLayout.AllBlockSize) -
         static_cast<std::int64_t>(k + 1) * FLayout.BlockHeight * static_cast<std::int64_t>(FLayout.BPPWidth);
}

void TPxScreenEncoder::addResAndPalette(TPxRecord& rec, bool withRes) {
  if (withRes) {
    TPxRecord* res = rec.NewRecord(u"res");
    res->setAsInteger(u"Width", FLayout.Capture.width);
    res->setAsInteger(u"Height", FLayout.Capture.height);
    res->setAsInteger(u"Bits", FLayout.ScreenBPP);
    res->setAsInteger(u"Bytes", FLayout.BytesPerPixel);
  }
  if (!FScreenPalette.empty())
    rec.setAsString(u"pal", FScreenPalette);
}

bool TPxScreenEncoder::Capture(int SleepTime, bool Initial) {
  FScreenData.reset();
  FTileData.reset();
  FTiles.clear();
  FMoves.clear();
  FTilesMade = false;
  FInitialScreenData.reset();
  FInitialComputed = false;

  // Nothing drawn, nothing left over from an earlier grab: no need to ask the screen. Now
  // and then it is asked anyway, for a new screen size that drew nothing.
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count();
  if (!Initial && FHasLayout && FDirtyKnown && FDirty.empty() && !FScreenGrabBroken &&
      now - FLastAsked < kQuietRecheckMs && !FLossy.AnyBlurred() && !FSource.MayHaveDrawn()) {
    FScreenInfoChanged = false;
    return false;
  }
  FLastAsked = now;

  const platform::TPxScreenGeometry g = FSource.Geometry();
  const TPxRect screen = FMultiMonitor ? g.virtualDesktop : g.screen;
  const bool rebuild = Initial || !FHasLayout || screen != FLayoutScreen || g.bitsPerPixel != FLayout.ScreenBPP;
  if (rebuild)
    rebuildLayout(screen, g.bitsPerPixel);
  else
    FScreenInfoChanged = false;
  if (!FHasLayout)
    return rebuild;

  // Rows nobody drew on need neither a copy nor a compare; drawn rows still go through the
  // delta, so a redraw with the same pixels sends nothing.
  const bool watched = FSource.DrawnRows(FDrawn);
  if (!watched) {
    FDirtyKnown = false;
  } else if (!FDrawn.empty()) {
    FDirty.insert(FDirty.end(), FDrawn.begin(), FDrawn.end());
    platform::MergeRowSpans(FDirty, kDirtyGapRows);
  }
  const bool onlyDrawn = FDirtyKnown && !FScreenInfoChanged && FLayout.BPPWidth % 4 == 0;
  std::unique_ptr<TPxArray> scr;
  const bool tiles = FWantTiles && FLayout.BytesPerPixel == 4;
  const bool blocks = FWantBlocks || !tiles;
  // Tiles alone from unreduced 32-bit pixels are compared with the captured rows themselves,
  // and only what changed is copied: no conversion copy, no copy of the whole band.
  const bool direct = tiles && !blocks && !FReduce32bit;
  // After a new layout the viewers start from a blank picture: nothing there to move.
  const bool moves = FWantMoves && tiles && !blocks && !FScreenInfoChanged;
  TPxLossyTiles* lossy = tiles ? &FLossy : nullptr;
  if (lossy)
    FLossy.BeginGrab(FLayout.Capture.width, FLayout.Capture.height, now, FWantLossy);
  const auto rowSize = static_cast<std::ptrdiff_t>(FLayout.BPPWidth);
  // Our picture rows are bottom-up: `bottom` is the band's lowest row, `rows` its height.
  auto packDirect = [&](std::uint8_t* bottom, const platform::TPxScreenPixels& pixels, int top, int rows) {
    // Lossy bytes count too: a band that went all JPEG still changed.
    const std::size_t before_size = FTiles.size() + FLossy.Stream().size();
    EncodeChangedTilesAndSync(bottom + (rows - 1) * rowSize, -rowSize,
                              {pixels.data, static_cast<std::ptrdiff_t>(pixels.stride)}, FLayout.Capture.width, rows,
                              top, FTiles, lossy);
    return FTiles.size() + FLossy.Stream().size() - before_size;
  };
  // Rows that reappear shifted are moved first, in our copy as in the viewers' pictures, so
  // the tiles code only what is left; the bytes it adds.
  auto moveRows = [&](std::uint8_t* bottom, const TPxPixelRows& after, int top, int rows) -> std::size_t {
    if (!moves)
      return 0;
    const std::size_t before_size = FMoves.size();
    for (const TPxRowMove& m :
         FMoveFinder.MoveRows(bottom + (rows - 1) * rowSize, -rowSize, after, FLayout.Capture.width, rows, top, FMoves))
      FLossy.Moved(m.x, m.x + m.w, m.y, m.y + m.h, m.dy);
    return FMoves.size() - before_size;
  };
  // Codes one changed band (both bottom-up, `top` its first picture row) in the forms
  // wanted; the bytes it adds, 0 when nothing changed.
  auto pack = [&](const std::uint8_t* before, const std::uint8_t* after, std::size_t len, std::size_t offset, int top,
                  int rows, int k) -> std::size_t {
    std::size_t n = 0;
    if (blocks) {
      n = FScreenInfoChanged ? PackFull(after, len, FTmpStorage.data())
                             : PackDeltaOfBand(before, after, FTmpStorage.data(), offset, len);
      if (n > 0) {
        if (!scr)
          scr = std::make_unique<TPxArray>();
        auto item = std::make_unique<TPxRecord>();
        item->setAsInteger(u"at", static_cast<std::int32_t>(blockAt(k)));  // the stream skips to offset
        item->setAsString(u"img", std::string(reinterpret_cast<const char*>(FTmpStorage.data()), n));
        scr->Add(std::move(item));
      }
    }
    if (tiles) {
      const std::size_t before_size = FTiles.size() + FLossy.Stream().size();
      EncodeChangedTiles(before, after, FLayout.Capture.width, rows, top, FTiles, lossy);
      if (!blocks)
        n = FTiles.size() + FLossy.Stream().size() - before_size;
    }
    return n;
  };

  const int count = FLayout.BlockCount;
  // Reads, compares and codes rows [y1, y2) of block k; false when they cannot be read.
  auto grabRows = [&](int k, const TPxRect& rect, int y1, int y2, std::size_t& n) {
    const bool last = k + 1 == count;
    std::vector<std::uint8_t>& scratch = last ? FTmpLastImage : FTmpImage;
    std::vector<std::uint8_t>& current = FImages[static_cast<std::size_t>(k)];
    platform::TPxScreenPixels pixels;
    if (!FSource.Capture({rect.left, y1, rect.width, y2 - y1}, pixels))
      return false;
    // Our rows are bottom-up: the band's lowest row comes first. After a rebuild the viewers
    // start from a zero-filled picture, which `current` is too.
    const std::size_t off = static_cast<std::size_t>(rect.bottom() - y2) * FLayout.BPPWidth;
    const std::size_t len = static_cast<std::size_t>(y2 - y1) * FLayout.BPPWidth;
    const int top = y1 - FLayout.Capture.top;
    if (direct) {
      n = moveRows(current.data() + off, {pixels.data, static_cast<std::ptrdiff_t>(pixels.stride)}, top, y2 - y1);
      n += packDirect(current.data() + off, pixels, top, y2 - y1);
      return true;
    }
    ConvertRowsBottomUp(pixels.data, pixels.stride, rect.width, y2 - y1, FLayout.BytesPerPixel, scratch.data());
    if (FLayout.BytesPerPixel == 2 && FReduce16bit)
      MaskColors(scratch.data(), len, FReduce16bit);
    if (FLayout.BytesPerPixel == 4 && FReduce32bit)
      MaskColors(scratch.data(), len, FReduce32bit);
    n = moveRows(current.data() + off, {scratch.data() + (y2 - y1 - 1) * rowSize, -rowSize}, top, y2 - y1);
    n += pack(current.data() + off, scratch.data(), len, off, top, y2 - y1, k);
    if (n > 0 && len == current.size())
      current.swap(scratch);
    else if (n > 0)
      std::memcpy(current.data() + off, scratch.data(), len);
    return true;
  };

  const int first = FScreenGrabBroken ? (FScreenGrabFrom + 1) % count : 0;
  FScreenGrabBroken = false;
  std::size_t total = 0;
  bool unread = false;
  std::vector<platform::TPxRowSpan> spans;
  {
    std::lock_guard lock(CS);
    for (int i = 0; i < count; ++i) {
      const int k = (first + i) % count;
      const int h = k + 1 == count ? FLayout.LastBlockHeight : FLayout.BlockHeight;
      const TPxRect rect{FLayout.Capture.left, FLayout.Capture.top + k * FLayout.BlockHeight, FLayout.Capture.width, h};
      // The rows of this block to read: the drawn bands, or all.
      spans.clear();
      if (!onlyDrawn) {
        spans.push_back({rect.top, rect.bottom()});
      } else {
        for (const platform::TPxRowSpan& d : FDirty) {
          const int y1 = std::max(rect.top, d.top), y2 = std::min(rect.bottom(), d.bottom);
          if (y1 < y2)
            spans.push_back({y1, y2});
        }
        // A block stream is one per block: its bands are read as one.
        if (blocks && spans.size() > 1)
          spans = {{spans.front().top, spans.back().bottom}};
        if (spans.empty())
          continue;
      }
      // The budget is checked per block, as without bands: a block is read whole.
      std::size_t n = 0;
      for (const platform::TPxRowSpan& band : spans) {
        std::size_t bandBytes = 0;
        if (!grabRows(k, rect, band.top, band.bottom, bandBytes)) {
          unread = true;
          break;
        }
        n += bandBytes;
      }
      if (unread)
        break;
      if (n > 0) {
        total += n;
        const bool stop = FMaxTotalSize <= 0 ||
                          (!FScreenInfoChanged && i + 1 < count && total > static_cast<std::size_t>(FMaxTotalSize));
        if (stop) {
          FScreenGrabBroken = true;
          FScreenGrabFrom = k;
          break;
        }
      }
      if (i + 1 < count && SleepTime >= 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(SleepTime));
    }
  }

  // A grab that stopped early leaves blocks unread: their drawn rows stay due.
  if (!FScreenGrabBroken && !unread) {
    FDirtyKnown = watched;
    FDirty.clear();
  } else {
    FDirtyKnown = FDirtyKnown && watched;
  }

  // Cells the lossy viewers hold blurred and that have been still long enough, from the
  // picture they should hold.
  if (lossy && FLossy.AnyDue()) {
    for (int k = 0; k < FLayout.BlockCount; ++k)
      EncodeRefreshTiles(FImages[static_cast<std::size_t>(k)].data(), FLayout.Capture.width,
                         k + 1 == FLayout.BlockCount ? FLayout.LastBlockHeight : FLayout.BlockHeight,
                         k * FLayout.BlockHeight, FLossy, FTiles);
    FLossy.EndGrab();
  }
  const bool anyTiles =
      tiles && (!FTiles.empty() || !FMoves.empty() || !FLossy.Stream().empty() || (FScreenInfoChanged && !unread));
  if (anyTiles) {
    FTileData = std::make_unique<TPxRecord>();
    if (!FMoves.empty())
      FTileData->setAsString(u"mv", FMoves);
    FTileData->setAsString(u"tl", FTiles);
    if (!FLossy.Stream().empty())
      FTileData->setAsString(u"jp", FLossy.Stream());
    if (FScreenInfoChanged)
      addResAndPalette(*FTileData, true);
    FTilesMade = true;
  }
  if (scr) {
    FScreenData = std::make_unique<TPxRecord>();
    FScreenData->SetObject(u"scr", std::move(scr));
    if (FScreenInfoChanged)
      addResAndPalette(*FScreenData, true);
    else if (FNewScreenPalette)
      FScreenData->setAsString(u"pal", FScreenPalette);
    FNewScreenPalette = false;
  } else if (anyTiles) {
    FNewScreenPalette = false;
  } else if (FScreenInfoChanged) {
    // Nothing could be copied after a rebuild: the viewers never got "res", so the next
    // grab must rebuild again rather than send deltas against a picture they lack.
    FHasLayout = false;
  }
  return rebuild;
}

const TPxRecord* TPxScreenEncoder::GetInitialScreenData() {
  if (!FHasLayout)
    return nullptr;
  if (FInitialComputed)
    return FInitialScreenData.get();
  std::lock_guard lock(CS);
  auto rec = std::make_unique<TPxRecord>();
  auto* scr = rec->NewArray(u"scr");
  std::vector<std::uint8_t> out(MaxBlockStreamSize(FLayout.BlockSize));
  for (int k = 0; k < FLayout.BlockCount; ++k) {
    const std::vector<std::uint8_t>& img = FImages[static_cast<std::size_t>(k)];
    const std::size_t n = PackFull(img.data(), img.size(), out.data());
    auto item = std::make_unique<TPxRecord>();
    item->setAsInteger(u"at", static_cast<std::int32_t>(blockAt(k)));
    item->setAsString(u"img", std::string(reinterpret_cast<const char*>(out.data()), n));
    scr->Add(std::move(item));
  }
  addResAndPalette(*rec, true);
  FInitialScreenData = std::move(rec);
  FInitialComputed = true;
  return FInitialScreenData.get();
}

}  // namespace px
