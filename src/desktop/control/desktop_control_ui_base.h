// TPxAbsPDesktopControlUI: the base of the UI links through which one host's desktop is
// shown (a viewer window, a picture saver). A link registers with a TPxPDesktopControl under
// its host's user name and receives that host's notifications; its send operations forward
// to the module with the link's UserName (and MapKeys).
//
// Lifetime: CloseAndClear detaches a link that may still be inside a notification; the
// module then calls HandleLogOut(nullptr) once the last running notification returns.
// setModule(nullptr) and the destructor wait for the notifications running in the link, except
// those the caller is inside, so the owner may free the link after either
// (gateway/pmodule_link.h).
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "desktop/control/desktop_control.h"
#include "gateway/pmodule_link.h"

namespace px {

class TPxAbsPDesktopControlUI : public TPxGateComponent {
 public:
  TPxAbsPDesktopControlUI() = default;
  ~TPxAbsPDesktopControlUI() override;
  TPxAbsPDesktopControlUI(const TPxAbsPDesktopControlUI&) = delete;
  TPxAbsPDesktopControlUI& operator=(const TPxAbsPDesktopControlUI&) = delete;

  TPxPDesktopControl* Module() const { return FModule.load(); }
  // Throws EPxInfo "Set "UserName" before linking to PxPDesktopControl" without a UserName.
  // nullptr returns once no notification runs in the link but the caller's own.
  void setModule(TPxPDesktopControl* module);
  const PxText& UserName() const { return FUserName; }
  // Throws EPxInfo "Can not clear "UserName" while linked to PxPDesktopControl".
  void setUserName(const PxText& name);
  bool MapKeys() const { return FMapKeys; }
  void setMapKeys(bool v) { FMapKeys = v; }

  // --- notifications from the module (may arrive on the gateway client's threads)
  virtual void HandleLogOut(TPxHttpConnection* Sender) = 0;
  virtual void HandleError(TPxHttpConnection* Sender) = 0;
  virtual void HandleOpen(TPxHttpConnection* Sender) = 0;
  virtual void HandleClose(TPxHttpConnection* Sender) = 0;
  virtual void HandleScreenData(TPxHttpConnection* Sender, const std::string& ScreenData,
                                const std::string& CursorData) = 0;
  virtual void HandleNotify(int Msg, TPxHttpConnection* Sender) = 0;

  // --- forwarded to the module; nothing without UserName and Module
  virtual void Open(TPxHttpConnection* Sender = nullptr);
  virtual void Close(TPxHttpConnection* Sender = nullptr);
  // True when the link is free to go now; false when notifications still run (the module
  // calls HandleLogOut(nullptr) when the last one ends).
  virtual bool CloseAndClear(TPxHttpConnection* Sender = nullptr);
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

  // Notifications running now (for tests and owners that wait).
  int Locked() const { return FState->Running(); }

 private:
  friend class TPxPDesktopControl;
  // Written under the module's CSUI (also by the gateway threads when a detached link's last
  // notification ends), read by the forwarding operations without it.
  std::atomic<TPxPDesktopControl*> FModule{nullptr};
  PxText FUserName;
  bool FMapKeys = false;
  // Outlives the link while a notification holds it.
  std::shared_ptr<TPxUILinkState> FState = std::make_shared<TPxUILinkState>();
};

}  // namespace px
