// The desktop host's settings and the capture configuration they give: frame pacing, colour
// masks, the reduced first pass, block counts, size budget and refinement delay. Pure
// functions of the settings, so they are testable without a display; ApplyCaptureConfig puts
// the result on a fresh TPxScreenCapture.
//
// Ordinals outside an enumeration (settings read from the network or the gateway are checked
// before they get here, but a caller may still pass one) fall back to the enumeration's
// default instead of reading past a table.
#pragma once

#include <cstdint>

#include "desktop/host/desktop_settings.h"
#include "platform/geometry.h"

namespace px {

class TPxScreenCapture;

// The host module's capture-related settings, with their defaults.
struct TPxDesktopHostSettings {
  bool GFullScreen = true;
  platform::TPxRect ScreenRect;
  bool GUseMirrorDriver = false;
  bool GUseMouseDriver = false;
  bool GCaptureAllMonitors = false;
  bool GCaptureLayeredWindows = false;
  TrdScreenBlocks GSendScreenInBlocks = rdBlocks1;
  TrdScreenBlocks GSendScreenRefineBlocks = rdBlocks1;
  int GSendScreenRefineDelay = 0;  // seconds; 0 = half a second, negative = none
  TrdScreenLimit GSendScreenSizeLimit = rdBlockAnySize;
  TrdColorLimit GColorLimit = rdColor8bit;
  TrdLowColorLimit GColorLowLimit = rd_ColorHigh;
  int GColorReducePercent = 0;
  TrdFrameRate GFrameRate = rdFramesMax;
};

// What a capture object is set up with. Colour defaults (BPPLimit 4, masks 0) are those of
// a capture object left alone.
struct TPxCaptureConfig {
  int FramePause = 0;  // ms between grab starts (frame-rate settings)
  int FrameSleep = 0;  // ms slept before each grab (sleep settings)
  int BPPLimit = 4;
  std::uint32_t Reduce16bit = 0, Reduce32bit = 0;
  std::uint32_t LowReduce16bit = 0, LowReduce32bit = 0;
  bool LowReducedColors = false;
  int LowReduceType = 0;
  int LowReduceColorPercent = 0;
  bool LayeredWindows = false;
  int ScreenBlockCount = 1;
  int Screen2BlockCount = 4;
  int MaxTotalSize = 0;  // bytes per grab, 0 = no budget
  int Screen2Delay = 500;  // ms
  bool FullScreen = true;
  platform::TPxRect FixedRegion;
  bool MouseDriver = false;
  bool MultiMonitor = false;
  bool MirageDriver = false;
};

// FramePause / FrameSleep of a frame-rate setting (the other one is 0).
void FrameTiming(TrdFrameRate rate, int& FramePause, int& FrameSleep);
// Refinement delay in ms of a delay setting in seconds (kept within int range).
int RefineDelayMs(int seconds);
// Refinement scan step: the setting + 1, or for rdBlocks1 twice the first step within 4..12.
int RefineBlockCount(TrdScreenBlocks refine, TrdScreenBlocks blocks);
// Byte budget per grab of a size limit (0 = no budget).
int SizeLimitBytes(TrdScreenLimit limit);

TPxCaptureConfig MakeCaptureConfig(const TPxDesktopHostSettings& s);
// Sets every value on capture, MirageDriver last (it attaches the change source).
void ApplyCaptureConfig(const TPxCaptureConfig& c, TPxScreenCapture& capture);

}  // namespace px
