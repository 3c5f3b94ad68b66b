// TPxPFileTransferUI: the progress link of one remote user. It turns the module's
// notifications into counters for files being sent and received (bytes, transfer counts,
// speed, time left, time spent), adding up several transfers in flight, and raises events
// for the file windows and the command-line client. No drawing of its own.
//
// Threads: notifications come from the module (worker threads or the main thread); readers
// may see counters between two updates. There is no lock of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "filetransfer/file_transfer_ui_base.h"

namespace px {

class TPxPFileTransferUI;
using TPxFileTransferUIEvent = std::function<void(TPxPFileTransferUI* Sender)>;

class TPxPFileTransferUI : public TPxAbsPFileTransferUI {
 public:
  // The tick count in milliseconds (a steady clock; tests set their own).
  std::function<std::int64_t()> TickCount;

  TPxPFileTransferUI();
  // Unlinks, and lets running notifications end, while the counters are still whole.
  ~TPxPFileTransferUI() override;

  bool Active() const { return FUserCnt > 0; }
  void setActive(bool v);

  // ---- send side
  const PxText& Send_FileName() const { return FSendFileName; }
  const PxText& Send_FromFolder() const { return FSendFromFolder; }
  std::int64_t Send_StartTime() const { return FSendStart; }
  bool Send_FirstTime() const { return FSendFirst; }
  std::int64_t Send_BytesComplete() const { return FSendCompleted; }
  std::int64_t Send_BytesPrepared() const { return FSendPrepared; }
  std::int64_t Send_BytesTotal() const { return FSendSize; }
  std::int64_t Send_FileOut() const { return FSendNow; }
  std::int64_t Send_FileSize() const { return FSendMax; }
  int Send_FileCount() const { return FSendFilesCnt; }
  std::int64_t Send_KBit() const;
  PxText Send_ETA() const;
  PxText Send_TotalTime() const;

  // ---- receive side
  const PxText& Recv_FileName() const { return FRecvFileName; }
  const PxText& Recv_ToFolder() const { return FRecvToFolder; }
  std::int64_t Recv_StartTime() const { return FRecvStart; }
  bool Recv_FirstTime() const { return FRecvFirst; }
  std::int64_t Recv_BytesComplete() const { return FRecvCompleted; }
  std::int64_t Recv_BytesTotal() const { return FRecvSize; }
  std::int64_t Recv_FileIn() const { return FRecvNow; }
  std::int64_t Recv_FileSize() const { return FRecvMax; }
  int Recv_FileCount() const { return FRecvFilesCnt; }
  std::int64_t Recv_KBit() const;
  PxText Recv_ETA() const;
  PxText Recv_TotalTime() const;

  // Valid only while OnCallReceived / OnFileList run.
  TPxFunctionInfo* Params() const { return FData; }
  const PxText& FolderName() const { return FFolderName; }
  TPxDataSet* FolderData() const { return FFolderData; }

  TPxFileTransferUIEvent OnInit, OnOpen, OnClose, OnError, OnLogOut;
  TPxFileTransferUIEvent OnSendStart, OnSend, OnSendUpdate, OnSendStop, OnSendCancel;
  TPxFileTransferUIEvent OnRecvStart, OnRecv, OnRecvStop, OnRecvCancel;
  TPxFileTransferUIEvent OnCallReceived, OnFileList;

  // "hh:mm:ss" of s seconds (hours of 100 and more in full).
  static PxText TimeText(std::int64_t seconds);

  // ---- notifications
  void HandleLogOut(TPxHttpConnection* Sender) override;
  void HandleError(TPxHttpConnection* Sender) override;
  void HandleInit(TPxHttpConnection* Sender) override;
  void HandleOpen(TPxHttpConnection* Sender) override;
  void HandleClose(TPxHttpConnection* Sender) override;
  void HandleSendStart(TPxHttpConnection* Sender,
                       const PxText& FileName,
                       std::int64_t size,
                       const PxText& path) override;
  void HandleSend(TPxHttpConnection* Sender, const PxText& FileName, std::int64_t size, const PxText& path) override;
  void HandleSendUpdate(TPxHttpConnection* Sender) override;
  void HandleSendStop(TPxHttpConnection* Sender,
                      const PxText& FileName,
                      std::int64_t size,
                      const PxText& path) override;
  void HandleSendCancel(TPxHttpConnection* Sender,
                        const PxText& FileName,
                        std::int64_t size,
                        const PxText& path) override;
  void HandleRecvStart(TPxHttpConnection* Sender,
                       const PxText& FileName,
                       std::int64_t size,
                       const PxText& path) override;
  void HandleRecv(TPxHttpConnection* Sender, const PxText& FileName, std::int64_t size, const PxText& path) override;
  void HandleRecvStop(TPxHttpConnection* Sender,
                      const PxText& FileName,
                      std::int64_t size,
                      const PxText& path) override;
  void HandleRecvCancel(TPxHttpConnection* Sender,
                        const PxText& FileName,
                        std::int64_t size,
                        const PxText& path) override;
  void HandleCallReceived(TPxHttpConnection* Sender, TPxFunctionInfo* Data) override;
  void HandleFileList(TPxHttpConnection* Sender, const PxText& FolderName, TPxDataSet* Data) override;

 private:
  struct Folder {
    int cnt = 0;
    std::int64_t size = 0, sent = 0;
  };
  using Folders = std::map<PxText, Folder>;

  void Fire(const TPxFileTransferUIEvent& ev, TPxHttpConnection* Sender);
  void ResetSend();
  void ResetRecv();
  // The transfer's record; throws for an empty name, and (must) for one never started.
  Folder& Record(Folders& f, const PxText& FileName, bool must);
  void SendEnd(TPxHttpConnection* Sender,
               const PxText& FileName,
               std::int64_t size,
               const PxText& path,
               const TPxFileTransferUIEvent& ev);
  void RecvEnd(TPxHttpConnection* Sender,
               const PxText& FileName,
               std::int64_t size,
               const PxText& path,
               const TPxFileTransferUIEvent& ev);
  std::int64_t Elapsed(std::int64_t start) const;  // 0 when none
  std::int64_t KBit(std::int64_t start, std::int64_t done, std::int64_t total) const;
  PxText ETA(std::int64_t start, std::int64_t done, std::int64_t total) const;
  PxText TotalTime(std::int64_t start, std::int64_t total) const;

  Folders FSendFolders;
  PxText FSendFileName, FSendFromFolder;
  std::int64_t FSendStart = 0;
  bool FSendFirst = false;
  std::int64_t FSendCompleted = 0, FSendPrepared = 0, FSendSize = 0, FSendNow = 0, FSendMax = 0;
  int FSendFilesCnt = 0;
  Folders FRecvFolders;
  PxText FRecvFileName, FRecvToFolder;
  std::int64_t FRecvStart = 0;
  bool FRecvFirst = false;
  std::int64_t FRecvCompleted = 0, FRecvSize = 0, FRecvNow = 0, FRecvMax = 0;
  int FRecvFilesCnt = 0;
  int FUserCnt = 0;
  TPxFunctionInfo* FData = nullptr;
  PxText FFolderName;
  TPxDataSet* FFolderData = nullptr;
};

}  // namespace px
