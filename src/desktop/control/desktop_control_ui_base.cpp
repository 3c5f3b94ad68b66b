/*
 * Each user action on a UI link becomes one call on the linked TPxPDesktopControl, with the link's
 * UserName in front so the module knows which host the call is for. Each method first asks
 * Linked() for the module and does nothing when it returns null. Sender is passed through
 * unchanged.
 */
#include "desktop/control/desktop_control_ui_base.h"

namespace px {

void TPxAbsPDesktopControlUI::Open(TPxHttpConnection* Sender) {
  if (TPxPDesktopControl* m = Linked())
    m->Open(UserName(), Sender);
}

void TPxAbsPDesktopControlUI::Close(TPxHttpConnection* Sender) {
  if (TPxPDesktopControl* m = Linked())
    m->Close(UserName(), Sender);
}

void TPxAbsPDesktopControlUI::SendMouseDown(int X, int Y, TPxShiftState Shift, platform::TPxMouseButton Button,
                                            TPxHttpConnection* Sender) {
  if (TPxPDesktopControl* m = Linked())
    m->SendMouseDown(UserName(), X, Y, Shift, Button, Sender);
}

void TPxAbsPDesktopControlUI::SendMouseUp(int X, int Y, TPxShiftState Shift, platform::TPxMouseButton Button,
                                          TPxHttpConnection* Sender) {
  if (TPxPDesktopControl* m = Linked())
    m->SendMouseUp(UserName(), X, Y, Shift, Button, Sender);
}

void TPxAbsPDesktopControlUI::SendMouseMove(int X, int Y, TPxShiftState Shift, TPxHttpConnection* Sender) {
  if (TPxPDesktopControl* m = Linked())
    m->SendMouseMove(UserName(), X, Y, Shift, Sender);
}

void TPxAbsPDesktopControlUI::SendMouseWheel(int Wheel, TPxShiftState Shift, TPxHttpConnection* Sender) {
  if (TPxPDesktopControl* m = Linked())
    m->SendMouseWheel(UserName(), Wheel, Shift, Sender);
}

void TPxAbsPDesktopControlUI::SendKeyDown(int Key, TPxShiftState Shift, TPxHttpConnection* Sender) {
  // Only the key calls carry FMapKeys, so a change made through setMapKeys takes effect on the
  // next key event without reopening; the mouse and control calls do not use it.
  if (TPxPDesktopControl* m = Linked())
    m->SendKeyDown(UserName(), FMapKeys, Key, Shift, Sender);
}

void TPxAbsPDesktopControlUI::SendKeyUp(int Key, TPxShiftState Shift, TPxHttpConnection* Sender) {
  if (TPxPDesktopControl* m = Linked())
    m->SendKeyUp(UserName(), FMapKeys, Key, Shift, Sender);
}

void TPxAbsPDesktopControlUI::ControlStart(TPxHttpConnection* Sender) {
  if (TPxPDesktopControl* m = Linked())
    m->ControlStart(UserName(), Sender);
}

void TPxAbsPDesktopControlUI::ControlStop(TPxHttpConnection* Sender) {
  if (TPxPDesktopControl* m = Linked())
    m->ControlStop(UserName(), Sender);
}

}  // namespace px
