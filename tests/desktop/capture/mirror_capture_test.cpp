// Mirror mode on DAMAGE against a real X server.
#include "capture_fixture.h"

namespace px::test {
namespace {

class MirrorCapture : public CaptureFixture {
 protected:
  // Bytes in one screen row at 4 bytes per pixel, the "Bytes" value the first picture reports;
  // Rows turns byte offsets into row numbers with it.
  static constexpr int kRow = kWidth * 4;

  void Attach() {
    capture->setMirageDriver(true);
    ASSERT_TRUE(capture->MirageDriver()) << "DAMAGE is there, so mirror mode attaches";
  }

  // Screen rows of the line packets of an update ("di" or "pu"), in order.
  static std::vector<int> Rows(const std::string& text, const char16_t* array = u"di") {
    std::vector<int> rows;
    if (text.empty()) return rows;
    const std::unique_ptr<TPxRecord> rec = TPxRecord::FromCode(text);
    const TPxArray* at = rec->asArray(u"at");
    const TPxArray* data = rec->asArray(array);
    // "at" and the packet array run side by side, one entry per line packet; the loop below is
    // guarded by at alone.
    EXPECT_TRUE(at && data && at->Count() == data->Count());
    for (int i = 0; at && i < at->Count(); ++i) {
      const int a = at->asInteger(i);
      // A negative entry is minus a byte offset, turned into a row by rounding up: -2*kRow gives 2
      // and -(2*kRow + 1) gives 3; any entry of zero or more counts as row 0.
      rows.push_back(a >= 0 ? 0 : (-a + kRow - 1) / kRow);
    }
    return rows;
  }

