#include "filetransfer/file_transfer_ui_base.h"

namespace px {

TPxAbsPFileTransferUI::~TPxAbsPFileTransferUI() {
  try {
    setModule(nullptr);
  } catch (...) {
  }
}

void TPxAbsPFileTransferUI::setModule(TPxPFileTransfer* module) {
  TPxPFileTransfer* old = FModule.load();
  if (module && module == old)
    return;
  if (module && FUserName.empty())
    throw EPxInfo("Set \"UserName\" before linking to PxPFileTransfer");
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

void TPxAbsPFileTransferUI::setUserName(const PxText& name) {
  if (name == FUserName) return;
  TPxPFileTransfer* m = FModule.load();
  if (!m) {
    FUserName = name;
    return;
  }
  std::lock_guard lock(m->CSUI);
  if (FState->Cleared()) {
    FUserName = name;
    return;
  }
  if (name.empty()) throw EPxInfo("Can not clear \"UserName\" while linked to PxPFileTransfer");
  m->UnregisterUI(this);
  FUserName = name;
  m->RegisterUI(this);
}

bool TPxAbsPFileTransferUI::CloseAndClear(TPxHttpConnection*) {
  TPxPFileTransfer* m = FModule.load();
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

void TPxAbsPFileTransferUI::Open(TPxHttpConnection* S) {
  if (auto* m = Linked()) m->Open(FUserName, S);
}
void TPxAbsPFileTransferUI::Close(TPxHttpConnection* S) {
  if (auto* m = Linked()) m->Close(FUserName, S);
}
void TPxAbsPFileTransferUI::Send(const PxText& F, const PxText& T, TPxHttpConnection* S) {
  if (auto* m = Linked()) m->Send(FUserName, F, T, S);
}
void TPxAbsPFileTransferUI::Fetch(const PxText& F, const PxText& T, TPxHttpConnection* S) {
  if (auto* m = Linked()) m->Fetch(FUserName, F, T, S);
}
void TPxAbsPFileTransferUI::Cancel_Send(const PxText& F, const PxText& T, TPxHttpConnection* S) {
  if (auto* m = Linked()) m->Cancel_Send(FUserName, F, T, S);
}
void TPxAbsPFileTransferUI::Cancel_Fetch(const PxText& F, const PxText& T, TPxHttpConnection* S) {
  if (auto* m = Linked()) m->Cancel_Fetch(FUserName, F, T, S);
}
void TPxAbsPFileTransferUI::Call(std::unique_ptr<TPxFunctionInfo> D, TPxHttpConnection* S) {
  if (auto* m = Linked()) m->Call(FUserName, std::move(D), S);
}
void TPxAbsPFileTransferUI::GetFileList(const PxText& F, const PxText& Mask, TPxHttpConnection* S) {
  if (auto* m = Linked()) m->GetFileList(FUserName, F, Mask, S);
}
void TPxAbsPFileTransferUI::Cmd_NewFolder(const PxText& F, TPxHttpConnection* S) {
  if (auto* m = Linked()) m->Cmd_NewFolder(FUserName, F, S);
}
void TPxAbsPFileTransferUI::Cmd_FileRename(const PxText& F, const PxText& N, TPxHttpConnection* S) {
  if (auto* m = Linked()) m->Cmd_FileRename(FUserName, F, N, S);
}
void TPxAbsPFileTransferUI::Cmd_FileDelete(const PxText& F, TPxHttpConnection* S) {
  if (auto* m = Linked()) m->Cmd_FileDelete(FUserName, F, S);
}
void TPxAbsPFileTransferUI::Cmd_FileMove(const PxText& F, const PxText& N, TPxHttpConnection* S) {
  if (auto* m = Linked()) m->Cmd_FileMove(FUserName, F, N, S);
}
void TPxAbsPFileTransferUI::Cmd_Execute(const PxText& F, const PxText& P, TPxHttpConnection* S) {
  if (auto* m = Linked()) m->Cmd_Execute(FUserName, F, P, S);
}

}  // namespace px
