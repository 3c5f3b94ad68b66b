#include "chat/chat_ui_base.h"

namespace px {

TPxAbsPChatUI::~TPxAbsPChatUI() {
  TPxPChat* m = FModule.load();
  if (!m) return;
  std::lock_guard lock(m->CSUI);
  if (!FCleared) m->UnregisterUI(this);
}

void TPxAbsPChatUI::setModule(TPxPChat* module) {
  TPxPChat* old = FModule.load();
  if (module == old) return;
  if (module && FUserName.empty()) throw EPxInfo("Set \"UserName\" before linking to PxPChat");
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

void TPxAbsPChatUI::setUserName(const PxText& name) {
  if (name == FUserName) return;
  TPxPChat* m = FModule.load();
  if (!m) {
    FUserName = name;
    return;
  }
  std::lock_guard lock(m->CSUI);
  if (FCleared) {
    FUserName = name;
    return;
  }
  if (name.empty()) throw EPxInfo("Can not clear \"UserName\" while linked to PxPChat");
  m->UnregisterUI(this);
  FUserName = name;
  m->RegisterUI(this);
}

void TPxAbsPChatUI::Open(TPxHttpConnection* Sender) {
  if (TPxPChat* m = FModule.load(); m && !FUserName.empty()) m->Open(FUserName, Sender);
}

void TPxAbsPChatUI::Close(TPxHttpConnection* Sender) {
  if (TPxPChat* m = FModule.load(); m && !FUserName.empty()) m->Close(FUserName, Sender);
}

void TPxAbsPChatUI::Send(const PxText& msg, TPxHttpConnection* Sender) {
  if (TPxPChat* m = FModule.load(); m && !FUserName.empty()) m->Send(FUserName, msg, Sender);
}

bool TPxAbsPChatUI::CloseAndClear(TPxHttpConnection*) {
  TPxPChat* m = FModule.load();
  if (!m || FUserName.empty()) return true;
  {
    std::lock_guard lock(m->CSUI);
    // Detached already: free to go once the notifications still running have
    // ended (the module then sends HandleLogOut).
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

}  // namespace px
