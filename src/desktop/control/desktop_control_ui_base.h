// TPxAbsPDesktopControlUI: the base of the UI links through which one host's desktop is
// shown (a viewer window, a picture saver). A link registers with a TPxPDesktopControl under
// its host's user name and receives that host's notifications; its send operations forward
// to the module with the link's UserName (and MapKeys). Linking, detaching and lifetime:
// gateway/ui_link.h.
#pragma once

#include <string>

#include "desktop/control/desktop_control.h"
#include "gateway/ui_link.h"

namespace px {

class TPxAbsPDesktopControlUI : public TPxUILink<TPxPDesktopControl, TPxAbsPDesktopControlUI> {
 public:
  TPxAbsPDesktopControlUI() : TPxUILink("PxPDesktopControl") {}

  bool MapKeys() const { return FMapKeys; }
  void setMapKeys(bool v) { FMapKeys = v; }

  // --- notifications from the module (may arrive on the gateway client's threads), and
  // HandleLogOut (TPxUILink)
  virtual void HandleError(TPxHttpConnection* Sender) = 0;
  virtual void HandleOpen(TPxHttpConnection* Sender) = 0;
  virtual void HandleClose(TPxHttpConnection* Sender) = 0;
  virtual void HandleScreenData(TPxHttpConnection* Sender, const std::string& ScreenData,
                                const std::string& CursorData) = 0;
  virtual void HandleNotify(int Msg, TPxHttpConnection* Sender) = 0;
  // On the main thread, after HandleScreenData asked for it (TPxPDesktopControl::PostScreenShow):
  // show what was decoded. Nothing by default.
  virtual void HandleScreenShow() {}

  // --- forwarded to the module; nothing without UserName and Module
  virtual void Open(TPxHttpConnection* Sender = nullptr);
  virtual void Close(TPxHttpConnection* Sender = nullptr);
  virtual void SendMouseDown(int X, int Y, TPxShiftState Shift, platform::TPxMouseButton Button,
                             TPxHttpConnection* Sender = nullptr);
  virtual void SendMouseUp(int X, int Y, TPxShiftState Shift, platform::TPxMouseButton Button,
                           TPxHttpConnection* Sender = nullptr);
  virtual void SendMouseMove(int X, int Y, TPxShiftState Shift, TPxHttpConnection* Sender = nullptr);
  virtual void SendMouseWheel(int Wheel, TPxShiftState Shift, TPxHttpConnection* Sender = nullptr);
  virtual void SendKeyDown(int Key, TPxShiftState Shift, TPxHttpConnection* Sender = nullptr);
  virtual void SendKeyUp(int Key, TPxShiftState Shift, TPxHttpConnection* Sender = nullptr);
  virtual void ControlStart(TPxHttpConnection* Sender = nullptr);
  virtual void ControlStop(TPxHttpConnection* Sender = nullptr);

 private:
  bool FMapKeys = false;
};

}  // namespace px
