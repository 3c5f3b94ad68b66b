// TPxAbsPFileTransferUI: the base of the per-user links of the file transfer module (a file
// window, a command-line client). A link registers with a TPxPFileTransfer under its remote
// user's name and receives that user's notifications; its operations forward to the module
// with the link's UserName.
//
// Lifetime: CloseAndClear detaches a link that may still be inside a notification; the module
// then calls HandleLogOut(nullptr) once the last running notification returns. setModule(nullptr)
// and the destructor wait for the notifications running in the link, except those the caller is
// inside, so the owner may free the link after either (see gateway/pmodule_link.h).
#pragma once

#include <atomic>
#include <memory>

#include "filetransfer/file_transfer.h"
#include "gateway/pmodule_link.h"

namespace px {

class TPxAbsPFileTransferUI : public TPxGateComponent {
 public:
  TPxAbsPFileTransferUI() = default;
  ~TPxAbsPFileTransferUI() override;
  TPxAbsPFileTransferUI(const TPxAbsPFileTransferUI&) = delete;
  TPxAbsPFileTransferUI& operator=(const TPxAbsPFileTransferUI&) = delete;

  TPxPFileTransfer* Module() const { return FModule.load(); }
  // Throws EPxInfo "Set "UserName" before linking to PxPFileTransfer" without a UserName.
  // nullptr returns once no notification runs in the link but the caller's own.
  void setModule(TPxPFileTransfer* module);
  const PxText& UserName() const { return FUserName; }
  // Throws EPxInfo "Can not clear "UserName" while linked to PxPFileTransfer".
  void setUserName(const PxText& name);

  // ---- notifications from the module (on the gateway client's threads or the main thread)
  virtual void HandleLogOut(TPxHttpConnection* Sender) = 0;
  virtual void HandleError(TPxHttpConnection* Sender) = 0;
  virtual void HandleInit(TPxHttpConnection* Sender) = 0;
  virtual void HandleOpen(TPxHttpConnection* Sender) = 0;
  virtual void HandleClose(TPxHttpConnection* Sender) = 0;
  virtual void HandleSendStart(TPxHttpConnection* Sender,
                               const PxText& FileName,
                               std::int64_t size,
                               const PxText& path) = 0;
  virtual void HandleSend(TPxHttpConnection* Sender, const PxText& FileName, std::int64_t size, const PxText& path) = 0;
  virtual void HandleSendUpdate(TPxHttpConnection* Sender) = 0;
  virtual void HandleSendStop(TPxHttpConnection* Sender,
                              const PxText& FileName,
                              std::int64_t size,
                              const PxText& path) = 0;
  virtual void HandleSendCancel(TPxHttpConnection* Sender,
                                const PxText& FileName,
                                std::int64_t size,
                                const PxText& path) = 0;
  virtual void HandleRecvStart(TPxHttpConnection* Sender,
                               const PxText& FileName,
                               std::int64_t size,
                               const PxText& path) = 0;
  virtual void HandleRecv(TPxHttpConnection* Sender, const PxText& FileName, std::int64_t size, const PxText& path) = 0;
  virtual void HandleRecvStop(TPxHttpConnection* Sender,
                              const PxText& FileName,
                              std::int64_t size,
                              const PxText& path) = 0;
  virtual void HandleRecvCancel(TPxHttpConnection* Sender,
                                const PxText& FileName,
                                std::int64_t size,
                                const PxText& path) = 0;
  // Data belongs to the message: valid only during the call (may be null).
  virtual void HandleCallReceived(TPxHttpConnection* Sender, TPxFunctionInfo* Data) = 0;
  virtual void HandleFileList(TPxHttpConnection* Sender, const PxText& FolderName, TPxDataSet* Data) = 0;

  // ---- forwarded to the module; nothing without UserName and Module
  virtual void Open(TPxHttpConnection* Sender = nullptr);
  virtual void Close(TPxHttpConnection* Sender = nullptr);
  // True when the link is free to go now; false when notifications still run (the module
  // calls HandleLogOut(nullptr) when the last one ends).
  virtual bool CloseAndClear(TPxHttpConnection* Sender = nullptr);
  virtual void Send(const PxText& FileName, const PxText& tofolder, TPxHttpConnection* Sender = nullptr);
  virtual void Fetch(const PxText& FileName, const PxText& tofolder, TPxHttpConnection* Sender = nullptr);
  virtual void Cancel_Send(const PxText& FileName, const PxText& tofolder, TPxHttpConnection* Sender = nullptr);
  virtual void Cancel_Fetch(const PxText& FileName, const PxText& tofolder, TPxHttpConnection* Sender = nullptr);
  virtual void Call(std::unique_ptr<TPxFunctionInfo> Data, TPxHttpConnection* Sender = nullptr);
  virtual void GetFileList(const PxText& FolderName, const PxText& FileMask, TPxHttpConnection* Sender = nullptr);
  virtual void Cmd_NewFolder(const PxText& FolderName, TPxHttpConnection* Sender = nullptr);
  virtual void Cmd_FileRename(const PxText& FileName, const PxText& NewName, TPxHttpConnection* Sender = nullptr);
  virtual void Cmd_FileDelete(const PxText& FileName, TPxHttpConnection* Sender = nullptr);
  virtual void Cmd_FileMove(const PxText& FileName, const PxText& NewName, TPxHttpConnection* Sender = nullptr);
  virtual void Cmd_Execute(const PxText& FileName, const PxText& Params, TPxHttpConnection* Sender = nullptr);

  // Notifications running now.
  int Locked() const { return FState->Running(); }

 private:
  friend class TPxPFileTransfer;
  TPxPFileTransfer* Linked() const {
    TPxPFileTransfer* m = FModule.load();
    return m && !FUserName.empty() ? m : nullptr;
  }
  std::atomic<TPxPFileTransfer*> FModule{nullptr};
  PxText FUserName;
  // Outlives the link while a notification holds it.
  std::shared_ptr<TPxUILinkState> FState = std::make_shared<TPxUILinkState>();
};

}  // namespace px
