/*
 * Turns the host's capture settings into a TPxCaptureConfig and puts that config on a capture
 * object. MakeCaptureConfig reads each enumerated setting through a table indexed by its ordinal.
 * An ordinal above the enumeration's maximum is first replaced with a fixed default. Small helpers
 * compute frame timing, block counts, the byte budget and the refinement delay. ApplyCaptureConfig
 * then passes every field to the capture's setters.
 */
#include "desktop/host/capture_config.h"

#include <algorithm>
#include <climits>

#include "desktop/capture/screen_capture.h"

namespace px {
namespace {

struct ColorRow {
  // A negative bpp leaves BPPLimit at the config's default of 4; only the first three rows set it.
  int bpp;  // -1: keep the capture's default
  std::uint32_t r16, r32;
};

// Indexed by TrdColorLimit.
constexpr ColorRow kColors[] = {
    {1, 0xCF38CF38, 0x00E0E0E0},   // 8 bit
    {2, 0, 0x80F8F8F8},            // 16 bit
    {0, 0x8E308E30, 0x00C0C0C0},   // 4 bit
    {-1, 0x8E308E30, 0x00C0C0C0},  // 6 bit
    {-1, 0xCF38CF38, 0x00E0E0E0},  // 9 bit
    {-1, 0xEFBCEFBC, 0x00F0F0F0},  // 12 bit
    {-1, 0xFFF0FFF0, 0x00F8F8F8},  // 15 bit
    {-1, 0, 0x00FCFCFC},           // 18 bit
    {-1, 0, 0x00FEFEFE},           // 21 bit
    {-1, 0, 0},                    // 32 bit
};

// Reduced first pass masks per depth: 6, 9, 12, 15, 18, 21 bit.
constexpr std::uint32_t kLow16[] = {0x8E308E30, 0xCF38CF38, 0xEFBCEFBC, 0xFFF0FFF0, 0, 0};
constexpr std::uint32_t kLow32[] = {0x00C0C0C0, 0x00E0E0E0, 0x00F0F0F0, 0x00F8F8F8, 0x00FCFCFC, 0x00FEFEFE};

constexpr int kFramePause[] = {16, 20, 25, 40, 50, 100, 125, 200, 250, 500, 1000};
constexpr int kFrameSleep[] = {10, 20, 40, 50, 80, 100, 200, 250, 400, 500};

constexpr int kSizeKiB[] = {0, 1, 2, 4, 8, 12, 16, 24, 32, 48, 64, 96, 128, 192, 256, 384, 512};

// A block setting of ordinal n gives n + 1 blocks; an ordinal above kMaxScreenBlocks gives 1.
int blocks(TrdScreenBlocks b) { return b <= kMaxScreenBlocks ? static_cast<int>(b) + 1 : 1; }

}  // namespace

void FrameTiming(TrdFrameRate rate, int& FramePause, int& FrameSleep) {
  FramePause = 0;
  FrameSleep = 0;
  // An out-of-range rate counts as rdFramesMax. Ordinals below rdFrameSleep10 index kFramePause,
  // and the rest index kFrameSleep from 0, so only one of the two outputs is set.
  const int r = rate <= kMaxFrameRate ? static_cast<int>(rate) : rdFramesMax;
  if (r < rdFrameSleep10) FramePause = kFramePause[r];
  else FrameSleep = kFrameSleep[r - rdFrameSleep10];
}

int RefineDelayMs(int seconds) {
  if (seconds < 0) return 0;
  if (seconds == 0) return 500;
  // Seconds above INT_MAX / 1000 are capped at 2147483000 ms instead of overflowing; 3 seconds
  // gives 3000.
  return seconds > INT_MAX / 1000 ? INT_MAX / 1000 * 1000 : seconds * 1000;
}

int RefineBlockCount(TrdScreenBlocks refine, TrdScreenBlocks first) {
  if (refine != rdBlocks1 && refine <= kMaxScreenBlocks) return blocks(refine);
  // Example: with refine at rdBlocks1 and a first setting of ordinal 2, the result is 2 * 3 = 6.
  // Ordinal 0 gives 2, which is raised to 4. Ordinal 7 gives 16, which is lowered to 12.
  return std::clamp(2 * blocks(first), 4, 12);
}

int SizeLimitBytes(TrdScreenLimit limit) { return limit <= kMaxScreenLimit ? kSizeKiB[limit] * 1024 : 0; }

TPxCaptureConfig MakeCaptureConfig(const TPxDesktopHostSettings& s) {
  TPxCaptureConfig c;
  FrameTiming(s.GFrameRate, c.FramePause, c.FrameSleep);

  const ColorRow& color = kColors[s.GColorLimit <= kMaxColorLimit ? s.GColorLimit : rdColor8bit];
  if (color.bpp >= 0) c.BPPLimit = color.bpp;
  c.Reduce16bit = color.r16;
  c.Reduce32bit = color.r32;

  // rd_Color6bit..rd_Color21bit are ordinals 1..6, the "High" twins 7..12.
  const int low = s.GColorLowLimit <= kMaxLowColorLimit ? static_cast<int>(s.GColorLowLimit) : rd_ColorHigh;
  if (low != rd_ColorHigh) {
    // Ordinals 1..6 and their High twins 7..12 share masks. Ordinal 2 and ordinal 8 both give
    // depth 1; only LowReduceType below tells them apart. The value rd_ColorHigh leaves both low
    // masks at 0.
    const int depth = (low - 1) % 6;
    c.LowReduce16bit = kLow16[depth];
    c.LowReduce32bit = kLow32[depth];
  }
  c.LowReduceType = low > rd_Color21bit ? 1 : 0;
  // The reduced pass only pays when it is coarser than the permanent mask.
  c.LowReducedColors = c.LowReduce32bit != 0 && c.Reduce32bit != 0 ? c.LowReduce32bit < c.Reduce32bit
                                                                   : c.LowReduce32bit != 0;
  c.LowReduceColorPercent = s.GColorReducePercent;
  c.LayeredWindows = s.GCaptureLayeredWindows;

  c.ScreenBlockCount = blocks(s.GSendScreenInBlocks);
  c.Screen2BlockCount = RefineBlockCount(s.GSendScreenRefineBlocks, s.GSendScreenInBlocks);
  c.MaxTotalSize = SizeLimitBytes(s.GSendScreenSizeLimit);
  c.Screen2Delay = RefineDelayMs(s.GSendScreenRefineDelay);

  c.FullScreen = s.GFullScreen;
  c.FixedRegion = s.ScreenRect;
  c.MouseDriver = s.GUseMouseDriver;
  c.MultiMonitor = s.GCaptureAllMonitors;
  c.MirageDriver = s.GUseMirrorDriver;
  return c;
}

void ApplyCaptureConfig(const TPxCaptureConfig& c, TPxScreenCapture& capture) {
  capture.setBPPLimit(c.BPPLimit);
  capture.setReduce16bit(c.Reduce16bit);
  capture.setReduce32bit(c.Reduce32bit);
  capture.setLowReduce16bit(c.LowReduce16bit);
  capture.setLowReduce32bit(c.LowReduce32bit);
  capture.setLowReduceType(c.LowReduceType);
  capture.setLowReducedColors(c.LowReducedColors);
  capture.setLowReduceColorPercent(c.LowReduceColorPercent);
  capture.setLayeredWindows(c.LayeredWindows);
  capture.setScreenBlockCount(c.ScreenBlockCount);
  capture.setScreen2BlockCount(c.Screen2BlockCount);
  capture.setMaxTotalSize(c.MaxTotalSize);
  capture.setScreen2Delay(c.Screen2Delay);
  // setFullScreen is only called with true; a false setting instead restricts the capture to
  // FixedRegion.
  if (c.FullScreen) capture.setFullScreen(true);
  else capture.setFixedRegion(c.FixedRegion);
  capture.setMouseDriver(c.MouseDriver);
  capture.setMultiMonitor(c.MultiMonitor);
  capture.setMirageDriver(c.MirageDriver);
}

}  // namespace px
