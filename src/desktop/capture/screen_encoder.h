// TPxScreenEncoder: the block-copy capture. Cuts the capture rectangle into horizontal
// blocks, copies each from the screen source, compares it with what the viewers already
// have and emits block streams ("scr" with "at" and "img"), tiles ("tl", for viewers that
// asked for them; 32-bit pictures only, maybe with "jp" and "mv") or both, as setForms asks.
//
// Owned by one TPxScreenCapture and called under its owner's lock; the image list has its
// own lock (CS) so a complete picture can be read while nothing else runs on it. The screen
// source is trusted; a copy that fails ends the grab (blocks already packed are kept).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/codec/lossy_tiles.h"
#include "desktop/codec/row_moves.h"
#include "platform/geometry.h"
#include "platform/screen_source.h"
#include "values/values.h"

namespace px {

// The layout of the blocks, computed from the screen and the settings (pure, for tests).
struct TPxBlockLayout {
  int ScreenBPP = 0;
  int BytesPerPixel = 0;  // the bytes-per-pixel code
  platform::TPxRect Capture;
  std::size_t BPPWidth = 0;  // row size
  int BlockHeight = 0, LastBlockHeight = 0, BlockCount = 0;
  std::size_t BlockSize = 0, LastBlockSize = 0, AllBlockSize = 0;
};

// Bytes-per-pixel code for a screen depth, capped at bppLimit (a result of 3 becomes 2).
int BytesCodeForDepth(int bitsPerPixel, int bppLimit);
// The capture rectangle: the screen, or fixedRegion clamped into it.
platform::TPxRect ClampCaptureRect(const platform::TPxRect& screen, bool fullScreen,
                                   const platform::TPxRect& fixedRegion);
// The fixed region as assigned: width rounded up to a multiple of 4, growing on the left
// when that keeps the left edge at or above 0, else on the right.
platform::TPxRect RoundFixedRegion(const platform::TPxRect& region);
TPxBlockLayout ComputeBlockLayout(const platform::TPxRect& screen, int bitsPerPixel, bool fullScreen,
                                  const platform::TPxRect& fixedRegion, int bppLimit, int maxBlockCount,
                                  int maxTotalSize);

class TPxScreenEncoder {
 public:
  explicit TPxScreenEncoder(platform::ScreenSource& source) : FSource(source) {}

  void Setup(int BPPLimit, int MaxBlockCount, int MaxTotalSize);
  // Copied from the capture when the encoder is created.
  void setReduce16bit(std::uint32_t v) { FReduce16bit = v; }
  void setReduce32bit(std::uint32_t v) { FReduce32bit = v; }
  void setFullScreen(bool v) { FFullScreen = v; }
  void setFixedRegion(const platform::TPxRect& r) { FFixedRegion = r; }
  void setCaptureMask(std::uint32_t v) { FCaptureMask = v; }  // no effect on X11
  void setMultiMonitor(bool v) { FMultiMonitor = v; }

  // Which forms the next grabs make: block streams, tiles, or both. Both describe the same
  // change, so viewers of either form hold the same picture. Without a 32-bit picture the
  // tiles fall back to block streams.
  void setForms(bool blocks, bool tiles) {
    FWantBlocks = blocks;
    FWantTiles = tiles;
  }
  // Whether the tiles may carry the lossy form ("jp", desktop/codec/lossy_tiles.h): only
  // when every viewer of the tiles announced it. Cells left blurred are sent exact again
  // either way.
  void setLossyTiles(bool v) { FWantLossy = v; }
  // Whether the tiles may carry moves of rows ("mv", desktop/codec/row_moves.h): only when
  // every viewer of the tiles announced them and no viewer takes block streams, which are
  // coded against the picture before any move.
  void setTileMoves(bool v) { FWantMoves = v; }
  // One grab; Initial forces a layout rebuild. True when the layout was rebuilt.
  bool Capture(int SleepTime, bool Initial);
  // The record of the last grab; null when nothing changed.
  const TPxRecord* GetScreenData() const { return FScreenData.get(); }
  // The same change as tiles; the block record when this grab made no tiles.
  const TPxRecord* GetTileScreenData() const { return FTilesMade ? FTileData.get() : FScreenData.get(); }
  // The complete picture ("res", every block whole, "pal"), computed at most once per grab;
  // null before the first layout.
  const TPxRecord* GetInitialScreenData();

  const TPxBlockLayout& Layout() const { return FLayout; }
  bool HasLayout() const { return FHasLayout; }

 private:
  void rebuildLayout(const platform::TPxRect& screen, int bpp);
  std::int64_t blockAt(int k) const;
  void addResAndPalette(TPxRecord& rec, bool withRes);

  platform::ScreenSource& FSource;
  int FBPPLimit = 4, FMaxBlockCount = 1, FMaxTotalSize = 0;
  std::uint32_t FReduce16bit = 0, FReduce32bit = 0, FCaptureMask = 0x00CC0020;
  bool FFullScreen = true, FMultiMonitor = false;
  platform::TPxRect FFixedRegion;

  TPxBlockLayout FLayout;
  bool FHasLayout = false;
  platform::TPxRect FLayoutScreen;
  std::vector<std::vector<std::uint8_t>> FImages;
  std::vector<std::uint8_t> FTmpImage, FTmpLastImage, FTmpStorage;
  std::string FScreenPalette;
  bool FNewScreenPalette = false;
  bool FScreenInfoChanged = false;
  bool FScreenGrabBroken = false;
  int FScreenGrabFrom = 0;
  // Screen rows drawn since the last complete grab, when the source watches drawing. Bands
  // this close are read as one: another read costs more than comparing the rows between.
  static constexpr int kDirtyGapRows = 32;
  bool FDirtyKnown = false;
  std::vector<platform::TPxRowSpan> FDirty, FDrawn;
  // When the screen was last asked (ms, steady clock); a quiet screen is asked this often.
  static constexpr std::int64_t kQuietRecheckMs = 500;
  std::int64_t FLastAsked = 0;
  bool FWantBlocks = true, FWantTiles = false, FTilesMade = false, FWantLossy = false, FWantMoves = false;
  std::string FTiles, FMoves;
  TPxLossyTiles FLossy;
  TPxRowMoveFinder FMoveFinder;
  std::unique_ptr<TPxRecord> FScreenData, FTileData, FInitialScreenData;
  bool FInitialComputed = false;
  std::mutex CS;
};

}  // namespace px
