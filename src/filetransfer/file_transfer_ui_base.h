// TPxAbsPFileTransferUI: the base of the per-user links of the file transfer module (a file
// window, a command-line client). A link registers with a TPxPFileTransfer under its remote
// user's name and receives that user's notifications; its operations forward to the module
// with the link's UserName. Linking, detaching and lifetime: gateway/ui_link.h.
#pragma once

#include <memory>

#include "filetransfer/file_transfer.h"
#include "gateway/ui_link.h"

namespace px {

class TPxAbsPFileTransferUI : public TPxUILink<TPxPFileTransfer, TPxAbsPFileTransferUI> {
 public:
  TPxAbsPFileTransferUI() : TPxUILink("PxPFileTransfer") {}

  // ---- notifications from the module (on the gateway client's threads or the main thread),
  // and HandleLogOut (TPxUILink)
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
};

}  // namespace px
