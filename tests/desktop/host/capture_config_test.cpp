// The settings-to-capture tables, and that they land on a real capture object.
#include <gtest/gtest.h>

#include <climits>

#include "desktop/capture/screen_capture.h"
#include "desktop/host/capture_config.h"
#include "platform/desktop_session.h"
#include "x11_test_env.h"

namespace px {
namespace {

// FrameTiming writes either a pause or a sleep and zeroes the other. For example, rdFrames25 gives
// a 40 ms pause, and rdFrameSleep80 gives an 80 ms sleep with no pause.
TEST(CaptureConfig, FrameRateGivesEitherAPauseOrASleep) {
  struct Row {
    int rate, pause, sleep;
  };
  const Row rows[] = {
      {rdFramesMax, 16, 0},     {rdFrames25, 40, 0},        {rdFrames8, 125, 0},        {rdFrames1, 1000, 0},
      {rdFrameSleep10, 0, 10},  {rdFrameSleep80, 0, 80},    {rdFrameSleep500, 0, 500},
      {kMaxFrameRate + 1, 16, 0},  // out of range: the default, never past the table
  };
  for (const Row& r : rows) {
    // The -1 seeds make a call that leaves an output unwritten fail the comparison.
    int pause = -1, sleep = -1;
    // The cast lets the out-of-range ordinal reach FrameTiming, which must fall back to the
    // rdFramesMax row's 16 ms pause.
    FrameTiming(static_cast<TrdFrameRate>(r.rate), pause, sleep);
    EXPECT_EQ(pause, r.pause) << "rate " << r.rate;
    EXPECT_EQ(sleep, r.sleep) << "rate " << r.rate;
  }
}

// Each colour limit fixes the bytes per pixel and both reduction masks; rdColor32bit leaves both
// masks zero.
TEST(CaptureConfig, ColourLimitSetsDepthAndMasks) {
  struct Row {
    TrdColorLimit limit;
    int bpp;
    std::uint32_t r16, r32;
  };
  const Row rows[] = {
      {rdColor8bit, 1, 0xCF38CF38, 0x00E0E0E0}, {rdColor16bit, 2, 0, 0x80F8F8F8},
      {rdColor4bit, 0, 0x8E308E30, 0x00C0C0C0}, {rdColor6bit, 4, 0x8E308E30, 0x00C0C0C0},
      {rdColor12bit, 4, 0xEFBCEFBC, 0x00F0F0F0}, {rdColor15bit, 4, 0xFFF0FFF0, 0x00F8F8F8},
      {rdColor18bit, 4, 0, 0x00FCFCFC},         {rdColor21bit, 4, 0, 0x00FEFEFE},
      {rdColor32bit, 4, 0, 0},
  };
  for (const Row& r : rows) {
    // A fresh default settings object per row means only the colour limit differs between rows.
    TPxDesktopHostSettings s;
    s.GColorLimit = r.limit;
    const TPxCaptureConfig c = MakeCaptureConfig(s);
    EXPECT_EQ(c.BPPLimit, r.bpp) << "limit " << int(r.limit);
    EXPECT_EQ(c.Reduce16bit, r.r16) << "limit " << int(r.limit);
    EXPECT_EQ(c.Reduce32bit, r.r32) << "limit " << int(r.limit);
  }
}

// The first pass is on when the low 32-bit mask is numerically below the permanent one, or when
// there is no permanent mask. For example, rdColor8bit's 0x00E0E0E0 against the low 0x00FEFEFE
// gives off.
TEST(CaptureConfig, ReducedFirstPassOnlyWhenCoarserThanThePermanentMask) {
  struct Row {
    TrdColorLimit limit;
    TrdLowColorLimit low;
    std::uint32_t low16, low32;
    int type;
    bool on;
  };
  const Row rows[] = {
      // 0x00FEFEFE is below 0x80F8F8F8 as an unsigned number.
      {rdColor16bit, rd_Color21bit, 0, 0x00FEFEFE, 0, true},
      {rdColor8bit, rd_Color21bit, 0, 0x00FEFEFE, 0, false},
      {rdColor8bit, rd_Color6bit, 0x8E308E30, 0x00C0C0C0, 0, true},
      {rdColor32bit, rd_ColorHigh9bit, 0xCF38CF38, 0x00E0E0E0, 1, true},  // no permanent mask
      {rdColor16bit, rd_ColorHigh18bit, 0, 0x00FCFCFC, 1, true},
      {rdColor16bit, rd_ColorHigh, 0, 0, 0, false},
  };
  for (const Row& r : rows) {
    TPxDesktopHostSettings s;
    s.GColorLimit = r.limit;
    s.GColorLowLimit = r.low;
    const TPxCaptureConfig c = MakeCaptureConfig(s);
    // The trace labels all four expectations below with the row's limits.
    SCOPED_TRACE(::testing::Message() << "limit " << int(r.limit) << " low " << int(r.low));
    EXPECT_EQ(c.LowReduce16bit, r.low16);
    EXPECT_EQ(c.LowReduce32bit, r.low32);
    EXPECT_EQ(c.LowReduceType, r.type);
    EXPECT_EQ(c.LowReducedColors, r.on);
  }
}

TEST(CaptureConfig, BlocksDelaysAndBudget) {
  // Whole units become milliseconds: 3 gives 3000, 0 gives 500 and a negative value gives 0.
  // INT_MAX must not wrap to a non-positive value.
  EXPECT_EQ(RefineDelayMs(0), 500);
  EXPECT_EQ(RefineDelayMs(3), 3000);
  EXPECT_EQ(RefineDelayMs(-1), 0);
  EXPECT_GT(RefineDelayMs(INT_MAX), 0) << "no overflow on a huge value";

  // rdBlocks1 as refinement: twice the first step, within 4..12.
  EXPECT_EQ(RefineBlockCount(rdBlocks1, rdBlocks1), 4);
  // The doubled first step is clamped into range: 1×2=2 rises to 4, and 8×2=16 is cut to 12.
  EXPECT_EQ(RefineBlockCount(rdBlocks1, rdBlocks4), 8);
  EXPECT_EQ(RefineBlockCount(rdBlocks1, rdBlocks8), 12);
  // A refinement other than rdBlocks1 keeps its own count whatever the first step is.
  EXPECT_EQ(RefineBlockCount(rdBlocks3, rdBlocks8), 3);

  // rdBlockAnySize means no size budget, reported as 0 bytes.
  EXPECT_EQ(SizeLimitBytes(rdBlockAnySize), 0);
  EXPECT_EQ(SizeLimitBytes(rdBlock12KB), 12 * 1024);
  EXPECT_EQ(SizeLimitBytes(rdBlock512KB), 512 * 1024);

  TPxDesktopHostSettings s;
  s.GSendScreenInBlocks = rdBlocks6;
  s.GSendScreenSizeLimit = rdBlock96KB;
  s.GSendScreenRefineDelay = 2;
  s.GColorReducePercent = 30;
  const TPxCaptureConfig c = MakeCaptureConfig(s);
  EXPECT_EQ(c.ScreenBlockCount, 6);
  // 12 is twice the six first blocks, as the doubling rule above gives.
  EXPECT_EQ(c.Screen2BlockCount, 12);
  EXPECT_EQ(c.MaxTotalSize, 96 * 1024);
  // A refine delay of 2 becomes 2000 ms through the same conversion as RefineDelayMs.
  EXPECT_EQ(c.Screen2Delay, 2000);
  EXPECT_EQ(c.LowReduceColorPercent, 30);
}

// A real Xvfb display backs the capture object, so ApplyCaptureConfig is checked on a live
// TPxScreenCapture.
TEST(CaptureConfig, AppliedToACaptureObject) {
  test::XvfbServer server(320, 240);
  TPxScreenCapture capture(platform::DesktopSession::Create(server.DisplayName()));
  TPxDesktopHostSettings s;
  s.GColorLimit = rdColor16bit;
  s.GColorLowLimit = rd_Color21bit;
  s.GSendScreenInBlocks = rdBlocks4;
  s.GSendScreenSizeLimit = rdBlock8KB;
  // A negative delay must reach the capture as 0 ms.
  s.GSendScreenRefineDelay = -1;
  s.GCaptureLayeredWindows = true;
  s.GFullScreen = false;
  // With GFullScreen off, this rectangle (left, top, width, height) becomes the capture's fixed
  // region.
  s.ScreenRect = {10, 20, 100, 50};
  ApplyCaptureConfig(MakeCaptureConfig(s), capture);
  EXPECT_EQ(capture.BPPLimit(), 2);
  EXPECT_EQ(capture.Reduce32bit(), 0x80F8F8F8u);
  // The low pass is on because 0x00FEFEFE lies below the permanent 0x80F8F8F8.
  EXPECT_EQ(capture.LowReduce32bit(), 0x00FEFEFEu);
  EXPECT_TRUE(capture.LowReducedColors());
  EXPECT_EQ(capture.ScreenBlockCount(), 4);
  // The four first blocks are doubled to eight for the refinement pass.
  EXPECT_EQ(capture.Screen2BlockCount(), 8);
  EXPECT_EQ(capture.MaxTotalSize(), 8192);
  EXPECT_EQ(capture.Screen2Delay(), 0);
  EXPECT_TRUE(capture.LayeredWindows());
  EXPECT_FALSE(capture.FullScreen());
  EXPECT_EQ(capture.FixedRegion().left, 10);
  EXPECT_EQ(capture.FixedRegion().height, 50);
}

}  // namespace
}  // namespace px
