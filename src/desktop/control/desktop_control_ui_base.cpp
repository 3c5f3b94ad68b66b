#include "desktop/control/desktop_control_ui_base.h"

namespace px {

TPxAbsPDesktopControlUI::~TPxAbsPDesktopControlUI() {
  TPxPDesktopControl* m = FModule.load();
  if (!m) return;
  std::lock_guard lock(m->CSUI);
  if (!FCleared) m->UnregisterUI(this);
}

void TPxAbsPDesktopControlUI::setModule(TPxPDesktopControl* module) {
  TPxPDesktopControl* old = FModule.load();
  if (module == old) return;
  if (module && FUserName.empty()) throw EPxInfo("Set \"UserName\" before linking to PxPDesktopControl");
  if (old) {
    std::lock_guard lock(old->CSUI);
    if (!FCleared) old->UnregisterUI(this);
    FCleared = false;
    FModule = nullptr;
  }
  if (module) {
    std::lock_guard lock(module->CSUI);
    FModule = module;
    module->RegisterUI(this);
  }
}

void TPxAbsPDesktopControlUI::setUserName(const PxText& name) {
  if (name == FUserName) return;
  TPxPDesktopControl* m = FModule.load();
  if (!m) {
    FUserName = name;
    return;
  }
  std::lock_guard lock(m->CSUI);
  if (FCleared) {
    FUserName = name;
    return;
  }
  if (name.empty()) throw EPxInfo("Can not clear \"UserName\" while linked to PxPDesktopControl");
  m->UnregisterUI(this);
  FUserName = name;
  m->RegisterUI(this);
}

void TPxAbsPDesktopControlUI::Open(TPxHttpConnection* Sender) {
  if (TPxPDesktopControl* m = FModule.load(); m && !FUserName.empty()) m->Open(FUserName, Sender);
}

void TPxAbsPDesktopControlUI::Close(TPxHttpConnection* Sender) {
  if (TPxPDesktopControl* m = FModule.load(); m && !FUserName.empty()) m->Close(FUserName, Sender);
}

bool TPxAbsPDesktopControlUI::CloseAndClear(TPxHttpConnection*) {
  TPxPDesktopControl* m = FModule.load();
  if (!m || FUserName.empty()) return true;
  {
    std::lock_guard lock(m->CSUI);
    // Detached already: free to go once the notifications still running have ended (the
    // module then sends HandleLogOut).
    if (FCleared) return FLocked.load() == 0;
    m->UnregisterUI(this);
  }
  m->Close(FUserName, nullptr);
  std::lock_guard lock(m->CSUI);
  if (FLocked.load() == 0) {
    FModule = nullptr;
    return true;
  }
  FCleared = true;
  return false;
}

void TPxAbsPDesktopControlUI::SendMouseDown(int X, int Y, TPxShiftState Shift, platform::TPxMouseButton Button,
                                            TPxHttpConnection* Sender) {
  if (TPxPDesktopControl* m = FModule.load(); m && !FUserName.empty())
    m->SendMouseDown(FUserName, X, Y, Shift, Button, Sender);
}

void TPxAbsPDesktopControlUI::SendMouseUp(int X, int Y, TPxShiftState Shift, platform::TPxMouseButton Button,
                                          TPxHttpConnection* Sender) {
  if (TPxPDesktopControl* m = FModule.load(); m && !FUserName.empty())
    m->SendMouseUp(FUserName, X, Y, Shift, Button, Sender);
}

void TPxAbsPDesktopControlUI::SendMouseMove(int X, int Y, TPxShiftState Shift, TPxHttpConnection* Sender) {
  if (TPxPDesktopControl* m = FModule.load(); m && !FUserName.empty()) m->SendMouseMove(FUserName, X, Y, Shift, Sender);
}

void TPxAbsPDesktopControlUI::SendMouseWheel(int Wheel, TPxShiftState Shift, TPxHttpConnection* Sender) {
  if (TPxPDesktopControl* m = FModule.load(); m && !FUserName.empty()) m->SendMouseWheel(FUserName, Wheel, Shift, Sender);
}

void TPxAbsPDesktopControlUI::SendKeyDown(int Key, TPxShiftState Shift, TPxHttpConnection* Sender) {
  if (TPxPDesktopControl* m = FModule.load(); m && !FUserName.empty())
    m->SendKeyDown(FUserName, FMapKeys, Key, Shift, Sender);
}

void TPxAbsPDesktopControlUI::SendKeyUp(int Key, TPxShiftState Shift, TPxHttpConnection* Sender) {
  if (TPxPDesktopControl* m = FModule.load(); m && !FUserName.empty())
    m->SendKeyUp(FUserName, FMapKeys, Key, Shift, Sender);
}

void TPxAbsPDesktopControlUI::ControlStart(TPxHttpConnection* Sender) {
  if (TPxPDesktopControl* m = FModule.load(); m && !FUserName.empty()) m->ControlStart(FUserName, Sender);
}

void TPxAbsPDesktopControlUI::ControlStop(TPxHttpConnection* Sender) {
  if (TPxPDesktopControl* m = FModule.load(); m && !FUserName.empty()) m->ControlStop(FUserName, Sender);
}

}  // namespace px
