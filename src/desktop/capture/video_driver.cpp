/*
 * Drives a change source for the mirror capture and packs its rows for the viewers.
 * ActivateMirrorDriver creates the source, MapSharedBuffers marks the driver connected, and
 * SetRegion attaches the source to a rectangle and derives the pixel geometry; these run in that
 * order before anything is read. UpdateIncremental turns the source's changed rectangles into
 * update-region rectangles. DeltaCompressLine and NormalCompressLine copy a row segment into
 * tempbuffer, apply the permanent colour mask and hand it to the line packers against the back
 * picture. Each packet is built in FPacket, so the next call overwrites it.
 */
#include "desktop/capture/video_driver.h"

#include <algorithm>
#include <cstring>

#include "desktop/capture/grid_upd_region.h"
#include "desktop/codec/color_reduce.h"
#include "desktop/codec/line_packet.h"

namespace px {

// tempbuffer and FPacket get kLineWorkSize bytes, the packet size the line packers require;
// segments longer than kMaxLineLength are refused before readSegment copies into tempbuffer.
TVideoDriver::TVideoDriver(std::shared_ptr<platform::DesktopSession> session)
    : FSession(std::move(session)), tempbuffer(kLineWorkSize), FPacket(kLineWorkSize) {}

// Detaches first, then drops the source and clears the active state and row size.
TVideoDriver::~TVideoDriver() {
  UnMapSharedBuffers();
  DeactivateMirrorDriver();
}

// Without a session the mirror driver counts as absent.
bool TVideoDriver::ExistMirrorDriver() { return FSession && platform::ChangeSource::Installed(*FSession); }

bool TVideoDriver::ActivateMirrorDriver() {
  if (!ExistMirrorDriver()) return false;
  // The source is created once and reused by later activations until DeactivateMirrorDriver resets
  // it.
  if (!FSource) FSource = platform::ChangeSource::Create(FSession);
  FActive = true;
  return true;
}

void TVideoDriver::DeactivateMirrorDriver() {
  UnMapSharedBuffers();
  FSource.reset();
  FActive = false;
  // A row size of 0 means no region; after reactivation SetRegion must attach the new source
  // again.
  m_bytesPerRow = 0;
}

// Connected only means activated with a source; before ActivateMirrorDriver this stays false.
bool TVideoDriver::MapSharedBuffers() {
  fDriverConnected = FActive && FSource != nullptr;
  return fDriverConnected;
}

void TVideoDriver::UnMapSharedBuffers() {
  if (FSource) FSource->Detach();
  fDriverConnected = false;
}

// A failed Attach keeps the previous geometry. Example: a 1920-pixel-wide region at 32 bits gives
// 4 bytes per pixel and 7680 bytes per row.
bool TVideoDriver::SetRegion(const platform::TPxRect& rect) {
  if (!fDriverConnected || !FSource->Attach(rect)) return false;
  FRegion = rect;
  Scr_Left = 0;
  Scr_Top = 0;
  Scr_Width = rect.width;
  Scr_Height = rect.height;
  m_bitsPerPixel = FSource->BitsPerPixel();
  m_bytesPerPixel = m_bitsPerPixel / 8;
  m_bytesPerRow = m_bytesPerPixel * rect.width;
  return true;
}

// DstStride and destbuff are not used here.
bool TVideoDriver::UpdateIncremental(int, TUpdateRegionBase* updRgn, std::uint8_t*) {
  if (!fDriverConnected || !FSource->Attached()) return false;
  if (!FSource->FetchChanges(FChanges)) return false;
  if (FReadAll) {
    FReadAll = false;
    if (!FSource->RefreshAll()) return false;
  }
  // Changes come relative to the region; the tracker works from the screen origin.
  if (updRgn)
    for (const platform::TPxRect& r : FChanges)
      updRgn->AddRect({r.left + FRegion.left, r.top + FRegion.top, r.width, r.height});
  // Example: with the region at (100,50), a change at (10,20) goes to the tracker at (110,70).
  return true;
}

// Low-reduce masks exist only for 2- or 4-byte pixels. For other depths both masks stay 0, so
// given() is false and the line goes out in full colours. LowReduceType 1 picks smoothing, any
// other value masking.
TPxLineMasks TVideoDriver::firstPassMasks() const {
  TPxLineMasks m;
  if (!LowReducedColors) return m;
  const std::uint32_t low = m_bytesPerPixel == 2 ? LowReduce16bit : m_bytesPerPixel == 4 ? LowReduce32bit : 0;
  if (LowReduceType == 1) m.smoothMask = low;
  else m.maskMask = low;
  return m;
}

// Callers have already checked the range, the length limit and that the row exists; the mask
// applies only at 2 or 4 bytes per pixel.
void TVideoDriver::readSegment(int y, int x1, int x2) {
  const std::uint8_t* row = FSource->Row(y + Scr_Top);
  const std::size_t bytes = static_cast<std::size_t>(x2 - x1) * static_cast<std::size_t>(m_bytesPerPixel);
  std::memcpy(tempbuffer.data(), row + static_cast<std::size_t>(x1 + Scr_Left) * static_cast<std::size_t>(m_bytesPerPixel), bytes);
  const std::uint32_t mask = m_bytesPerPixel == 2 ? Reduce16bit : m_bytesPerPixel == 4 ? Reduce32bit : 0;
  if (mask) MaskColors(tempbuffer.data(), bytes, mask);
}

std::size_t TVideoDriver::DeltaCompressLine(int y, int x1, int x2, bool& firstPass, int DstStride,
                                            std::uint8_t* ImgLine0, std::int32_t& at) {
  // y is relative to the region. x is clipped to 0..Scr_Width, so an empty or inverted range
  // returns 0. Example: x1 -5 and x2 2000 on a 1920-wide row become 0..1920.
  if (!fDriverConnected || y < 0 || y >= Scr_Height) return 0;
  x1 = std::max(x1, 0);
  x2 = std::min(x2, Scr_Width);
  const std::size_t bytes = static_cast<std::size_t>(std::max(x2 - x1, 0)) * static_cast<std::size_t>(m_bytesPerPixel);
  // Over-long segments return 0 here instead of reaching the packer, which would throw
  // length_error.
  if (bytes == 0 || bytes > kMaxLineLength || !FSource->Row(y + Scr_Top)) return 0;
  readSegment(y, x1, x2);
  // at is the byte offset in the back picture. Example: y 3, stride 7680, x1 10 at 4 bytes gives
  // 23040 + 40 = 23080.
  at = y * DstStride + x1 * m_bytesPerPixel;
  std::uint8_t* stored = ImgLine0 + static_cast<std::ptrdiff_t>(y) * DstStride + x1 * m_bytesPerPixel;
  // Without LowReducedColors the line's refinement state is cleared here; the packer may clear it
  // further.
  bool first = firstPass && LowReducedColors;
  const std::size_t n = PackChangedLine(stored, tempbuffer.data(), bytes, LowReduceColorPercent, first,
                                        first ? firstPassMasks() : TPxLineMasks{}, FWork, FPacket.data());
  firstPass = first;
  return n;
}

// The packet is always a full (type-0) packet, and the back picture row takes whatever pixels were
// sent.
std::size_t TVideoDriver::NormalCompressLine(int y, bool& firstPass, int DstStride, std::uint8_t* ImgLine0,
                                             std::int32_t& at) {
  if (!fDriverConnected || y < 0 || y >= Scr_Height || !FSource->Row(y + Scr_Top)) return 0;
  const std::size_t bytes = static_cast<std::size_t>(Scr_Width) * static_cast<std::size_t>(m_bytesPerPixel);
  if (bytes == 0 || bytes > kMaxLineLength) return 0;
  readSegment(y, 0, Scr_Width);
  at = y * DstStride;
  std::uint8_t* stored = ImgLine0 + static_cast<std::ptrdiff_t>(y) * DstStride;
  bool first = firstPass && LowReducedColors;
  const std::size_t n = PackWholeLine(stored, tempbuffer.data(), bytes, true, LowReduceColorPercent, first,
                                      first ? firstPassMasks() : TPxLineMasks{}, FWork, FPacket.data());
  firstPass = first;
  return n;
}

// Needs no connection and reads no source: packs the back picture's own row as a full packet,
// without reduction and without storing anything.
std::size_t TVideoDriver::OldCompressLine(int y, int DstStride, const std::uint8_t* ImgLine0, std::int32_t& at) {
  if (y < 0 || y >= Scr_Height) return 0;
  const std::size_t bytes = static_cast<std::size_t>(Scr_Width) * static_cast<std::size_t>(m_bytesPerPixel);
  if (bytes == 0 || bytes > kMaxLineLength) return 0;
  at = y * DstStride;
  const std::uint8_t* stored = ImgLine0 + static_cast<std::ptrdiff_t>(y) * DstStride;
  bool first = false;
  return PackWholeLine(nullptr, stored, bytes, false, 0, first, TPxLineMasks{}, FWork, FPacket.data());
}

}  // namespace px
