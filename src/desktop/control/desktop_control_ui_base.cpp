#include "desktop/control/desktop_control_ui_base.h"

namespace px {

TPxAbsPDesktopControlUI::~TPxAbsPDesktopControlUI() {
  try {
    setModule(nullptr);
  } catch (...) {
  }
}

void TPxAbsPDesktopControlUI::setModule(TPxPDesktopControl* module) {
  TPxPDesktopControl* old = FModule.load();
  if (module && module == old)
    return;
  if (module && FUserName.empty())
    throw EPxInfo("Set \"UserName\" before linking to PxPDesktopControl");
  if (old) {
    std::lock_guard lock(old->CSUI);
    old->UnregisterUI(this);
  }
  // Still linked meanwhile, so the running notifications reach the main thread as usual.
  FState->WaitForOthers();
  FModule = nullptr;
  if (module) {
    std::lock_guard lock(module->CSUI);
    FState->Relinked();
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
  if (FState->Cleared()) {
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
    // Detached already: the log-out notification tells when the link is free to go.
    if (FState->Cleared())
      return false;
    m->UnregisterUI(this);
  }
  m->Close(FUserName, nullptr);
  std::lock_guard lock(m->CSUI);
  if (!FState->FreeOrClear())
    return false;
  FModule = nullptr;
  return true;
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
