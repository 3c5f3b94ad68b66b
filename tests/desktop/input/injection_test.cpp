// Input injected through XTEST arrives at a real window as the expected events.
#include <gtest/gtest.h>
#include <xkbcommon/xkbcommon-keysyms.h>

#include <memory>
#include <vector>

#include "desktop/input/input_control.h"
#include "platform/desktop_session.h"
#include "x11_test_env.h"

namespace px::test {
namespace {

// Fixture for the injection tests: a 320×240 display, a separate test client owning a white
// 200×150 window at (50, 50), and a TPxInputControl whose injector and session share that display.
// The pointer is placed at (100, 100), inside the window. Setup events are then discarded, so each
// test's waits see only what it injects itself.
class Injection : public ::testing::Test {
 protected:
  void SetUp() override {
    server = std::make_unique<XvfbServer>(320, 240);
    client = std::make_unique<TestXClient>(server->DisplayName());
    session = platform::DesktopSession::Create(server->DisplayName());
    input = std::make_unique<TPxInputControl>(platform::InputInjector::Create(session), session);
    window = client->CreateInputWindow(50, 50, 200, 150, 0xFFFFFF);
    client->WarpPointer(100, 100);
    client->DiscardEvents();
  }

  // Waits for the next event of one type and skips the others. An empty optional means the wait
  // produced nothing, and callers assert on that.
  std::optional<XEvent> Next(std::uint8_t type) {
    return client->WaitForEvent([type](const XEvent& e) { return e.type() == type; });
  }
  // Same as Next, but either a key press or a key release is accepted, so press/release order can
  // be checked.
  std::optional<XEvent> NextKey() {
    return client->WaitForEvent(
        [](const XEvent& e) { return e.type() == XCB_KEY_PRESS || e.type() == XCB_KEY_RELEASE; });
  }
  // The next n key events as (pressed, keycode).
  std::vector<std::pair<bool, int>> Keys(std::size_t n) {
    std::vector<std::pair<bool, int>> out;
    // Stops early when a wait comes back empty, so too few events give a shorter vector and the
    // comparison fails instead of looping.
    while (out.size() < n) {
      const auto e = NextKey();
      if (!e) break;
      out.push_back({e->type() == XCB_KEY_PRESS, e->as<xcb_key_press_event_t>().detail});
    }
    return out;
  }
  // Keycodes come from the client's own keymap, so the expected sequences follow whatever layout
  // the server loaded.
  int Code(std::uint32_t keysym) { return client->KeycodeOf(keysym); }

