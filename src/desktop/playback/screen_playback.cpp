#include "desktop/playback/screen_playback.h"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "desktop/codec/decode_error.h"
#include "desktop/playback/standard_cursors.h"
#include "platform/screen_source.h"
#include "values/values.h"

namespace px {

namespace {

std::unique_ptr<TPxBitmap> BitmapField(const TPxRecord& rec, PxTextView name) {
  if (rec.isType(name) != px_ByteStream)
    return nullptr;
  const PxMemoryStream* s = rec.asByteStream(name);
  if (!s || s->bytes.empty())
    return nullptr;
  auto bmp = std::make_unique<TPxBitmap>(LoadBmp(s->bytes));
  if (bmp->Width == 0 || bmp->Height == 0)
    return nullptr;
  return bmp;
}

// The stored kind is the negated number; INT_MIN has no negation.
int NegatedKind(int c) {
  return c == INT32_MIN ? INT32_MAX : -c;
}

}  // namespace

bool TPxScreenPlayback::PaintScreen(std::string_view ScreenData) {
  if (ScreenData.empty())
    return false;
  const std::unique_ptr<TPxRecord> rec = TPxRecord::FromCode(ScreenData);
  // The decoder bounds its own buffer, but a 4-bit picture within that bound is four to eight
  // times larger once drawn at 32 bits; check the drawn size before anything is applied.
  if (const TPxRecord* res = rec ? rec->asRecord(u"res") : nullptr) {
    const auto w = static_cast<std::int64_t>(res->asInteger(u"Width"));
    const auto h = static_cast<std::int64_t>(res->asInteger(u"Height"));
    if (w > 0 && h > 0 && w * h > kMaxScreenPixels)
      ThrowDecodeError("screen too large");
  }
  ++FScreenVersion;  // a failing update may still have changed part of the picture
  std::vector<TPxRowBand>& changed = FChanged[FScreenVersion % kChangedKept];
  try {
    const bool applied = FDecoder.SetScreenData(rec.get());
    changed = FDecoder.ChangedBands();
    return applied;
  } catch (...) {
    changed = FDecoder.ChangedBands();
    throw;
  }
}

bool TPxScreenPlayback::ChangedRowsSince(std::uint64_t version, std::vector<TPxRowBand>& rows) const {
  if (version > FScreenVersion || FScreenVersion - version > kChangedKept)
    return false;
  rows.clear();
  for (std::uint64_t v = version + 1; v <= FScreenVersion; ++v) {
    const std::vector<TPxRowBand>& b = FChanged[v % kChangedKept];
    rows.insert(rows.end(), b.begin(), b.end());
  }
  platform::MergeRowSpans(rows, 0);
  return true;
}

bool TPxScreenPlayback::PaintCursor(std::string_view CursorData) {
  if (CursorData.empty())
    return false;
  const std::unique_ptr<TPxRecord> rec = TPxRecord::FromCode(CursorData);
  if (!rec)
    return false;

  // Read and check everything first, so a bad field leaves the cursor as it was.
  const bool moved = !rec->isNull(u"X") || !rec->isNull(u"Y");
  const int x = rec->isNull(u"X") ? 0 : rec->asInteger(u"X");
  const int y = rec->isNull(u"Y") ? 0 : rec->asInteger(u"Y");
  const PxText user = moved && !rec->isNull(u"U") ? rec->asText(u"U") : PxText();
  const std::optional<bool> visible = rec->isNull(u"V") ? std::nullopt : std::optional<bool>(rec->asBoolean(u"V"));
  const bool custom = rec->isNull(u"C") && !rec->isNull(u"HX");
  const std::optional<int> standard = rec->isNull(u"C") ? std::nullopt : std::optional<int>(rec->asInteger(u"C"));
  int hotX = 0, hotY = 0;
  std::unique_ptr<TPxBitmap> image, mask;
  if (custom) {
    hotX = rec->asInteger(u"HX");
    hotY = rec->isNull(u"HY") ? 0 : rec->asInteger(u"HY");
    image = BitmapField(*rec, u"I");
    mask = BitmapField(*rec, u"M");
  }

  bool changed = false;
  if (moved) {
    FCursorOldX = FCursorVisible ? FCursorX : x;
    FCursorOldY = FCursorVisible ? FCursorY : y;
    FCursorX = x;
    FCursorY = y;
    changed = user != FCursorUser || FCursorX != FCursorOldX || FCursorY != FCursorOldY;
    FCursorUser = user;
  }
  if (visible && *visible != FCursorVisible) {
    FCursorVisible = *visible;
    changed = true;
  }
  if (custom) {
    FCursorShape = 0;
    FCursorStd = false;
    FCursorHotX = hotX;
    FCursorHotY = hotY;
    FCursorImage = std::move(image);
    FCursorMask = std::move(mask);
    changed = true;
  }
  if (standard && (!FCursorStd || FCursorShape != NegatedKind(*standard))) {
    FCursorShape = NegatedKind(*standard);
    FCursorStd = true;
    // A number without a local shape keeps the previous hot spot and bitmaps.
    if (TPxCursorShape shape; LoadStandardCursor(*standard, shape)) {
      FCursorHotX = shape.HotX;
      FCursorHotY = shape.HotY;
      FCursorImage.reset();
      FCursorMask = std::make_unique<TPxBitmap>(std::move(shape.Mask));
    }
    changed = true;
  }
  return changed;
}

}  // namespace px
