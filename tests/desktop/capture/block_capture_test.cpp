// Block copy against a real X server: what a viewer decodes equals the screen.
#include "capture_fixture.h"
#include "platform/platform_error.h"

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

namespace px::test {
namespace {

using BlockCapture = CaptureFixture;

TEST_F(BlockCapture, FirstGrabCarriesResAndWholeBlocksThatDecodeToTheScreen) {
  DrawPattern(1);
  EXPECT_TRUE(capture->GrabScreen()) << "the first grab builds the layout";
  const std::string text = capture->GetScreenDelta();
  const std::unique_ptr<TPxRecord> rec = TPxRecord::FromCode(text);
  ASSERT_NE(rec->asRecord(u"res"), nullptr);
  EXPECT_EQ(rec->asRecord(u"res")->asInteger(u"Width"), kWidth);
  EXPECT_EQ(rec->asRecord(u"res")->asInteger(u"Height"), kHeight);
  EXPECT_EQ(rec->asRecord(u"res")->asInteger(u"Bits"), 32);
  EXPECT_EQ(rec->asRecord(u"res")->asInteger(u"Bytes"), 4);
  EXPECT_TRUE(rec->isNull(u"pal")) << "no palette at 32 bits";
  ASSERT_TRUE(Apply(text));
  EXPECT_TRUE(ViewerMatchesScreen());

  // Nothing changed: nothing to send; the complete picture still decodes to the screen.
  EXPECT_FALSE(capture->GrabScreen());
  EXPECT_EQ(capture->GetScreenDelta(), "");
  TPxScreenDecoder fresh;
  const std::unique_ptr<TPxRecord> full = TPxRecord::FromCode(capture->GetScreen());
  ASSERT_TRUE(fresh.SetScreenData(full.get()));
  decoder.SetScreenData(full.get());
  EXPECT_TRUE(ViewerMatchesScreen());
}

TEST_F(BlockCapture, EveryPixelFormatDecodesToTheHostsConversion) {
  for (int limit : {2, 1, 0}) {
    SCOPED_TRACE("BPPLimit " + std::to_string(limit));
    capture = std::make_unique<TPxScreenCapture>(session);
    capture->setBPPLimit(limit);
    DrawPattern(static_cast<std::uint32_t>(limit + 7));
    capture->GrabScreen();
    const std::string text = capture->GetScreenDelta();
    const std::unique_ptr<TPxRecord> rec = TPxRecord::FromCode(text);
    EXPECT_EQ(rec->asRecord(u"res")->asInteger(u"Bytes"), limit);
    EXPECT_EQ(rec->isNull(u"pal"), limit == 2) << "palette formats carry their palette";
    ASSERT_TRUE(Apply(text));
    EXPECT_TRUE(ViewerMatchesScreen());
    client->FillRect(10, 10, 50, 20, 0x3366CC);
    client->Sync();
    capture->GrabScreen();
    ASSERT_TRUE(Apply(capture->GetScreenDelta()));
    EXPECT_TRUE(ViewerMatchesScreen());
  }
}

TEST_F(BlockCapture, WithoutBudgetOneChangedBlockPerGrabInOrder) {
  capture->setScreenBlockCount(4);
  DrawPattern(2);
  // The first grab sends block 0 with "res"; the rest follow one per grab.
  while (capture->GrabScreen(), Apply(capture->GetScreenDelta())) {
  }
  EXPECT_TRUE(ViewerMatchesScreen());

  const std::size_t row = kWidth * 4, blockBytes = 60 * row, all = kHeight * row;
  const std::vector<std::int64_t> expected{static_cast<std::int64_t>(all - blockBytes),
                                           static_cast<std::int64_t>(all - 2 * blockBytes),
                                           static_cast<std::int64_t>(all - 3 * blockBytes), 0};
  DrawPattern(3);
  for (int k = 0; k < 4; ++k) {
    capture->GrabScreen();
    const std::string text = capture->GetScreenDelta();
    EXPECT_EQ(BlockOffsets(text), std::vector<std::int64_t>{expected[static_cast<std::size_t>(k)]}) << "grab " << k;
    Apply(text);
  }
  capture->GrabScreen();
  EXPECT_EQ(capture->GetScreenDelta(), "") << "a fifth grab has nothing left to send";
  EXPECT_TRUE(ViewerMatchesScreen());
}

TEST_F(BlockCapture, BudgetAddsBlocksUntilExceededAndResumesAfter) {
  capture->setScreenBlockCount(8);
  capture->setMaxTotalSize(40);
  DrawPattern(4);
  capture->GrabScreen();
  EXPECT_EQ(BlockOffsets(capture->GetScreenDelta()).size(), 8u) << "a rebuilding grab ignores the budget";
  ASSERT_TRUE(Apply(capture->GetScreenDelta()));

  // A small change in every block: each block stream is a few bytes.
  for (int k = 0; k < 8; ++k) client->FillRect(8, k * 30 + 3, 4, 2, 0x00FF00);
  client->Sync();
  std::vector<std::int64_t> seen;
  for (int grab = 0; grab < 8 && seen.size() < 8; ++grab) {
    capture->GrabScreen();
    const std::string text = capture->GetScreenDelta();
    const std::unique_ptr<TPxRecord> rec = TPxRecord::FromCode(text);
    const TPxArray* scr = rec->asArray(u"scr");
    ASSERT_NE(scr, nullptr);
    std::size_t total = 0;
    for (int i = 0; i < scr->Count(); ++i) {
      const std::size_t len = scr->asRecord(i)->asString(u"img").size();
      EXPECT_LE(total, 40u) << "a block is only added while the budget is not exceeded";
      total += len;
      seen.push_back(scr->asRecord(i)->asInteger(u"at"));
    }
    EXPECT_TRUE(total > 40 || seen.size() == 8) << "a grab stops only after exceeding the budget";
    Apply(text);
  }
  const std::size_t blockBytes = 30 * kWidth * 4, all = kHeight * kWidth * 4;
  ASSERT_EQ(seen.size(), 8u);
  for (std::size_t k = 0; k < 8; ++k)
    EXPECT_EQ(seen[k], k == 7 ? 0 : static_cast<std::int64_t>(all - (k + 1) * blockBytes)) << "blocks in order";
  EXPECT_TRUE(ViewerMatchesScreen());
}

TEST_F(BlockCapture, FixedRegionCapturesOnlyThatRectangle) {
  capture->setFixedRegion({5, 20, 10, 30});
  DrawPattern(5);
  capture->GrabScreen();
  EXPECT_EQ(capture->CaptureRect(), (platform::TPxRect{3, 20, 12, 30}));
  ASSERT_TRUE(Apply(capture->GetScreenDelta()));
  EXPECT_TRUE(ViewerMatchesScreen());
  client->FillRect(100, 100, 50, 50, 0xFFFFFF);  // outside the region
  client->Sync();
  capture->GrabScreen();
  EXPECT_EQ(capture->GetScreenDelta(), "");
}

TEST_F(BlockCapture, ClearRebuildsAndMasksReduceColours) {
  DrawPattern(6);
  capture->GrabScreen();
  Apply(capture->GetScreenDelta());
  capture->Clear();
  EXPECT_TRUE(capture->GrabScreen()) << "Clear discards the layout";
  EXPECT_NE(TPxRecord::FromCode(capture->GetScreenDelta())->asRecord(u"res"), nullptr);

  capture->setReduce32bit(0x00E0E0E0);
  client->FillRect(0, 0, kWidth, kHeight, 0x00123456);
  client->Sync();
  capture->GrabScreen();
  TPxScreenDecoder viewer;
  const std::unique_ptr<TPxRecord> rec = TPxRecord::FromCode(capture->GetScreenDelta());
  ASSERT_TRUE(viewer.SetScreenData(rec.get()));
  std::uint32_t first;
  std::memcpy(&first, viewer.Image()->Pixels.data(), 4);
  EXPECT_EQ(first, 0x00123456u & 0x00E0E0E0u);
}

// A source that cannot tell which rows were drawn: every grab reads and compares everything.
class UnwatchedSource : public platform::ScreenSource {
 public:
  explicit UnwatchedSource(std::unique_ptr<platform::ScreenSource> s) : FInner(std::move(s)) {}
  platform::TPxScreenGeometry Geometry() override { return FInner->Geometry(); }
  bool Capture(const platform::TPxRect& r, platform::TPxScreenPixels& out) override { return FInner->Capture(r, out); }

