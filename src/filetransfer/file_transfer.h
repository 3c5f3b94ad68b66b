// TPxPFileTransfer: the gateway module that moves files between two computers, lists and
// manages folders on the other one, and relays application calls ("call").
//
// Both ends run it. The host side (BeTheHost) owns the gateway group "file" and admits a
// viewer that asks with "files" (rights, then OnQueryAccessLater, which parks the request
// so the others keep being served, or else OnQueryAccess); the viewer side joins that group.
// Files go as "putfile" (announce), "pfile" (accept), then "file" chunks from the client's
// send cycle: at most MaxSendChunkSize bytes per cycle, and after the first chunk only while
// half of that budget is left. Commands travel as "filecmd".
//
// Rights: an operation is allowed for a user when AccessControl is off, or its normal setting
// is on and the user is in the client's user list, or its "_Super" setting is on and the user
// is a super user (table in file_rights.h; delete, move, rename, folder creation and run are
// off by default).
//
// Untrusted input: every field of a received message is type-checked; a received file name
// or an allowed "to" folder that could reach outside the folder meant for it is refused with a
// log line and nothing written (native_names.h); host paths in commands must be absolute.
// "run" opens the file with the desktop's handler, never through a shell.
//
// Threads: messages and the send cycle arrive on the client's worker threads; the
// operations (Send, Fetch, the commands, the cancels) come from any thread, usually the
// application's. CS guards the transfer lists; FLinks guards itself; the
// two are never held together, and no lock is held while a message goes out or an event
// runs. Events go through the client's event call (main thread with AutoSyncEvents).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "filetransfer/chunk_writer.h"
#include "filetransfer/file_rights.h"
#include "gateway/pmodule.h"
#include "gateway/ui_link.h"
#include "values/values.h"

namespace px {

class TPxAbsPFileTransferUI;
class TPxPFileTransfer;

using TPxFileTransEvent = std::function<void(TPxPFileTransfer* Sender, const PxText& User)>;
using TPxFileProgressEvent = std::function<
    void(TPxPFileTransfer* Sender, const PxText& User, const PxText& FileName, const PxText& Path, std::int64_t Size)>;
using TPxFileCallEvent = std::function<void(TPxPFileTransfer* Sender, const PxText& User, TPxFunctionInfo* Data)>;
using TPxFileListEvent =
    std::function<void(TPxPFileTransfer* Sender, const PxText& User, const PxText& FolderName, TPxDataSet* Data)>;

// Bytes the receiver already holds, per send-list name (wire form): those rows start there.
using TPxResumeOffsets = std::map<PxText, std::int64_t>;

class TPxPFileTransfer : public TPxPModule {
 public:
  TPxPFileTransfer();
  // Unlinks every registered link, then leaves the client.
  ~TPxPFileTransfer() override;

  // ---- settings
  PxText FileInboxPath() const;
  void setFileInboxPath(const PxText& v);
  int MaxSendChunkSize() const { return FMaxSendBlock.load(); }
  void setMaxSendChunkSize(int v) { FMaxSendBlock = v; }
  int MinSendChunkSize() const { return FMinSendBlock.load(); }
  void setMinSendChunkSize(int v) { FMinSendBlock = v; }
  bool AccessControl() const { return FAccessControl.load(); }
  void setAccessControl(bool v) { FAccessControl = v; }
  bool BeTheHost() const { return FHostMode.load(); }
  void setBeTheHost(bool v) { FHostMode = v; }
  // Pause between two write attempts of a received chunk [100 ms].
  void setWriteRetryPause(std::chrono::milliseconds v);

