/*
 * Forwards each operation of a link to the module it is registered with, putting the link's
 * UserName in front of the arguments and passing the connection through unchanged. Each method
 * asks Linked() on every call and does nothing when it gives null, so an operation on an unlinked
 * object is dropped without an error or result reaching the caller.
 */
#include "filetransfer/file_transfer_ui_base.h"

namespace px {

// Linked() is read once into m, so the null check and the call use the same module pointer.
void TPxAbsPFileTransferUI::Open(TPxHttpConnection* S) {
  if (auto* m = Linked())
    m->Open(UserName(), S);
}
void TPxAbsPFileTransferUI::Close(TPxHttpConnection* S) {
  if (auto* m = Linked())
    m->Close(UserName(), S);
}
void TPxAbsPFileTransferUI::Send(const PxText& F, const PxText& T, TPxHttpConnection* S) {
  if (auto* m = Linked())
    m->Send(UserName(), F, T, S);
}
void TPxAbsPFileTransferUI::Fetch(const PxText& F, const PxText& T, TPxHttpConnection* S) {
  if (auto* m = Linked())
    m->Fetch(UserName(), F, T, S);
}
void TPxAbsPFileTransferUI::Cancel_Send(const PxText& F, const PxText& T, TPxHttpConnection* S) {
  if (auto* m = Linked())
    m->Cancel_Send(UserName(), F, T, S);
}
void TPxAbsPFileTransferUI::Cancel_Fetch(const PxText& F, const PxText& T, TPxHttpConnection* S) {
  if (auto* m = Linked())
    m->Cancel_Fetch(UserName(), F, T, S);
}
// Ownership of D moves into the module; when there is no module, D is destroyed as this function
// returns.
void TPxAbsPFileTransferUI::Call(std::unique_ptr<TPxFunctionInfo> D, TPxHttpConnection* S) {
  if (auto* m = Linked())
    m->Call(UserName(), std::move(D), S);
}
// Mask goes to the module as given; the listing comes back later through HandleFileList, not as a
// result here.
void TPxAbsPFileTransferUI::GetFileList(const PxText& F, const PxText& Mask, TPxHttpConnection* S) {
  if (auto* m = Linked())
    m->GetFileList(UserName(), F, Mask, S);
}
void TPxAbsPFileTransferUI::Cmd_NewFolder(const PxText& F, TPxHttpConnection* S) {
  if (auto* m = Linked())
    m->Cmd_NewFolder(UserName(), F, S);
}
void TPxAbsPFileTransferUI::Cmd_FileRename(const PxText& F, const PxText& N, TPxHttpConnection* S) {
  if (auto* m = Linked())
    m->Cmd_FileRename(UserName(), F, N, S);
}
void TPxAbsPFileTransferUI::Cmd_FileDelete(const PxText& F, TPxHttpConnection* S) {
  if (auto* m = Linked())
    m->Cmd_FileDelete(UserName(), F, S);
}
void TPxAbsPFileTransferUI::Cmd_FileMove(const PxText& F, const PxText& N, TPxHttpConnection* S) {
  if (auto* m = Linked())
    m->Cmd_FileMove(UserName(), F, N, S);
}
void TPxAbsPFileTransferUI::Cmd_Execute(const PxText& F, const PxText& P, TPxHttpConnection* S) {
  if (auto* m = Linked())
    m->Cmd_Execute(UserName(), F, P, S);
}

}  // namespace px
