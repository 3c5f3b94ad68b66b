#include "chat/chat_ui_base.h"

namespace px {

TPxAbsPChatUI::~TPxAbsPChatUI() {
  try {
    setModule(nullptr);
  } catch (...) {
  }
}

void TPxAbsPChatUI::setModule(TPxPChat* module) {
  TPxPChat* old = FModule.load();
  if (module && module == old)
    return;
  if (module && FUserName.empty())
    throw EPxInfo("Set \"UserName\" before linking to PxPChat");
  if (old) {
    std::lock_guard lock(old->CSUI);
    old->UnregisterUI(this);
  }
  // Still linked meanwhile, so the running notifications reach the main thread
  // as usual.
  FState->WaitForOthers();
  FModule = nullptr;
  if (module) {
    std::lock_guard lock(module->CSUI);
    FState->Relinked();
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
  if (FState->Cleared()) {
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
    // Detached already: the log-out notification tells when the link is free
    // to go.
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

}  // namespace px