 private:
  std::unique_ptr<platform::ScreenSource> FInner;
};

// Reading only the drawn rows is invisible on the wire: every update equals the one from
// reading the whole screen, whatever was drawn where, in one block or several.
TEST_F(BlockCapture, ReadingOnlyDrawnRowsSendsWhatAFullReadSends) {
  for (int blocks : {1, 4}) {
    SCOPED_TRACE(std::to_string(blocks) + " blocks");
    auto watchedSource = platform::ScreenSource::Create(session);
    UnwatchedSource unwatchedSource(platform::ScreenSource::Create(session));
    TPxScreenEncoder watched(*watchedSource), unwatched(unwatchedSource);
    for (TPxScreenEncoder* e : {&watched, &unwatched}) e->Setup(4, blocks, 1 << 20);
    const std::function<void()> steps[] = {
        [&] { DrawPattern(11); },
        [&] {},                                                   // nothing drawn
        [&] { client->FillRect(30, 5, 8, 3, 0x112233); },         // top rows
        [&] { client->FillRect(0, kHeight - 2, kWidth, 2, 0xFFFFFF); },  // bottom rows, crossing blocks
        [&] {
          client->FillRect(2, 50, 4, 4, 0x00FF00);  // two places far apart: two bands
          client->FillRect(300, 190, 6, 30, 0x0000FF);
        },
        [&] { client->FillRect(2, 50, 4, 4, 0x00FF00); },  // drawn again, nothing new
        [&] { DrawPattern(12); },
    };
    int n = 0;
    for (const auto& step : steps) {
      step();
      client->Sync();
      watched.Capture(-1, n == 0);
      unwatched.Capture(-1, n == 0);
      const TPxRecord* a = watched.GetScreenData();
      const TPxRecord* b = unwatched.GetScreenData();
      ASSERT_EQ(a == nullptr, b == nullptr) << "step " << n;
      if (a) {
        EXPECT_EQ(a->toCode(), b->toCode()) << "step " << n;
        ASSERT_TRUE(decoder.SetScreenData(a));
      }
      ++n;
    }
    capture->GrabScreen();  // the capture rectangle to compare with
    EXPECT_TRUE(ViewerMatchesScreen());
  }
}

// Reads through a real source and counts the screen rows each grab reads.
class CountingSource : public platform::ScreenSource {
 public:
  explicit CountingSource(std::unique_ptr<platform::ScreenSource> s) : FInner(std::move(s)) {}
  platform::TPxScreenGeometry Geometry() override {
    ++asked;
    return FInner->Geometry();
  }
  bool Capture(const platform::TPxRect& r, platform::TPxScreenPixels& out) override {
    rowsRead += r.height;
    return FInner->Capture(r, out);
  }
  bool DrawnRows(std::vector<platform::TPxRowSpan>& bands) override { return FInner->DrawnRows(bands); }
  bool MayHaveDrawn() override { return FInner->MayHaveDrawn(); }
  int rowsRead = 0;
  int asked = 0;  // grabs that asked the screen