  std::unique_ptr<XvfbServer> server;
  std::unique_ptr<TestXClient> client;
  std::shared_ptr<platform::DesktopSession> session;
  std::unique_ptr<TPxInputControl> input;
  xcb_window_t window = 0;
};

TEST_F(Injection, ClickArrivesAtThePointAndIsRemembered) {
  // With origin (10, 5), the position 90,75 becomes root 100,80. The asserts below check both the
  // event and the remembered last position against that.
  input->setOrigin(10, 5);
  input->MouseDown(u"bob", 90, 75, platform::TPxMouseButton::Left);
  auto press = Next(XCB_BUTTON_PRESS);
  ASSERT_TRUE(press);
  // Button 1 is the primary button. Right maps to 3, checked further down.
  EXPECT_EQ(press->as<xcb_button_press_event_t>().detail, 1);
  EXPECT_EQ(press->as<xcb_button_press_event_t>().root_x, 100);
  EXPECT_EQ(press->as<xcb_button_press_event_t>().root_y, 80);
  input->MouseUp(u"bob", 90, 75, platform::TPxMouseButton::Left);
  ASSERT_TRUE(Next(XCB_BUTTON_RELEASE));
  // The remembered position includes the origin offset: (100, 80), not (90, 75).
  EXPECT_EQ(input->LastMouseUser(), u"bob");
  EXPECT_EQ(input->LastMouseX(), 100);
  EXPECT_EQ(input->LastMouseY(), 80);

  input->MouseDown(u"bob", 90, 75, platform::TPxMouseButton::Right);
  ASSERT_TRUE(press = Next(XCB_BUTTON_PRESS));
  EXPECT_EQ(press->as<xcb_button_press_event_t>().detail, 3);
  input->MouseUp(u"bob", 90, 75, platform::TPxMouseButton::Right);

  // Only the first wheel press is checked. The negative delta must arrive as button 5.
  input->MouseWheel(-240);
  const auto wheel = Next(XCB_BUTTON_PRESS);
  ASSERT_TRUE(wheel);
  EXPECT_EQ(wheel->as<xcb_button_press_event_t>().detail, 5) << "towards the user";
}

TEST_F(Injection, SwappedButtonsInjectTheOtherPhysicalButton) {
  // Swaps physical buttons 1 and 3. Waiting for the reply makes sure the mapping is in force
  // before anything is injected. The mapping change's own notifications are then discarded.
  const std::uint8_t swapped[] = {3, 2, 1};
  std::free(xcb_set_pointer_mapping_reply(client->conn(), xcb_set_pointer_mapping(client->conn(), 3, swapped), nullptr));
  client->DiscardEvents();
  input->MouseDown(u"bob", 100, 100, platform::TPxMouseButton::Left);
  const auto press = Next(XCB_BUTTON_PRESS);
  ASSERT_TRUE(press);
  // The physical right button, which the local mapping turns back into the primary one.
  EXPECT_EQ(press->as<xcb_button_press_event_t>().detail, 1);
  input->MouseUp(u"bob", 100, 100, platform::TPxMouseButton::Left);
}

TEST_F(Injection, KeysAndTypedCharactersIncludingOnesTheKeymapLacks) {
  // In these tests 65 arrives as the key the client reads as 'a', 66 as 'b', 69 as 'e', 16 as
  // Shift, 17 as Control and 20 as Caps Lock.
  input->KeyDown(65);
  input->KeyUp(65);
  auto e = NextKey();
  ASSERT_TRUE(e);
  EXPECT_EQ(client->CharacterOf(e->as<xcb_key_press_event_t>().detail, e->as<xcb_key_press_event_t>().state), U'a');
  // The matching release must follow the press.
  ASSERT_TRUE(NextKey());

  // Each character fits in one UTF-16 unit, so the cast below is exact. They range from plain
  // ASCII needing Shift to characters a default keymap may have no key for.
  for (char32_t ch : {U'Q', U'é', U'س', U'€'}) {
    const PxText text(1, static_cast<char16_t>(ch));
    // The second argument is the fallback key, which is only used when the text is not a character
    // (see the lone surrogate case). 0 here means no fallback.
    input->KeyPressW(text, 0);
    auto press = Next(XCB_KEY_PRESS);
    // Skip modifier presses (Shift for capitals).
    while (press && client->CharacterOf(press->as<xcb_key_press_event_t>().detail, 0) == 0)
      press = Next(XCB_KEY_PRESS);
    ASSERT_TRUE(press) << "no key press for U+" << std::hex << static_cast<unsigned>(ch);
    const auto& k = press->as<xcb_key_press_event_t>();
    // Read back with the event's own modifier state, the key must produce exactly the requested
    // character.
    EXPECT_EQ(client->CharacterOf(k.detail, k.state), ch) << "U+" << std::hex << static_cast<unsigned>(ch);
    // Drops the release and any modifier events, so the next character starts clean.
    client->DiscardEvents();
  }
}

TEST_F(Injection, TypingWithCapsLockOnTogglesItAroundTheShiftedKey) {
  const int caps = Code(XKB_KEY_Caps_Lock), shift = Code(XKB_KEY_Shift_L), a = Code(XKB_KEY_a);
  // Caps Lock on. The press/release pair is awaited below before typing starts.
  input->KeyDown(20);
  input->KeyUp(20);
  // Wait for the lock to reach the window: discarding could race with its arrival.
  const std::vector<std::pair<bool, int>> lockOn{{true, caps}, {false, caps}};
  ASSERT_EQ(Keys(lockOn.size()), lockOn);
  // Typing "A" with the lock on: the lock is switched off, Shift+a is typed, then the lock is
  // switched back on. That gives the eight events expected below.
  input->KeyPress("A", 0);
  const std::vector<std::pair<bool, int>> expected{{true, caps},  {false, caps}, {true, shift}, {true, a},
                                                   {false, a},    {false, shift}, {true, caps}, {false, caps}};
  EXPECT_EQ(Keys(expected.size()), expected);
}

TEST_F(Injection, ModifierTrackingAndCharactersWithoutAKey) {
  const int shift = Code(XKB_KEY_Shift_L), ctrl = Code(XKB_KEY_Control_L), a = Code(XKB_KEY_a),
            b = Code(XKB_KEY_b);
  // Repeated downs and ups are filtered by the control's own held-key tracking. Shift therefore
  // produces exactly one press and one release.
  input->KeyDown(16);
  input->KeyDown(16);  // already held: not sent again
  input->KeyUp(16);
  input->KeyUp(16);    // not held: not sent
  input->KeyDown(17);
  // Releases Control (17), which is still held. This gives the ctrl release in the expected list.
  input->ReleaseAllKeys();
  // A lone surrogate is no character: AKey 65 is typed instead, AKey 16 gives nothing.
  input->KeyPressW(PxText(1, char16_t{0xD800}), 65);
  input->KeyPressW(PxText(1, char16_t{0xD800}), 16);
  // Only 'b' follows the two surrogate calls, showing that fallback key 16 produced no event.
  input->KeyDown(66);
  input->KeyUp(66);
  const std::vector<std::pair<bool, int>> expected{{true, shift}, {false, shift}, {true, ctrl}, {false, ctrl},
                                                   {true, a},     {false, a},     {true, b},    {false, b}};
  EXPECT_EQ(Keys(expected.size()), expected);
}

TEST_F(Injection, WindowsKeyCombinationsAndSpecialKeys) {
  const int super = Code(XKB_KEY_Super_L), e = Code(XKB_KEY_e), alt = Code(XKB_KEY_Alt_L), tab = Code(XKB_KEY_Tab),
            ctrl = Code(XKB_KEY_Control_L), c = Code(XKB_KEY_c), esc = Code(XKB_KEY_Escape);
  // The Windows-key combination holds Super around the key for 69 ('e').
  input->LWinKey(69);
  EXPECT_EQ(Keys(4), (std::vector<std::pair<bool, int>>{{true, super}, {true, e}, {false, e}, {false, super}}));
  // Named special keys expand into held-modifier sequences: "AT" is Alt+Tab, "COPY" is Ctrl+C.
  input->SpecialKey("AT");
  EXPECT_EQ(Keys(4), (std::vector<std::pair<bool, int>>{{true, alt}, {true, tab}, {false, tab}, {false, alt}}));
  input->SpecialKey("COPY");
  EXPECT_EQ(Keys(4), (std::vector<std::pair<bool, int>>{{true, ctrl}, {true, c}, {false, c}, {false, ctrl}}));
  // An unknown name must inject nothing. Any event from it would be read first by the Keys call
  // below and break the expected sequence.
  input->SpecialKey("NOSUCHKEY");

  std::vector<std::string> log;
  // Which CtrlAltDel path was taken is only visible in the last log line, so the check branches on
  // it.
  input->OnLog = [&log](const std::string& line) { log.push_back(line); };
  input->SpecialKey("CAD");
  ASSERT_FALSE(log.empty());
  // rfind at position 0 is a prefix test. On this path the keys Ctrl+Alt+Esc must arrive nested.
  if (log.back().rfind("Emulating CtrlAltDel as \"", 0) == 0) {
    EXPECT_EQ(Keys(6), (std::vector<std::pair<bool, int>>{
                           {true, ctrl}, {true, alt}, {true, esc}, {false, esc}, {false, alt}, {false, ctrl}}));
  } else {
    // Another copy of this test program runs beside us: the request file is the way.
    EXPECT_EQ(log.back(), "Sending CtrlAltDel request to Host Service ...");
  }
}

}  // namespace
}  // namespace px::test

