// Pointer capture: position with "U" for injected moves, standard and custom shapes.
#include "capture_fixture.h"

namespace px::test {
namespace {

using PointerCapture = CaptureFixture;

// An empty delta means nothing changed and comes back as nullptr, so callers can tell it from a
// parsed record.
std::unique_ptr<TPxRecord> Cursor(const std::string& text) {
  return text.empty() ? nullptr : TPxRecord::FromCode(text);
}

TEST_F(PointerCapture, InjectedMoveReportsUserLocalMoveDoesNot) {
  capture->GrabScreen();
  capture->GrabMouse();
  const auto complete = Cursor(capture->GetMouseDelta());
  ASSERT_NE(complete, nullptr);
  // The first grab carries the complete state, visibility and position included.
  EXPECT_TRUE(complete->asBoolean(u"V"));
  EXPECT_FALSE(complete->isNull(u"X"));

  // A move injected for a named user; the record that reports it carries that name in "U".
  capture->MouseMove(u"alice", 120, 80);
  // The pointer reaches the new spot asynchronously, so grabs without a position are skipped until
  // one arrives.
  ASSERT_TRUE(WaitUntil([&] {
    capture->GrabMouse();
    const auto c = Cursor(capture->GetMouseDelta());
    if (!c || c->isNull(u"X")) return false;
    EXPECT_EQ(c->asInteger(u"X"), 120);
    EXPECT_EQ(c->asInteger(u"Y"), 80);
    EXPECT_EQ(c->asText(u"U"), u"alice");
    return true;
  }));

  // A move made on the server directly counts as local: position reported, no user, and no "V"
  // because visibility is unchanged.
  client->WarpPointer(200, 150);
  capture->GrabMouse();
  const auto local = Cursor(capture->GetMouseDelta());
  ASSERT_NE(local, nullptr);
  EXPECT_EQ(local->asInteger(u"X"), 200);
  EXPECT_TRUE(local->isNull(u"U")) << "the local user moved it";
  EXPECT_TRUE(local->isNull(u"V")) << "visibility did not change";

  capture->GrabMouse();
  EXPECT_EQ(capture->GetMouseDelta(), "") << "nothing changed";
}

TEST_F(PointerCapture, StandardShapeByNameAndCustomShapeAsBitmaps) {
  const xcb_window_t win = client->CreateInputWindow(0, 0, 100, 100, 0xFFFFFF);
  client->SetNamedCursor(win, 152, "xterm");
  client->WarpPointer(50, 50);
  ASSERT_TRUE(WaitUntil([&] {
    capture->GrabMouse();
    const auto c = Cursor(capture->GetMouseDelta());
    // A standard shape goes out as a number in "C" alone.
    return c && !c->isNull(u"C") && c->asInteger(u"C") == 4;
  })) << "xterm is the I-beam, standard cursor 4";

  client->SetNamedCursor(win, 90, "pexaldo-test-shape");  // a name with no standard number
  std::unique_ptr<TPxRecord> custom;
  ASSERT_TRUE(WaitUntil([&] {
    capture->GrabMouse();
    custom = Cursor(capture->GetMouseDelta());
    // A shape with no standard number goes out as bitmaps with a hotspot ("HX", "HY") and no "C".
    return custom && !custom->isNull(u"HX");
  }));
  EXPECT_TRUE(custom->isNull(u"C"));
  const PxMemoryStream* icon = custom->asByteStream(u"I");
  const PxMemoryStream* mask = custom->asByteStream(u"M");
  ASSERT_TRUE(icon && mask);
  // Both bitmaps are BMP files ("BM"); byte 28 of the BMP header is bits per pixel.
  EXPECT_EQ(icon->bytes.substr(0, 2), "BM");
  EXPECT_EQ(mask->bytes.substr(0, 2), "BM");
  EXPECT_EQ(static_cast<unsigned char>(mask->bytes[28]), 4u) << "mask at 4 bits per pixel";

  // GetMouse returns the complete record whatever deltas went out before.
  const auto full = Cursor(capture->GetMouse());
  ASSERT_NE(full, nullptr);
  for (const char16_t* f : {u"V", u"X", u"Y", u"HX", u"HY", u"I", u"M"}) EXPECT_FALSE(full->isNull(f));
}

}  // namespace
}  // namespace px::test
