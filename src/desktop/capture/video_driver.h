// TVideoDriver: the mirror-mode source. On this platform it reads changed rectangles and a
// frame buffer from a platform::ChangeSource (DAMAGE on X11) and packs line segments of the
// frame buffer against the host's back picture with the colour-aware line packers.
//
// Owned by one TPxScreenCapture, used under its lock. The frame buffer covers the capture
// region only, so Scr_Left and Scr_Top are offsets inside it (0 for the region itself).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "desktop/codec/line_packer.h"
#include "platform/change_source.h"

namespace px {

class TUpdateRegionBase;

class TVideoDriver {
 public:
  explicit TVideoDriver(std::shared_ptr<platform::DesktopSession> session);
  ~TVideoDriver();

  bool ExistMirrorDriver();
  bool IsMirrorDriverActive() const { return FActive; }
  bool ActivateMirrorDriver();
  void DeactivateMirrorDriver();
  bool MapSharedBuffers();
  void UnMapSharedBuffers();
  bool Connected() const { return fDriverConnected; }

  // Watches rect (screen coordinates); the frame buffer is that rectangle.
  bool SetRegion(const platform::TPxRect& rect);
  // The next UpdateIncremental reads the whole region again (full pictures).
  void InvalidateAll() { FReadAll = true; }

  // Adds the rectangles changed since the last call to updRgn (in the coordinates of the
  // region's screen origin) and refreshes their rows. False when not connected.
  bool UpdateIncremental(int DstStride, TUpdateRegionBase* updRgn, std::uint8_t* destbuff);

  // Line readers: pack pixels x1..x2 of line y (relative to the region) against the back
  // picture row (ImgLine0 + y × DstStride). Return the packet length (0 = nothing to send);
  // the packet is in Packet() until the next call; at = where it lands.
  std::size_t DeltaCompressLine(int y, int x1, int x2, bool& firstPass, int DstStride, std::uint8_t* ImgLine0,
                                std::int32_t& at);
  std::size_t NormalCompressLine(int y, bool& firstPass, int DstStride, std::uint8_t* ImgLine0, std::int32_t& at);
  std::size_t OldCompressLine(int y, int DstStride, const std::uint8_t* ImgLine0, std::int32_t& at);
  const std::uint8_t* Packet() const { return FPacket.data(); }

  int m_bitsPerPixel = 32;
  int m_bytesPerPixel = 4;
  int m_bytesPerRow = 0;
  int Scr_Left = 0, Scr_Top = 0, Scr_Width = 0, Scr_Height = 0;
  std::uint32_t Reduce16bit = 0, Reduce32bit = 0, LowReduce16bit = 0, LowReduce32bit = 0;
  bool LowReducedColors = false;
  int LowReduceType = 0;
  int LowReduceColorPercent = 0;

 private:
  TPxLineMasks firstPassMasks() const;
  void readSegment(int y, int x1, int x2);

  std::shared_ptr<platform::DesktopSession> FSession;
  std::unique_ptr<platform::ChangeSource> FSource;
  bool FActive = false;
  bool fDriverConnected = false;
  bool FReadAll = false;
  platform::TPxRect FRegion;
  std::vector<platform::TPxRect> FChanges;
  std::vector<std::uint8_t> tempbuffer, FPacket;
  TPxLinePackWork FWork;
};

}  // namespace px