namespace px::test {
namespace {

// Hiding and showing the wallpaper on a private display, checked through the root window's pixels.
TEST(Wallpaper, HidingTwiceChangesNothingTheSecondTime) {
  XvfbServer server(64, 64);
  TestXClient client(server.DisplayName());
  auto session = platform::DesktopSession::Create(server.DisplayName());
  // A wallpaper as background setters leave it: a root pixmap published in _XROOTPMAP_ID.
  xcb_connection_t* c = client.conn();
  // A 16×16 depth-24 pixmap filled with one colour becomes the root background and is published as
  // its pixmap.
  const xcb_pixmap_t pm = xcb_generate_id(c);
  xcb_create_pixmap(c, 24, pm, client.root(), 16, 16);
  client.FillRect(0, 0, 16, 16, 0x336699, pm);
  xcb_change_window_attributes(c, client.root(), XCB_CW_BACK_PIXMAP, &pm);
  const char name[] = "_XROOTPMAP_ID";
  auto* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, sizeof name - 1, name), nullptr);
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, client.root(), atom->atom, XCB_ATOM_PIXMAP, 32, 1, &pm);
  std::free(atom);
  // A zero width and height clear the whole root, so it repaints with the new background before
  // the read.
  xcb_clear_area(c, 0, client.root(), 0, 0, 0, 0);
  client.Sync();
  // An 8×8 read gives 64 pixels, all in the fill colour.
  const std::vector<std::uint32_t> before = client.ReadRoot(0, 0, 8, 8);
  ASSERT_EQ(before, std::vector<std::uint32_t>(64, 0x336699));
  auto wallpaper = platform::Wallpaper::Create(session);
  // The result tells whether anything changed: true the first time, false when the wallpaper is
  // already hidden.
  EXPECT_TRUE(HideWallpaper(*wallpaper));
  EXPECT_EQ(client.ReadRoot(0, 0, 8, 8), std::vector<std::uint32_t>(64, 0)) << "plain black background";
  EXPECT_FALSE(HideWallpaper(*wallpaper)) << "already hidden";
  // Shown through another object, as the host does for users without a capture.
  EXPECT_TRUE(ShowWallpaper(*platform::Wallpaper::Create(session)));
  EXPECT_EQ(client.ReadRoot(0, 0, 8, 8), before);
  EXPECT_TRUE(HideWallpaper(*wallpaper)) << "a show allows the next hide";
  // Restores the background at the end. Its result is not checked.
  ShowWallpaper(*wallpaper);
}

}  // namespace
}  // namespace px::test