  // Grabs until an update carries something (the server reports damage asynchronously).
  std::string NextUpdate() {
    std::string text;
    // WaitUntil calls this until it returns true; each pass grabs again, so text ends as the last
    // delta taken.
    WaitUntil([&] {
      capture->GrabScreen();
      text = capture->GetScreenDelta();
      return !text.empty();
    });
    return text;
  }
};

TEST_F(MirrorCapture, FullPictureThenOnlyDamagedLines) {
  DrawPattern(11);
  Attach();
  EXPECT_TRUE(capture->GrabScreen()) << "the first grab is a full picture";
  const std::string first = capture->GetScreenDelta();
  const std::unique_ptr<TPxRecord> rec = TPxRecord::FromCode(first);
  ASSERT_NE(rec->asRecord(u"res"), nullptr);
  EXPECT_EQ(rec->asRecord(u"res")->asInteger(u"Bytes"), 4);
  // A full picture sends its lines as "pu" packets, one per screen line, not as "di" deltas.
  EXPECT_EQ(Rows(first, u"pu").size(), static_cast<std::size_t>(kHeight)) << "every line whole";
  ASSERT_TRUE(Apply(first));
  EXPECT_TRUE(ViewerMatchesScreen());

  capture->GrabScreen();
  EXPECT_EQ(capture->GetScreenDelta(), "") << "nothing drawn, nothing sent";

  // The rectangle covers rows 50 to 59, so the delta must hold exactly those ten lines and none
  // outside them.
  client->FillRect(30, 50, 40, 10, 0xFF8800);
  client->Sync();
  const std::string update = NextUpdate();
  for (int y : Rows(update)) {
    EXPECT_GE(y, 50);
    EXPECT_LT(y, 60);
  }
  EXPECT_EQ(Rows(update).size(), 10u);
  ASSERT_TRUE(Apply(update));
  EXPECT_TRUE(ViewerMatchesScreen());

  // A viewer joining now gets the complete picture.
  TPxScreenDecoder late;
  // GetScreen builds the complete picture on its own, so a fresh decoder must end equal to the one
  // that applied the full picture and then the delta.
  const std::unique_ptr<TPxRecord> full = TPxRecord::FromCode(capture->GetScreen());
  ASSERT_TRUE(late.SetScreenData(full.get()));
  EXPECT_EQ(late.Image()->Pixels, decoder.Image()->Pixels);
}

TEST_F(MirrorCapture, ScanStepFourVisitsLinesInPhaseOrder) {
  // With four blocks each grab sends one interleaved quarter of the damaged rows, in phases 0, 2,
  // 1, 3; phase 2 is rows 42, 46, up to 78, and after four updates all 40 rows are out, so the
  // fifth grab is empty.
  capture->setScreenBlockCount(4);
  Attach();
  capture->GrabScreen();
  Apply(capture->GetScreenDelta());
  client->FillRect(0, 40, 64, 40, 0x224466);
  client->Sync();
  std::vector<int> expected;
  for (int phase : {0, 2, 1, 3}) {
    expected.clear();
    for (int y = 40 + phase; y < 80; y += 4) expected.push_back(y);
    EXPECT_EQ(Rows(NextUpdate()), expected) << "phase " << phase;
  }
  capture->GrabScreen();
  EXPECT_EQ(capture->GetScreenDelta(), "");
}

TEST_F(MirrorCapture, ReducedFirstPassIsRefinedAfterTheDelay) {
  capture->setLowReducedColors(true);
  capture->setLowReduce32bit(0x00C0C0C0);
  // The mask keeps the top two bits of each colour byte; the delay is counted in the region
  // clock's units.
  capture->setScreen2Delay(1000);
  DrawPattern(12);
  Attach();
  capture->GrabScreen();
  Apply(capture->GetScreenDelta());
  // The full picture went out reduced too; a clock far ahead refines it at once.
  std::int64_t now = std::int64_t{1} << 40;
  // A clock at 2^40 puts the delay long past for the reduced full picture, so the next grab
  // refines it.
  capture->Region()->setClock([&now] { return now; });
  capture->GrabScreen();
  ASSERT_TRUE(Apply(capture->GetScreenDelta()));
  EXPECT_TRUE(ViewerMatchesScreen());

  client->FillRect(16, 100, 32, 4, 0x00123456);
  client->Sync();
  const std::string reduced = NextUpdate();
  EXPECT_EQ(Rows(reduced), (std::vector<int>{100, 101, 102, 103}));
  ASSERT_TRUE(Apply(reduced));
  std::uint32_t px;
  // The decoder's image is stored bottom-up, so row 100 sits at kHeight - 1 - 100; x 20 lies
  // inside the rectangle that starts at x 16.
  std::memcpy(&px, decoder.Image()->Pixels.data() + (kHeight - 1 - 100) * kRow + 20 * 4, 4);
  // 0x00123456 & 0x00C0C0C0 is 0x00000040.
  EXPECT_EQ(px, 0x00123456u & 0x00C0C0C0u) << "first pass in reduced colours";

  now += 999;
  capture->GrabScreen();
  EXPECT_EQ(capture->GetScreenDelta(), "") << "not refined before the delay";
  // At 1001 past the damage the delay is over, and the same four rows go out again in full colour.
  now += 2;
  capture->GrabScreen();
  const std::string refined = capture->GetScreenDelta();
  EXPECT_EQ(Rows(refined), (std::vector<int>{100, 101, 102, 103}));
  ASSERT_TRUE(Apply(refined));
  EXPECT_TRUE(ViewerMatchesScreen());
  capture->GrabScreen();
  EXPECT_EQ(capture->GetScreenDelta(), "");
}

TEST_F(MirrorCapture, ClearSendsAFullPictureAgain) {
  Attach();
  capture->GrabScreen();
  // Clear makes the next grab a full picture again: one "pu" packet per screen line.
  capture->Clear();
  EXPECT_TRUE(capture->GrabScreen());
  EXPECT_EQ(Rows(capture->GetScreenDelta(), u"pu").size(), static_cast<std::size_t>(kHeight));
  EXPECT_TRUE(capture->MirageDriverInstalled(true));
}

}  // namespace
}  // namespace px::test

namespace px::test {
namespace {

TEST(MirrorFallback, WithoutDamageMirrorModeReadsFalseAndBlockCopyRuns) {
  // Xvfb's "-extension DAMAGE" option disables that extension, so mirror mode has nothing to
  // attach to.
  XvfbServer server(160, 120, 24, {"-extension", "DAMAGE"});
  TestXClient client(server.DisplayName());
  auto session = platform::DesktopSession::Create(server.DisplayName());
  TPxScreenCapture capture(session);
  EXPECT_FALSE(capture.MirageDriverInstalled(true));
  capture.setMirageDriver(true);
  // The request does not take hold: mirror mode reads false and grabbing falls back to block copy,
  // whose output carries "scr".
  EXPECT_FALSE(capture.MirageDriver());
  client.FillRect(0, 0, 160, 120, 0x336699);
  client.Sync();
  EXPECT_TRUE(capture.GrabScreen());
  const std::unique_ptr<TPxRecord> rec = TPxRecord::FromCode(capture.GetScreenDelta());
  EXPECT_FALSE(rec->isNull(u"scr")) << "block copy took over";
}

}  // namespace
}  // namespace px::test