  // Any permission setting; writing a changed value with GwStoreParams and a client stores
  // its gateway parameter first.
  bool Right(TPxFileRight r, bool super) const;
  void setRight(TPxFileRight r, bool super, bool v);
  // Whether the user has right r now (see the header comment).
  bool Allowed(TPxFileRight r, const PxText& user) const;

#define PX_FILE_RIGHT(Setting, Which) \
  bool Setting() const {              \
    return Right(Which, false);       \
  }                                   \
  void set##Setting(bool v) {         \
    setRight(Which, false, v);        \
  }                                   \
  bool Setting##_Super() const {      \
    return Right(Which, true);        \
  }                                   \
  void set##Setting##_Super(bool v) { \
    setRight(Which, true, v);         \
  }
  PX_FILE_RIGHT(GAllowBrowse, frBrowse)
  PX_FILE_RIGHT(GAllowDownload, frDownload)
  PX_FILE_RIGHT(GAllowUpload, frUpload)
  PX_FILE_RIGHT(GUploadAnywhere, frUploadAnywhere)
  PX_FILE_RIGHT(GAllowFileDelete, frFileDelete)
  PX_FILE_RIGHT(GAllowFileMove, frFileMove)
  PX_FILE_RIGHT(GAllowFileRename, frFileRename)
  PX_FILE_RIGHT(GAllowFolderCreate, frFolderCreate)
  PX_FILE_RIGHT(GAllowFolderDelete, frFolderDelete)
  PX_FILE_RIGHT(GAllowFolderMove, frFolderMove)
  PX_FILE_RIGHT(GAllowFolderRename, frFolderRename)
  PX_FILE_RIGHT(GAllowShellExecute, frShellExecute)
