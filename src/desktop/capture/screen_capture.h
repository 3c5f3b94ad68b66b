// TPxScreenCapture: turns the screen and the mouse pointer into screen updates and cursor
// updates for the desktop host, and injects the remote user's input (through its
// TPxInputControl).
//
// Two sources: block copy (TPxScreenEncoder, the default) and mirror mode (TVideoDriver on
// the platform's change source plus TGridUpdRegion), chosen by MirageDriver. Both keep a
// copy of what the viewers show, so every update is a difference against it.
//
// Thread rules: every call comes from the host module under its capture lock, one at a
// time. Construction throws platform::EPxPlatformError when the desktop cannot be reached
// (no display, a Wayland session, a missing extension); nothing else here throws on what
// the desktop does. Settings are meant to be set on a fresh object, MirageDriver last.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "desktop/capture/grid_upd_region.h"
#include "desktop/capture/screen_encoder.h"
#include "desktop/capture/video_driver.h"
#include "desktop/input/input_control.h"
#include "platform/desktop_session.h"
#include "platform/pointer_source.h"
#include "platform/screen_source.h"
#include "values/values.h"

namespace px {

class TPxScreenCapture {
 public:
  explicit TPxScreenCapture(std::shared_ptr<platform::DesktopSession> session);
  ~TPxScreenCapture();
  TPxScreenCapture(const TPxScreenCapture&) = delete;
  TPxScreenCapture& operator=(const TPxScreenCapture&) = delete;

  // ---- settings (changing one discards the encoder; in mirror mode the change source is
  // re-attached and the next grab is a full picture)
  int BPPLimit() const { return FBPPLimit; }
  void setBPPLimit(int v) { change(FBPPLimit, v); }
  int MaxTotalSize() const { return FMaxTotalSize; }
  void setMaxTotalSize(int v) { change(FMaxTotalSize, v); }
  int ScreenBlockCount() const { return FScreenBlockCount; }
  void setScreenBlockCount(int v) { change(FScreenBlockCount, v); }
  int Screen2BlockCount() const { return FScreen2BlockCount; }
  void setScreen2BlockCount(int v) { change(FScreen2BlockCount, v); }
  int Screen2Delay() const { return FScreen2Delay; }
  void setScreen2Delay(int v) { change(FScreen2Delay, v); }
  bool FullScreen() const { return FFullScreen; }
  void setFullScreen(bool v) { change(FFullScreen, v); }
  const platform::TPxRect& FixedRegion() const { return FFixedRegion; }
  // Rounds the width up to a multiple of 4 pixels and turns FullScreen off.
  void setFixedRegion(const platform::TPxRect& r);
  std::uint32_t Reduce16bit() const { return FReduce16bit; }
  void setReduce16bit(std::uint32_t v) { change(FReduce16bit, v); }
  std::uint32_t Reduce32bit() const { return FReduce32bit; }
  void setReduce32bit(std::uint32_t v) { change(FReduce32bit, v); }
  std::uint32_t LowReduce16bit() const { return FLowReduce16bit; }
  void setLowReduce16bit(std::uint32_t v) { change(FLowReduce16bit, v); }
  std::uint32_t LowReduce32bit() const { return FLowReduce32bit; }
  void setLowReduce32bit(std::uint32_t v) { change(FLowReduce32bit, v); }
  bool LowReducedColors() const { return FLowReducedColors; }
  void setLowReducedColors(bool v) { change(FLowReducedColors, v); }
  int LowReduceType() const { return FLowReduceType; }
  void setLowReduceType(int v) { change(FLowReduceType, v); }
  int LowReduceColorPercent() const { return FLowReduceColorPercent; }
  void setLowReduceColorPercent(int v) { change(FLowReduceColorPercent, v); }
  bool MultiMonitor() const { return FMultiMonitor; }
  void setMultiMonitor(bool v) { change(FMultiMonitor, v); }
  // Kept as a bit of the capture operation; the X11 compositor decides what is visible.
  bool LayeredWindows() const { return (FCaptureMask & kLayeredBit) != 0; }
  void setLayeredWindows(bool v) { FCaptureMask = v ? (FCaptureMask | kLayeredBit) : (FCaptureMask & ~kLayeredBit); }
  bool MouseDriver() const { return FInput->MouseDriver(); }
  void setMouseDriver(bool v) { FInput->setMouseDriver(v); }
  // True only while mirror mode is attached; setting it true falls back to block copy
  // (reads false) when the change source is missing or cannot attach.
  bool MirageDriver() const { return FMirageDriver; }
  void setMirageDriver(bool v);

