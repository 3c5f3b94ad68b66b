// TPxScreenDecoder: applies screen update records to the viewer's picture. One per picture;
// not thread-safe (the viewer link's lock serialises calls).
//
// Screen updates come from the remote host and are untrusted. Every part is checked before
// it touches the picture: a geometry beyond Limits, an offset outside the picture, an
// operation past the picture or past its input, a bad line packet, a "zip" that does not
// inflate or inflates beyond what the picture could need, a missing or non-integer "at",
// a tile ("tl", tile_codec.h) or a move ("mv", row_moves.h) that does not fit:
// each throws EPxDecodeError. The parts of the update applied before the failure stay in the
// picture; nothing is ever written outside it. A failing "res" keeps the previous picture.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "desktop/codec/screen_image.h"

namespace px {

class TPxRecord;
class TPxArray;

class TPxScreenDecoder {
 public:
  // Largest picture a "res" may ask for. The byte cap holds 16384 × 4096 at 32 bits (8K
  // screens with room to spare) and bounds what a hostile host can make us allocate.
  struct Limits {
    int maxWidth = 16384;
    int maxHeight = 16384;
    std::size_t maxBytes = std::size_t{1} << 28;  // 256 MiB
  };
  static constexpr std::size_t kWorkBufferSize = 0x10000;  // TempBuff: type-2 line packets

  TPxScreenDecoder() : TPxScreenDecoder(Limits{}) {}
  explicit TPxScreenDecoder(Limits limits);
  ~TPxScreenDecoder();
  TPxScreenDecoder(const TPxScreenDecoder&) = delete;
  TPxScreenDecoder& operator=(const TPxScreenDecoder&) = delete;

  // Applies one update; true when anything was applied. A null record applies nothing.
  // Throws EPxDecodeError (see above).
  bool SetScreenData(const TPxRecord* Data);

  // Picture rows (0 the top row) the last SetScreenData may have written: top..bottom-1, none
  // when top == bottom. A new geometry or palette, or an update that failed half-way, counts
  // as the whole picture.
  int ChangedTop() const { return FChangedTop; }
  int ChangedBottom() const { return FChangedBottom; }
  // The same rows as bands, sorted and apart: places changed far from each other stay apart,
  // so the rows between them need not be drawn again.
  const std::vector<TPxRowBand>& ChangedBands() const { return FChangedBands; }

  // The picture, or null until the first "res". Owned by the decoder; valid until the next
  // SetScreenData that carries "res" or the decoder's destruction.
  const TPxScreenImage* Image() const { return FImage.get(); }

  int ScreenWidth() const { return FScreenWidth; }
  int ScreenHeight() const { return FScreenHeight; }
  int ScreenBPP() const { return FScreenBPP; }
  int BytesPerPixel() const { return FBytesPerPixel; }
  std::size_t BPPWidth() const { return FBPPWidth; }
  std::size_t BlockSize() const { return FBlockSize; }

 private:
  enum class Coding { Line, Block };
  bool apply(const TPxRecord& data);
  void applyResolution(const TPxRecord& res);
  bool applyTopRelative(const TPxRecord& data, const TPxArray& parts, Coding coding);
  bool applyBlocks(const TPxArray& blocks);
  std::size_t checkedOffset(std::int64_t offset) const;
  void unpackBlocks(const std::uint8_t* stream, std::size_t size, std::size_t offset);
  void markRows(int top, int bottom);
  void markBytes(std::size_t begin, std::size_t end);

  Limits FLimits;
  int FScreenWidth = 0;
  int FScreenHeight = 0;
  int FScreenBPP = 0;
  int FBytesPerPixel = 0;
  std::size_t FBPPWidth = 0;
  std::size_t FBlockSize = 0;
  std::unique_ptr<TPxScreenImage> FImage;
  std::vector<std::uint8_t> TempBuff;
  std::vector<std::uint8_t> FInflated;  // reused for "zip" blocks
  int FChangedTop = 0, FChangedBottom = 0;
  // Changed bands this close are one: another band costs more than the rows between.
  static constexpr int kBandGapRows = 16;
  std::vector<TPxRowBand> FChangedBands;
};

}  // namespace px