#undef PX_FILE_RIGHT

  // ---- operations (UserName: the remote user's login name; Sender: the calling connection)
  void Open(const PxText& UserName, TPxHttpConnection* Sender = nullptr);
  void Close(const PxText& UserName, TPxHttpConnection* Sender = nullptr);
  // Sends a file, a folder (with its name), a folder's contents ("dir/") or a wildcard
  // pattern. Throws for a name that cannot be a path; a send that covers nothing is logged
  // and not announced. resume: rows to start at an offset the receiver already holds.
  void Send(const PxText& UserName,
            const PxText& FileName,
            const PxText& tofolder,
            TPxHttpConnection* Sender = nullptr,
            const TPxResumeOffsets* resume = nullptr);
  void Fetch(const PxText& UserName,
             const PxText& FileName,
             const PxText& tofolder,
             TPxHttpConnection* Sender = nullptr);
  void Cancel_Send(const PxText& UserName,
                   const PxText& FileName,
                   const PxText& tofolder,
                   TPxHttpConnection* Sender = nullptr);
  void Cancel_Fetch(const PxText& UserName,
                    const PxText& FileName,
                    const PxText& tofolder,
                    TPxHttpConnection* Sender = nullptr);
  void GetFileList(const PxText& UserName,
                   const PxText& FolderName,
                   const PxText& FileMask,
                   TPxHttpConnection* Sender = nullptr);
  void Cmd_NewFolder(const PxText& UserName, const PxText& FolderName, TPxHttpConnection* Sender = nullptr);
  void Cmd_FileDelete(const PxText& UserName, const PxText& FileName, TPxHttpConnection* Sender = nullptr);
  void Cmd_FileMove(const PxText& UserName,
                    const PxText& FileName,
                    const PxText& NewName,
                    TPxHttpConnection* Sender = nullptr);
  void Cmd_FileRename(const PxText& UserName,
                      const PxText& FileName,
                      const PxText& NewName,
                      TPxHttpConnection* Sender = nullptr);
  void Cmd_Execute(const PxText& UserName,
                   const PxText& FileName,
                   const PxText& Params,
                   TPxHttpConnection* Sender = nullptr);
  void Call(const PxText& UserName, std::unique_ptr<TPxFunctionInfo> Data, TPxHttpConnection* Sender = nullptr);

  // ---- state (for the application and tests)
  bool IsHostOf(const PxText& UserName) const;  // the user joined this side's "file" group
  int ActiveSends() const;                      // File_Senders
  int PreparedSends(const PxText& UserName) const;
  TPxAbsPFileTransferUI* UIFor(const PxText& UserName) const;

  // ---- events
  TPxFileTransEvent On_FileTransInit, On_FileTransOpen, On_FileTransClose;
  TPxFileProgressEvent On_FileSendStart, On_FileSend, On_FileSendUpdate, On_FileSendStop, On_FileSendCancel;
  TPxFileProgressEvent On_FileRecvStart, On_FileRecv, On_FileRecvStop, On_FileRecvCancel;
  TPxFileCallEvent On_CallReceived;
  TPxFileListEvent On_FileList;
  TPxFileTransEvent OnNewUI;
  // OnLog (the module base) gets "FILES: ..." and "SEND.READ2 Exception! ..." lines.

  // ---- slots
  bool SenderLoopCheck(TPxHttpConnection* sender) override;
  void SenderLoopPrepare(TPxHttpConnection* sender) override;
  void SenderLoopExecute(TPxHttpConnection* sender) override;
  void DoLogOut(TPxHttpConnection* sender) override;
  void DoError(TPxHttpConnection* sender, const PxText& msg) override;
  void DoFatalError(TPxHttpConnection* sender, const PxText& msg) override;
  void DoStart(TPxHttpConnection* sender, TPxValue* data) override;
  void DoResume(TPxHttpConnection* sender) override;
  void DoParams(TPxHttpConnection* sender, TPxRecord* params) override;
  void DoUserJoinedMyGroup(TPxHttpConnection* sender,
                           const PxText& group,
                           const TPxRecord* info,
                           const PxText& user) override;
  void DoUserLeftMyGroup(TPxHttpConnection* sender, const PxText& group, const PxText& user) override;
  void DoJoinedUsersGroup(TPxHttpConnection* sender,
                          const PxText& group,
                          const TPxRecord* info,
                          const PxText& user) override;
  void DoLeftUsersGroup(TPxHttpConnection* sender, const PxText& group, const PxText& user) override;
  void DoDataFromUser(TPxHttpConnection* sender, const PxText& user, TPxFunctionInfo& msg) override;

 private:
  friend class TPxUILink<TPxPFileTransfer, TPxAbsPFileTransferUI>;

  struct Transfer {
    PxText user, path, folder, to;
    std::unique_ptr<TPxDataSet> files;
    std::int64_t size = 0;
    bool start = false;
  };
  struct QueuedSend {
    PxText file, to;
    std::unique_ptr<TPxResumeOffsets> resume;
  };
  using UserSet = std::set<PxText, FoldedLess>;

  void SendMsg(TPxHttpConnection* sender, const PxText& user, std::unique_ptr<TPxFunctionInfo> msg);
  void FileCmd(TPxHttpConnection* sender,
               const PxText& user,
               const char* c,
               const std::function<void(TPxFunctionInfo&)>& fill);
  bool ChunkStep(TPxHttpConnection* sender, std::int64_t& budget, std::int64_t& half);
  void StopSends(const PxText& user);
  void SendQueued(TPxHttpConnection* sender, const PxText& user);
  void Receive(TPxHttpConnection* sender, const PxText& user, TPxFunctionInfo& msg);
  void Command(TPxHttpConnection* sender, const PxText& user, TPxFunctionInfo& msg);
  void RunFileCommand(const PxText& user, const PxText& c, TPxFunctionInfo& msg);
  void Joined(TPxHttpConnection* sender, const PxText& user, const TPxRecord* info);
  void Admit(TPxHttpConnection* sender, const PxText& user);
  void Left(TPxHttpConnection* sender, const PxText& user, bool host);
  void Log(const std::string& line);

  // Notifications: the event, then the user's link (busy count held).
  enum class Conn { Init, Open, Close };
  void NotifyConn(TPxHttpConnection* sender, const PxText& user, Conn what);
  enum class Progress { SendStart, Send, SendUpdate, SendStop, SendCancel, RecvStart, Recv, RecvStop, RecvCancel };
  void NotifyProgress(TPxHttpConnection* sender,
                      const PxText& user,
                      Progress what,
                      const PxText& fileName,
                      const PxText& path,
                      std::int64_t size);
  void WithUI(const PxText& user, const std::function<void(TPxAbsPFileTransferUI&)>& fn);
  void WithEveryUI(const std::function<void(TPxAbsPFileTransferUI&)>& fn);

  TPxUILinks<TPxAbsPFileTransferUI> FLinks;  // one per remote user

  // Under CS.
  UserSet AmHost;
  UserSet Asking;  // viewers whose question waits for the local user
  bool loop_tosendfile = false;
  std::vector<PxText> loop_update;
  std::map<PxText, std::vector<QueuedSend>, FoldedLess> WantToSendFiles;
  std::map<PxText, std::vector<std::unique_ptr<Transfer>>, FoldedLess> PrepareFiles;
  UserSet UpdateFiles;
  std::vector<std::unique_ptr<Transfer>> SendingFiles;
  bool File_Sending = false;
  int File_Senders = 0;

  // Settings.
  mutable std::mutex FSetMu;
  std::array<bool, frCount> FNormal{}, FSuper{};
  PxText FFileInboxPath;
  std::atomic<int> FMaxSendBlock{102400}, FMinSendBlock{4096};
  std::atomic<bool> FAccessControl{true}, FHostMode{false};
  TPxChunkWriter FWriter;
};

}  // namespace px