  // ---- capture
  // Which forms grabs make (see TPxScreenEncoder::setForms); block streams only by default.
  // Mirror mode makes its line packets whatever this says.
  void setForms(bool blocks, bool tiles);
  // Whether the tiles may carry the lossy form (see TPxScreenEncoder::setLossyTiles).
  void setLossyTiles(bool v) { FFormLossy = v; }
  // Whether the tiles may carry moves of rows (see TPxScreenEncoder::setTileMoves).
  void setTileMoves(bool v) { FFormMoves = v; }
  void Clear();
  bool GrabScreen();
  std::string GetScreenDelta() const;
  // The last grab's change as tiles, or as GetScreenDelta when it made none.
  std::string GetScreenDeltaTiles() const;
  std::string GetScreen();
  void GrabMouse();
  std::string GetMouseDelta();
  std::string GetMouse();
  bool MirageDriverInstalled(bool Init);

  // ---- input (see TPxInputControl)
  TPxInputControl& Input() { return *FInput; }
  void MouseDown(const PxText& user, int X, int Y, platform::TPxMouseButton b) { FInput->MouseDown(user, X, Y, b); }
  void MouseUp(const PxText& user, int X, int Y, platform::TPxMouseButton b) { FInput->MouseUp(user, X, Y, b); }
  void MouseMove(const PxText& user, int X, int Y) { FInput->MouseMove(user, X, Y); }
  void MouseWheel(int w) { FInput->MouseWheel(w); }
  void KeyDown(int key) { FInput->KeyDown(key); }
  void KeyUp(int key) { FInput->KeyUp(key); }
  void KeyPress(const PxString& text, int key) { FInput->KeyPress(text, key); }
  void KeyPressW(const PxText& text, int key) { FInput->KeyPressW(text, key); }
  void LWinKey(int key) { FInput->LWinKey(key); }
  void RWinKey(int key) { FInput->RWinKey(key); }
  void SpecialKey(const std::string& name) { FInput->SpecialKey(name); }
  void ReleaseAllKeys() { FInput->ReleaseAllKeys(); }

  // The capture rectangle of the current layout (empty before the first grab).
  platform::TPxRect CaptureRect() const;
  // For tests: the encoder (block copy) and the line tracker (mirror), null when absent.
  const TPxScreenEncoder* Encoder() const { return ScrIn.get(); }
  TGridUpdRegion* Region() { return dfm_urgn.get(); }

 private:
  static constexpr std::uint32_t kSourceCopy = 0x00CC0020, kLayeredBit = 0x40000000;
  template <class T>
  void change(T& field, const T& v) {
    if (field == v) return;
    field = v;
    settingsChanged();
  }
  void settingsChanged();
  bool attachMirror();
  void detachMirror();
  bool grabMirror();
  platform::TPxRect screenRect();
  void addMirrorRes(TPxRecord& rec) const;

  std::shared_ptr<platform::DesktopSession> FSession;
  std::unique_ptr<platform::ScreenSource> FScreenSource;
  std::unique_ptr<platform::PointerSource> FPointer;
  std::unique_ptr<TPxInputControl> FInput;

  int FBPPLimit = 4, FMaxTotalSize = 0, FScreenBlockCount = 1, FScreen2BlockCount = 1, FScreen2Delay = 0;
  bool FFullScreen = true;
  platform::TPxRect FFixedRegion;
  std::uint32_t FReduce16bit = 0, FReduce32bit = 0, FLowReduce16bit = 0, FLowReduce32bit = 0;
  bool FLowReducedColors = false;
  int FLowReduceType = 0, FLowReduceColorPercent = 0;
  bool FMultiMonitor = false;
  std::uint32_t FCaptureMask = kSourceCopy;
  bool FMirageDriver = false;
  bool FFormBlocks = true, FFormTiles = false, FFormLossy = false, FFormMoves = false;

  // block copy
  std::unique_ptr<TPxScreenEncoder> ScrIn;
  // mirror
  std::unique_ptr<TVideoDriver> vd;
  std::vector<std::uint8_t> m_BackBm;
  std::unique_ptr<TGridUpdRegion> dfm_urgn;
  platform::TPxRect dfm_fixed, FScreenRect, FMirrorCapture;
  std::uint8_t* dfm_ImgLine0 = nullptr;
  int dfm_DstStride = 0;
  bool m_Init = false;
  std::unique_ptr<TPxRecord> ScrDeltaRec;

  // pointer
  int FMouseX = 0, FMouseY = 0, FMouseHotX = 0, FMouseHotY = 0;
  bool FMouseVisible = false;
  std::uint64_t FMouseHandle = 0;
  int FMouseShape = 0;  // minus the standard number, or 1 for a custom shape
  std::string FMouseIcon, FMouseIconMask;
  bool FMouseIconRead = false;
  bool FMouseMoved = false, FMouseChangedShape = false;
  int FMouseLastVisible = -1;  // -1 = not reported yet
  bool FMouseInit = true;
  PxText FMouseUser;
};

}  // namespace px
