// TPxScreenPlayback: the viewer's copy of one remote screen. Applies screen updates through
// its TPxScreenDecoder and keeps the remote cursor's position, visibility and shape from
// cursor updates. Owned by the viewer link, whose lock serialises every call; not
// thread-safe itself.
//
// Both update texts come from the remote host. A text that is not a record in code format, a
// field of the wrong type or a malformed cursor bitmap throws (EPxInfo, EConvertError,
// EPxDecodeError) and a failing cursor update changes nothing. A failing screen update keeps
// what was applied before the failure (see TPxScreenDecoder); one whose new geometry exceeds
// kMaxScreenPixels is refused before anything is applied.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "desktop/codec/screen_decoder.h"
#include "desktop/playback/bitmap.h"
#include "values/types.h"

namespace px {

class TPxScreenPlayback {
 public:
  // Largest picture drawn, in pixels (16384 × 4096, or 8192 × 8192): 256 MiB at 32 bits.
  static constexpr std::int64_t kMaxScreenPixels = std::int64_t{1} << 26;

  // Applies one screen update; false for an empty text or when nothing was applied.
  bool PaintScreen(std::string_view ScreenData);
  // Applies one cursor update; true when the position, user, visibility or shape changed.
  bool PaintCursor(std::string_view CursorData);

  // The picture, or null before the first screen geometry. Valid until the next PaintScreen.
  const TPxScreenImage* Image() const { return FDecoder.Image(); }
  const TPxScreenDecoder& Decoder() const { return FDecoder; }
  // Counts screen updates that may have changed the picture, so a drawing can tell whether a
  // converted copy it keeps is still current.
  std::uint64_t ScreenVersion() const { return FScreenVersion; }
  // The picture rows the updates after `version` may have changed, up to ScreenVersion(), as
  // sorted bands apart from each other; false when that is too far back to tell (then take
  // the whole picture).
  bool ChangedRowsSince(std::uint64_t version, std::vector<TPxRowBand>& rows) const;

  bool CursorVisible() const { return FCursorVisible; }
  int CursorHotX() const { return FCursorHotX; }
  int CursorHotY() const { return FCursorHotY; }
  int CursorX() const { return FCursorX; }
  int CursorY() const { return FCursorY; }
  int CursorOldX() const { return FCursorOldX; }
  int CursorOldY() const { return FCursorOldY; }
  // Negated standard cursor number, 0 for a custom shape.
  int CursorShape() const { return FCursorShape; }
  bool CursorStd() const { return FCursorStd; }
  // Colour image and mask, or null. A mask twice the image's height (or without an image)
  // holds AND rows on top and XOR rows below.
  const TPxBitmap* CursorImage() const { return FCursorImage.get(); }
  const TPxBitmap* CursorMask() const { return FCursorMask.get(); }
  const PxText& CursorUser() const { return FCursorUser; }

 private:
  TPxScreenDecoder FDecoder;
  std::uint64_t FScreenVersion = 0;
  // The rows each of the latest updates changed, by version modulo the size.
  static constexpr std::size_t kChangedKept = 32;
  std::array<std::vector<TPxRowBand>, kChangedKept> FChanged{};
  bool FCursorVisible = false;
  int FCursorHotX = 0, FCursorHotY = 0;
  int FCursorX = 0, FCursorY = 0;
  int FCursorShape = 0;
  bool FCursorStd = false;
  std::unique_ptr<TPxBitmap> FCursorImage, FCursorMask;
  int FCursorOldX = 0, FCursorOldY = 0;
  PxText FCursorUser;
};

}  // namespace px
