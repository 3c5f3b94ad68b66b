// Local Qt keys to the virtual-key numbers sent to the host.
#include "desktop/viewer_qt/key_codes.h"

#include <gtest/gtest.h>

#include <QGuiApplication>

namespace px {
namespace {

// Key events name the application's keyboard device, which lives as long as the application.
class KeyCodes : public ::testing::Test {
 protected:
  // Starts one offscreen QGuiApplication for the whole suite.
  static void SetUpTestSuite() {
    // The platform is chosen from the environment when the application is constructed, so this
    // must come first.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // argc and argv are static because QGuiApplication keeps referring to them for as long as it
    // exists.
    static int argc = 1;
    static char name[] = "viewer_window_tests";
    static char* argv[] = {name, nullptr};
    app = new QGuiApplication(argc, argv);
  }
  // Deleting the application after the last test ends the keyboard device the key events referred
  // to.
  static void TearDownTestSuite() {
    delete app;
    app = nullptr;
  }
  static QGuiApplication* app;
};
// Out-of-class definition of the static member, needed for the pointer to be linked.
QGuiApplication* KeyCodes::app = nullptr;

TEST_F(KeyCodes, QtKeysBecomeVirtualKeys) {
  struct Case {
    int key;
    Qt::KeyboardModifiers modifiers;
    int vk;
  };
  // Shifted symbols map to their unshifted key, and KeypadModifier changes the result for the same
  // Qt key (Key_7 gives '7' without it and 0x67 with it). Key_Meta maps like Key_Super_L, Backtab
  // maps like Tab, and Key_unknown yields 0.
  const Case cases[] = {
      {Qt::Key_A, Qt::NoModifier, 'A'},
      {Qt::Key_Z, Qt::ShiftModifier, 'Z'},
      {Qt::Key_7, Qt::NoModifier, '7'},
      {Qt::Key_Exclam, Qt::ShiftModifier, '1'},  // Shift+1 is still the 1 key
      {Qt::Key_Comma, Qt::NoModifier, 0xBC},
      {Qt::Key_Question, Qt::ShiftModifier, 0xBF},
      {Qt::Key_7, Qt::KeypadModifier, 0x67},
      {Qt::Key_Enter, Qt::KeypadModifier, 0x0D},
      {Qt::Key_F5, Qt::NoModifier, 0x74},
      {Qt::Key_Left, Qt::NoModifier, 0x25},
      {Qt::Key_Tab, Qt::NoModifier, 0x09},
      {Qt::Key_Backtab, Qt::ShiftModifier, 0x09},
      {Qt::Key_Super_L, Qt::NoModifier, kVkLWin},
      {Qt::Key_Meta, Qt::NoModifier, kVkLWin},
      {Qt::Key_Super_R, Qt::NoModifier, kVkRWin},
      {Qt::Key_Shift, Qt::NoModifier, 0x10},
      {Qt::Key_Alt, Qt::NoModifier, 0x12},
      {Qt::Key_unknown, Qt::NoModifier, 0},
  };
  for (const Case& c : cases) {
    // Each case is a press event built only from a Qt key and modifiers. On failure, the key is
    // printed in hex to identify the case.
    const QKeyEvent e(QEvent::KeyPress, c.key, c.modifiers);
    EXPECT_EQ(VirtualKeyOf(e), c.vk) << "Qt key 0x" << std::hex << c.key;
  }
}

}  // namespace
}  // namespace px