 private:
  std::unique_ptr<platform::ScreenSource> FInner;
};

// A change at the top and one at the bottom cost their own rows, not the screen between
// them, and the viewer still ends with the screen, for tiles and for block streams.
TEST_F(BlockCapture, PlacesDrawnFarApartAreReadAlone) {
  struct Case {
    bool blocks, tiles;
    int blockCount;
    int budget;   // 0: one changed block per grab, which must still carry all its bands
    int maxRows;  // rows one grab may read for the two places
  };
  // One block stream per block: with one block its bands are read as one.
  for (const Case c : {Case{false, true, 1, 0, 8}, Case{true, true, 4, 1 << 20, 8}, Case{true, false, 1, 0, kHeight}}) {
    SCOPED_TRACE(std::string(c.tiles ? "tiles" : "") + (c.blocks ? " blocks" : "") + ", " +
                 std::to_string(c.blockCount) + " blocks, budget " + std::to_string(c.budget));
    CountingSource source(platform::ScreenSource::Create(session));
    TPxScreenEncoder encoder(source);
    encoder.Setup(4, c.blockCount, c.budget);
    encoder.setForms(c.blocks, c.tiles);
    DrawPattern(21);
    client->Sync();
    encoder.Capture(-1, true);
    ASSERT_TRUE(decoder.SetScreenData(encoder.GetTileScreenData()));
    encoder.Capture(-1, false);  // the watch begins: everything is read once more

    client->FillRect(30, 5, 4, 3, 0x00FF00);
    client->FillRect(0, kHeight - 2, kWidth, 2, 0xFFFFFF);
    client->Sync();
    source.rowsRead = 0;
    encoder.Capture(-1, false);
    EXPECT_LE(source.rowsRead, c.maxRows);
    EXPECT_GE(source.rowsRead, 5);
    ASSERT_NE(encoder.GetTileScreenData(), nullptr);
    ASSERT_TRUE(decoder.SetScreenData(encoder.GetTileScreenData()));
    capture->GrabScreen();  // the capture rectangle to compare with
    EXPECT_TRUE(ViewerMatchesScreen());
  }
}

// Grabs of a screen nobody draws on ask the desktop nothing; a drawing after them is still
// sent, and the viewer ends with the screen.
TEST_F(BlockCapture, AQuietScreenIsNotAskedAndTheNextDrawingStillArrives) {
  CountingSource source(platform::ScreenSource::Create(session));
  TPxScreenEncoder encoder(source);
  encoder.Setup(4, 1, 0);
  DrawPattern(31);
  client->Sync();
  encoder.Capture(-1, true);
  ASSERT_TRUE(decoder.SetScreenData(encoder.GetScreenData()));
  encoder.Capture(-1, false);  // the watch begins
  encoder.Capture(-1, false);

  source.asked = 0;
  for (int i = 0; i < 5; ++i) {
    encoder.Capture(-1, false);
    EXPECT_EQ(encoder.GetScreenData(), nullptr);
  }
  EXPECT_EQ(source.asked, 0);

  client->FillRect(40, 60, 12, 5, 0x00FF00);
  client->Sync();
  // The notice of the drawing travels apart from the drawing: it may take a grab or two.
  const TPxRecord* update = nullptr;
  for (int i = 0; i < 50 && !update; ++i) {
    encoder.Capture(-1, false);
    update = encoder.GetScreenData();
    if (!update)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_NE(update, nullptr);
  ASSERT_TRUE(decoder.SetScreenData(update));
  capture->GrabScreen();  // the capture rectangle to compare with
  EXPECT_TRUE(ViewerMatchesScreen());
}

TEST_F(BlockCapture, ALostDisplayEndsGrabsQuietly) {
  capture->setMirageDriver(true);
  capture->GrabScreen();
  client.reset();
  server.reset();  // the X server goes away under a running capture
  EXPECT_FALSE(capture->GrabScreen());
  EXPECT_EQ(capture->GetScreenDelta(), "");
  capture->GrabMouse();
  capture->GetMouseDelta();
  capture->MouseMove(u"bob", 1, 1);
  capture->KeyPressW(u"x", 0);
  capture->setMirageDriver(false);
  capture->GrabScreen();
  EXPECT_EQ(capture->GetScreenDelta(), "");
  capture.reset();
}

TEST(RowSpans, MergeSortsDropsEmptiesAndJoinsWithinTheGap) {
  using Spans = std::vector<platform::TPxRowSpan>;
  struct Case {
    Spans in;
    int gap;
    Spans out;
  };
  const Case cases[] = {
      {{}, 0, {}},
      {{{30, 40}, {0, 10}}, 0, {{0, 10}, {30, 40}}},   // sorted, kept apart
      {{{0, 10}, {10, 20}}, 0, {{0, 20}}},             // touching
      {{{0, 10}, {5, 8}}, 0, {{0, 10}}},               // inside another
      {{{0, 10}, {20, 30}}, 10, {{0, 30}}},            // exactly the gap apart
      {{{0, 10}, {21, 30}}, 10, {{0, 10}, {21, 30}}},  // one row more
      {{{5, 5}, {9, 3}, {40, 50}}, 0, {{40, 50}}},     // empty and reversed ones
      {{{50, 60}, {0, 5}, {58, 70}, {3, 8}}, 0, {{0, 8}, {50, 70}}},
  };
  for (const Case& c : cases) {
    Spans spans = c.in;
    platform::MergeRowSpans(spans, c.gap);
    EXPECT_EQ(spans, c.out) << "case with " << c.in.size() << " spans, gap " << c.gap;
  }
}

TEST(DesktopSession, NoDisplayIsAClearError) {
  try {
    platform::DesktopSession::Create(":4999");
    FAIL() << "connected to a display that does not exist";
  } catch (const platform::EPxPlatformError& e) {
    EXPECT_NE(std::string(e.what()).find(":4999"), std::string::npos) << e.what();
  }
}

TEST(DesktopSession, WaylandWithoutDisplayIsAClearError) {
  const char* display = std::getenv("DISPLAY");
  const std::string saved = display ? display : "";
  unsetenv("DISPLAY");
  setenv("WAYLAND_DISPLAY", "wayland-0", 1);
  std::string message;
  try {
    platform::DesktopSession::Create();
  } catch (const platform::EPxPlatformError& e) {
    message = e.what();
  }
  unsetenv("WAYLAND_DISPLAY");
  if (display) setenv("DISPLAY", saved.c_str(), 1);
  EXPECT_NE(message.find("Wayland"), std::string::npos) << message;
}

}  // namespace
}  // namespace px::test
