/*
 * Runs the file transfer module between this computer and remote users through the gateway client.
 * Users join through the "file" group; files are sent in chunks and received through FWriter, and
 * listing and file commands are answered. A send goes from Send, which scans the files into a
 * Transfer, into PrepareFiles together with a "putfile" offer. It moves to SendingFiles when the
 * peer's "pfile" echoes the id and path, and ChunkStep then drains it row by row from the last. CS
 * guards the per-user maps, the transfer collections, the counters and the loop fields, and FSetMu
 * guards the rights and the inbox path. SenderLoopCheck, SenderLoopPrepare and SenderLoopExecute
 * split one send cycle into resetting, snapshotting under the lock, and notifying and sending.
 */
#include "filetransfer/file_transfer.h"

#include <exception>
#include <optional>
#include <typeinfo>

#include "filetransfer/file_commands.h"
#include "filetransfer/file_listing.h"
#include "filetransfer/file_transfer_ui_base.h"
#include "filetransfer/native_names.h"
#include "gateway/gate_client.h"
#include "platform/file_facts.h"
#include "values/shown_text.h"

namespace px {
namespace fs = std::filesystem;

namespace {

constexpr const char16_t* kGroup = u"file";

// Every message is a fresh TPxFunctionInfo whose function name is the message kind, such as
// "putfile" or "filecmd".
std::unique_ptr<TPxFunctionInfo> Message(const char16_t* name) {
  return std::make_unique<TPxFunctionInfo>(name);
}

// Typed reads of untrusted fields: nothing when absent or of an unusable type.
std::optional<PxText> TextField(const TPxRecord& m, const char16_t* name) {
  // Only the three text kinds are read; a number or any other type yields nothing rather than a
  // converted value.
  switch (m.isType(name)) {
    case px_Text:
    case px_WideString:
    case px_String:
      try {
        return m.asText(name);
      } catch (const std::exception&) {
        return std::nullopt;
      }
    default:
      return std::nullopt;
  }
}

PxText TextOr(const TPxRecord& m, const char16_t* name) {
  return TextField(m, name).value_or(PxText());
}

// Accepts the three integer kinds and widens them to 64 bits, so callers do their own range
// checks, as "putfile" does for its id.
std::optional<std::int64_t> IntField(const TPxRecord& m, const char16_t* name) {
  switch (m.isType(name)) {
    case px_Integer:
    case px_Cardinal:
    case px_LargeInt:
      try {
        return m.asLargeInt(name);
      } catch (const std::exception&) {
        return std::nullopt;
      }
    default:
      return std::nullopt;
  }
}

// The local file of a send-list row; nothing when its name cannot be read back.
std::optional<fs::path> LocalPathOfRow(const PxText& folder, const PxText& name) {
  // The row name arrives in wire form, e.g. "docs\a.txt", and becomes a relative native path under
  // the transfer's folder, or under "." when that folder is empty.
  const auto parsed = ParseWireName(name);
  if (!parsed) return std::nullopt;
  return (folder.empty() ? fs::path(".") : PathOf(folder)) / parsed->Relative();
}

std::string ExceptionLine(const char* tag, const std::exception& e) {
  return std::string(tag) + " Exception! " + typeid(e).name() + ": " + e.what();
}

}  // namespace

// FWriter's log lines reach Log with the "FILES: " prefix; both right tables start at each entry's
// default from kFileRights.
TPxPFileTransfer::TPxPFileTransfer() : FWriter([this](const std::string& line) { Log("FILES: " + line); }) {
  for (int r = 0; r < frCount; ++r) FNormal[r] = FSuper[r] = kFileRights[r].defaultValue;
}

TPxPFileTransfer::~TPxPFileTransfer() {
  setClient(nullptr);
  FLinks.DetachAll();
}

// ---------------------------------------------------------------- settings

PxText TPxPFileTransfer::FileInboxPath() const {
  std::lock_guard l(FSetMu);
  return FFileInboxPath;
}

void TPxPFileTransfer::setFileInboxPath(const PxText& v) {
  std::lock_guard l(FSetMu);
  FFileInboxPath = v;
}

void TPxPFileTransfer::setWriteRetryPause(std::chrono::milliseconds v) {
  FWriter.setRetryPause(v);
}

bool TPxPFileTransfer::Right(TPxFileRight r, bool super) const {
  std::lock_guard l(FSetMu);
  return super ? FSuper[r] : FNormal[r];
}

void TPxPFileTransfer::setRight(TPxFileRight r, bool super, bool v) {
  // Skips the gateway write when the value is unchanged. Example: enabling Browse (inverted)
  // passes true, which StoreGParam stores as false in "NoBrowseFiles"; enabling FileDelete passes
  // false, which is stored as true.
  if (Right(r, super) == v) return;
  const TPxFileRightInfo& info = kFileRights[r];
  // StoreGParam stores the negation of what it is given.
  StoreGParam(super ? info.superParam : info.param, info.inverted ? v : !v);
  std::lock_guard l(FSetMu);
  (super ? FSuper : FNormal)[r] = v;
}

bool TPxPFileTransfer::Allowed(TPxFileRight r, const PxText& user) const {
  // With access control off, every right is granted whatever the tables hold.
  if (!AccessControl()) return true;
  bool normal, super;
  {
    std::lock_guard l(FSetMu);
    normal = FNormal[r];
    super = FSuper[r];
  }
  // Without a client there are no user lists: the settings alone decide.
  TAbsGateClient* c = Client();
  if (!c) return normal || super;
  // A user passes either with the normal right and membership of the user list, or with the super
  // right and membership of the super-user list.
  return (normal && c->IsUser(user)) || (super && c->IsSuperUser(user));
}

// Lines carry names a peer chose: escaped here, once, so none can drive the terminal.
void TPxPFileTransfer::Log(const std::string& raw) {
  log(ShownUtf8(fromUtf8(raw)));
}

// ---------------------------------------------------------------- operations

void TPxPFileTransfer::SendMsg(TPxHttpConnection* sender, const PxText& user, std::unique_ptr<TPxFunctionInfo> msg) {
  // Messages to an empty user name, or sent while there is no client, are dropped without notice.
  if (user.empty()) return;
  if (TAbsGateClient* c = Client()) c->SendToUser(sender, user, std::move(msg));
}

void TPxPFileTransfer::FileCmd(TPxHttpConnection* sender,
                               const PxText& user,
                               const char* c,
                               const std::function<void(TPxFunctionInfo&)>& fill) {
  auto m = Message(u"filecmd");
  m->setAsString(u"c", c);
  if (fill) fill(*m);
  SendMsg(sender, user, std::move(m));
}

void TPxPFileTransfer::Open(const PxText& UserName, TPxHttpConnection* Sender) {
  // A host adds the user to its own "file" group; a viewer asks the user's side to take it in with
  // a "files" message, which DoDataFromUser handles there.
  if (BeTheHost()) {
    if (TAbsGateClient* c = Client()) c->AddUserToMyGroup(Sender, UserName, kGroup);
  } else {
    SendMsg(Sender, UserName, Message(u"files"));
  }
}

void TPxPFileTransfer::Close(const PxText& UserName, TPxHttpConnection* Sender) {
  // Pending and running sends for the user are dropped before the group is left, so no chunk
  // follows the close.
  StopSends(UserName);
  bool host;
  {
    std::lock_guard lock(CS);
    // AmHost tells which side owns the group: users we host are removed from our group, otherwise
    // we leave theirs.
    host = AmHost.count(UserName) > 0;
  }
  TAbsGateClient* c = Client();
  if (!c) return;
  if (host)
    c->RemoveUserFromMyGroup(Sender, UserName, kGroup);
  else
    c->LeaveUserGroup(Sender, UserName, kGroup);
}

void TPxPFileTransfer::Send(const PxText& UserName,
                            const PxText& FileName,
                            const PxText& tofolder,
                            TPxHttpConnection* Sender,
                            const TPxResumeOffsets* resume) {
  if (!Allowed(frDownload, UserName)) return;
  // Until the user has joined, the request is queued with its own copy of the resume offsets,
  // because the caller's pointer need not outlive this call; SendQueued replays the queue from
  // Joined.
  if (!IsSubscriber(UserName)) {
    {
      std::lock_guard lock(CS);
      QueuedSend q{FileName, tofolder, resume ? std::make_unique<TPxResumeOffsets>(*resume) : nullptr};
      WantToSendFiles[UserName].push_back(std::move(q));
    }
    Open(UserName, Sender);
    return;
  }
  auto t = std::make_unique<Transfer>();
  t->user = UserName;
  t->path = NamePart(FileName);
  t->folder = FolderPart(FileName);
  t->to = tofolder;
  t->files = std::make_unique<TPxDataSet>();
  // The total of all file sizes is the size the "putfile" offer announces.
  t->size = ScanSendList(FileName, *t->files);
  // A missing file or a pattern that matches nothing sends nothing and only logs.
  if (t->files->RowCount() == 0) {
    Log("FILES: \"" + toUtf8(FileName) + "\" - nothing to send");
    return;
  }
  // Offsets keyed by row name set "sent" only when 0 < offset <= size. For example, 4096 for a
  // 10000-byte file resumes at byte 4096, while 12000 is ignored and the file is sent from the
  // start.
  if (resume) {
    for (t->files->First(); !t->files->Eof(); t->files->Next()) {
      const auto it = resume->find(t->files->asText(u"name"));
      if (it == resume->end() || t->files->isNull(u"size")) continue;
      const std::int64_t size = t->files->asLargeInt(u"size");
      if (it->second > 0 && it->second <= size) t->files->setAsLargeInt(u"sent", it->second);
    }
  }
  auto m = Message(u"putfile");
  {
    std::lock_guard lock(CS);
    auto& list = PrepareFiles[UserName];
    // The id is the transfer's index in the user's PrepareFiles list, taken under the same lock as
    // the push, so it names the slot a later "pfile" refers to.
    m->setAsInteger(u"id", static_cast<std::int32_t>(list.size()));
    m->setAsText(u"path", t->path);
    m->setAsText(u"to", t->to);
    m->setAsLargeInt(u"size", t->size);
    list.push_back(std::move(t));
  }
  SendMsg(Sender, UserName, std::move(m));
}

void TPxPFileTransfer::Fetch(const PxText& UserName,
                             const PxText& FileName,
                             const PxText& tofolder,
                             TPxHttpConnection* Sender) {
  if (!Allowed(frUpload, UserName)) return;
  auto m = Message(u"getfile");
  m->setAsText(u"file", FileName);
  m->setAsText(u"to", tofolder);
  SendMsg(Sender, UserName, std::move(m));
}

void TPxPFileTransfer::Cancel_Send(const PxText& UserName,
                                   const PxText& FileName,
                                   const PxText& tofolder,
                                   TPxHttpConnection* Sender) {
  const PxText name = NamePart(FileName), folder = FolderPart(FileName);
  auto matches = [&](const Transfer& t) {
    // User names are compared case-folded; the folder must match only when FileName names one.
    return equalsFolded(t.user, UserName) && t.path == name && (folder.empty() || t.folder == folder);
  };
  std::vector<std::int64_t> cancelled;
  {
    std::lock_guard lock(CS);
    // Prepared slots are emptied, not erased, because a slot's position is the id that a later
    // "pfile" uses.
    if (auto it = PrepareFiles.find(UserName); it != PrepareFiles.end())
      for (auto& t : it->second)
        if (t && matches(*t)) t.reset();
    for (auto& t : SendingFiles) {
      if (!t || !matches(*t)) continue;
      cancelled.push_back(t->size);
      t.reset();
      // File_Senders counts live transfers in SendingFiles; when it reaches zero, the vector is
      // cleared and the scan stops.
      if (--File_Senders <= 0) {
        File_Senders = 0;
        SendingFiles.clear();
        break;
      }
    }
  }
  std::int64_t sum = 0;
  for (std::int64_t size : cancelled) {
    // Each cancelled running send is reported with its full size, and the peer gets one "abort"
    // carrying their sum.
    NotifyProgress(Sender, UserName, Progress::SendCancel, name, folder, size);
    sum += size;
  }
  FileCmd(Sender, UserName, "abort", [&](TPxFunctionInfo& m) {
    m.setAsText(u"file", name);
    m.setAsText(u"to", tofolder);
    m.setAsLargeInt(u"size", sum);
  });
}

void TPxPFileTransfer::Cancel_Fetch(const PxText& UserName,
                                    const PxText& FileName,
                                    const PxText& tofolder,
                                    TPxHttpConnection* Sender) {
  // Arrives at the sending side as the "cancel" command, which runs Cancel_Send there.
  FileCmd(Sender, UserName, "cancel", [&](TPxFunctionInfo& m) {
    m.setAsText(u"file", FileName);
    m.setAsText(u"to", tofolder);
  });
}

void TPxPFileTransfer::GetFileList(const PxText& UserName,
                                   const PxText& FolderName,
                                   const PxText& FileMask,
                                   TPxHttpConnection* Sender) {
  // The answer comes back as "flist" and is handed to On_FileList and to the user's UI.
  FileCmd(Sender, UserName, "list", [&](TPxFunctionInfo& m) {
    m.setAsText(u"file", FolderName);
    if (!FileMask.empty()) m.setAsText(u"mask", FileMask);
  });
}

void TPxPFileTransfer::Cmd_NewFolder(const PxText& UserName, const PxText& FolderName, TPxHttpConnection* Sender) {
  // The rights for these commands are checked on the receiving side, in RunFileCommand.
  FileCmd(Sender, UserName, "md", [&](TPxFunctionInfo& m) { m.setAsText(u"dir", FolderName); });
}

void TPxPFileTransfer::Cmd_FileDelete(const PxText& UserName, const PxText& FileName, TPxHttpConnection* Sender) {
  FileCmd(Sender, UserName, "del", [&](TPxFunctionInfo& m) { m.setAsText(u"file", FileName); });
}

void TPxPFileTransfer::Cmd_FileMove(const PxText& UserName,
                                    const PxText& FileName,
                                    const PxText& NewName,
                                    TPxHttpConnection* Sender) {
  FileCmd(Sender, UserName, "mov", [&](TPxFunctionInfo& m) {
    m.setAsText(u"file", FileName);
    m.setAsText(u"new", NewName);
  });
}

void TPxPFileTransfer::Cmd_FileRename(const PxText& UserName,
                                      const PxText& FileName,
                                      const PxText& NewName,
                                      TPxHttpConnection* Sender) {
  FileCmd(Sender, UserName, "ren", [&](TPxFunctionInfo& m) {
    m.setAsText(u"file", FileName);
    m.setAsText(u"new", NewName);
  });
}

void TPxPFileTransfer::Cmd_Execute(const PxText& UserName,
                                   const PxText& FileName,
                                   const PxText& Params,
                                   TPxHttpConnection* Sender) {
  FileCmd(Sender, UserName, "run", [&](TPxFunctionInfo& m) {
    m.setAsText(u"file", FileName);
    m.setAsText(u"par", Params);
  });
}

void TPxPFileTransfer::Call(const PxText& UserName, std::unique_ptr<TPxFunctionInfo> Data, TPxHttpConnection* Sender) {
  auto m = Message(u"filecmd");
  m->setAsString(u"c", "call");
  m->setAsObject(u"i", std::move(Data));
  SendMsg(Sender, UserName, std::move(m));
}

// ---------------------------------------------------------------- state

bool TPxPFileTransfer::IsHostOf(const PxText& UserName) const {
  std::lock_guard lock(CS);
  return AmHost.count(UserName) > 0;
}

int TPxPFileTransfer::ActiveSends() const {
  std::lock_guard lock(CS);
  return File_Senders;
}

int TPxPFileTransfer::PreparedSends(const PxText& UserName) const {
  std::lock_guard lock(CS);
  int n = 0;
  if (auto it = PrepareFiles.find(UserName); it != PrepareFiles.end())
    for (auto& t : it->second) n += t != nullptr;
  return n;
}

void TPxPFileTransfer::StopSends(const PxText& user) {
  std::lock_guard lock(CS);
  PrepareFiles.erase(user);
  // Dropping the user from UpdateFiles suppresses its next SendUpdate notification.
  UpdateFiles.erase(user);
  for (auto& t : SendingFiles) {
    // Running sends are matched case-folded, while the map entries above are erased by the exact
    // name.
    if (!t || !equalsFolded(t->user, user)) continue;
    t.reset();
    if (--File_Senders <= 0) {
      File_Senders = 0;
      SendingFiles.clear();
      break;
    }
  }
}

void TPxPFileTransfer::SendQueued(TPxHttpConnection* sender, const PxText& user) {
  std::vector<QueuedSend> queued;
  {
    std::lock_guard lock(CS);
    if (auto it = WantToSendFiles.find(user); it != WantToSendFiles.end()) {
      queued = std::move(it->second);
      WantToSendFiles.erase(it);
    }
  }
  for (auto& q : queued) {
    try {
      Send(user, q.file, q.to, sender, q.resume.get());
    } catch (const std::exception& e) {
      // A failing send is logged, and the rest of the queue still runs.
      Log("FILES: \"" + toUtf8(q.file) + "\" - " + e.what());
    }
  }
}

// ---------------------------------------------------------------- send cycle

bool TPxPFileTransfer::SenderLoopCheck(TPxHttpConnection*) {
  std::lock_guard lock(CS);
  // Each cycle starts with empty loop state, so an Execute without a Prepare sends nothing.
  loop_update.clear();
  loop_tosendfile = false;
  return File_Sending;
}

void TPxPFileTransfer::SenderLoopPrepare(TPxHttpConnection*) {
  std::lock_guard lock(CS);
  if (!File_Sending) return;
  // Users that had chunks sent since the last cycle are taken over here for one SendUpdate each.
  loop_update.assign(UpdateFiles.begin(), UpdateFiles.end());
  UpdateFiles.clear();
  // Sending stops once no transfer is live; the next accepted "pfile" turns it back on.
  if (File_Senders < 1)
    File_Sending = false;
  else
    loop_tosendfile = true;
}

void TPxPFileTransfer::SenderLoopExecute(TPxHttpConnection* sender) {
  std::vector<PxText> update;
  bool tosend;
  {
    std::lock_guard lock(CS);
    // Taken out under the lock, and the clear leaves loop_update empty for the next cycle whatever
    // the move left behind.
    update = std::move(loop_update);
    loop_update.clear();
    tosend = loop_tosendfile;
  }
  for (const PxText& user : update) NotifyProgress(sender, user, Progress::SendUpdate, PxText(), PxText(), 0);
  if (!tosend) return;
  // Example: with a maximum of 65536 and a minimum of 4096, budget starts at 65536 and half at
  // 32768. A 30000-byte chunk leaves 35536 and 2768, so half falls below the minimum and the cycle
  // ends after that chunk.
  std::int64_t budget = MaxSendChunkSize(), half = MaxSendChunkSize() / 2;
  const std::int64_t min = MinSendChunkSize();
  while (ChunkStep(sender, budget, half) && budget >= min && half >= min) {
  }
}

// Sends at most one message: the next piece of the newest live transfer. Returns false only when
// no transfer is live, which ends the Execute loop.
bool TPxPFileTransfer::ChunkStep(TPxHttpConnection* sender, std::int64_t& budget, std::int64_t& half) {
  struct Started {
    PxText user, path, folder;
    std::int64_t size;
  };
  std::vector<Started> started;
  try {
    std::lock_guard lock(CS);
    // Newly accepted transfers are marked under the lock, and their SendStart events are raised
    // after it is released.
    for (auto& t : SendingFiles)
      if (t && !t->start) {
        t->start = true;
        started.push_back({t->user, t->path, t->folder, t->size});
      }
  } catch (const std::exception& e) {
    Log(ExceptionLine("SEND.LOOP1", e));
    throw;
  }
  for (const Started& s : started) NotifyProgress(sender, s.user, Progress::SendStart, s.path, s.folder, s.size);

  std::unique_ptr<TPxFunctionInfo> m;
  PxText user, path, folder;
  std::int64_t chunk = 0;
  bool stopped = false;
  {
    std::lock_guard lock(CS);
    Transfer* t = nullptr;
    std::size_t index = 0;
    // Scans from the end, so the most recently accepted transfer is served first.
    for (std::size_t i = SendingFiles.size(); i-- > 0;)
      if (SendingFiles[i]) {
        t = SendingFiles[i].get();
        index = i;
        break;
      }
    if (!t) return false;
    user = t->user;
    path = t->path;
    folder = t->folder;
    // Records the user so that the next cycle sends it a SendUpdate.
    UpdateFiles.insert(t->user);
    TPxDataSet& files = *t->files;
    PxText name;
    std::int64_t sent = 0, size = 0;
    try {
      // Rows are consumed from the last one back; each finished row is deleted, so Last always
      // names the next one.
      files.Last();
      name = files.asText(u"name");
      sent = files.isNull(u"sent") ? 0 : files.asLargeInt(u"sent");
      const bool folderRow = !name.empty() && name.back() == u'\\';
      // The size is read again from disk when a file starts, so the scanned figure does not bind.
      // A file that has vanished, whose name cannot be parsed back, or that has become a folder
      // gets -1; because 0 < -1 fails, it finishes with no data.
      if (sent == 0 && !folderRow) {
        // A local name the wire cannot carry (a control character) is sent without data.
        const auto local = LocalPathOfRow(t->folder, name);
        const auto f = local ? platform::FileFacts(*local) : std::nullopt;
        size = f && !f->isFolder ? static_cast<std::int64_t>(f->size) : -1;
        files.setAsLargeInt(u"size", size);
      } else {
        size = files.isNull(u"size") ? 0 : files.asLargeInt(u"size");
      }
    } catch (const std::exception& e) {
      Log(ExceptionLine("SEND.READ1", e));
      throw;
    }
    m = Message(u"file");
    m->setAsText(u"file", name);
    m->setAsText(u"path", t->path);
    if (!t->to.empty()) m->setAsText(u"to", t->to);
    bool finish = true;
    // Folder rows and empty files skip reading: sent already equals size, so the row finishes at
    // once.
    if (sent < size) {
      std::optional<std::string> data;
      try {
        // One read never exceeds the remaining budget or the bytes left in the file.
        const std::size_t want = static_cast<std::size_t>(std::min(size - sent, budget));
        if (const auto local = LocalPathOfRow(t->folder, name))
          data = platform::ReadFileRange(*local, static_cast<std::uint64_t>(sent), want);
      } catch (const std::exception& e) {
        Log(ExceptionLine("SEND.READ2", e));
        throw;
      }
      // A read that returns nothing leaves finish true, so the row is dropped rather than retried.
      if (data && !data->empty()) {
        chunk = static_cast<std::int64_t>(data->size());
        m->setAsString(u"data", std::move(*data));
        m->setAsLargeInt(u"at", sent);
        sent += chunk;
        files.setAsLargeInt(u"sent", sent);
        budget -= chunk;
        half -= chunk;
        finish = sent >= size;
      }
    } else if (sent > 0) {
      // Resumed from a receiver that holds the whole file: an empty write at its end keeps it.
      m->setAsLargeInt(u"at", sent);
    }
    if (finish) {
      // Age and attributes go only with the last message of a file, after all of its data.
      if (!files.isNull(u"age")) m->setAsDateTime(u"fage", files.asDateTime(u"age"));
      if (!files.isNull(u"attr")) m->setAsInteger(u"fattr", files.asInteger(u"attr"));
      files.Delete();
      // The transfer ends when its last row goes: the "stop" flag tells the receiver, and the slot
      // is emptied, not erased.
      if (files.RowCount() == 0) {
        m->setAsBoolean(u"stop", true);
        SendingFiles[index].reset();
        stopped = true;
        if (--File_Senders <= 0) File_Senders = 0;
      }
    }
  }
  // The message and the notifications go out after CS is released.
  SendMsg(sender, user, std::move(m));
  if (chunk > 0) NotifyProgress(sender, user, Progress::Send, path, folder, chunk);
  if (stopped) NotifyProgress(sender, user, Progress::SendStop, path, folder, 0);
  return true;
}

// ---------------------------------------------------------------- slots

void TPxPFileTransfer::DoLogOut(TPxHttpConnection* sender) {
  WithEveryUI([&](TPxAbsPFileTransferUI& ui) { ui.HandleLogOut(sender); });
}

void TPxPFileTransfer::DoError(TPxHttpConnection* sender, const PxText&) {
  WithEveryUI([&](TPxAbsPFileTransferUI& ui) { ui.HandleError(sender); });
}

void TPxPFileTransfer::DoFatalError(TPxHttpConnection* sender, const PxText&) {
  WithEveryUI([&](TPxAbsPFileTransferUI& ui) { ui.HandleError(sender); });
}

// A new session forgets every group role, open question, and queued, prepared or running send.
void TPxPFileTransfer::DoStart(TPxHttpConnection*, TPxValue*) {
  std::lock_guard lock(CS);
  AmHost.clear();
  Asking.clear();  // their answers count for nothing now (EndQuestions)
  loop_update.clear();
  loop_tosendfile = false;
  WantToSendFiles.clear();
  PrepareFiles.clear();
  UpdateFiles.clear();
  SendingFiles.clear();
  File_Sending = false;
  File_Senders = 0;
}

void TPxPFileTransfer::DoParams(TPxHttpConnection*, TPxRecord* params) {
  // Stored rights are loaded only when GwStoreParams allows it, all at once under FSetMu. Example:
  // a stored NoBrowseFiles of false reads back as true, which the inverted entry keeps, so Browse
  // is allowed.
  if (!GwStoreParams() || !params) return;
  std::lock_guard l(FSetMu);
  for (int r = 0; r < frCount; ++r) {
    const TPxFileRightInfo& info = kFileRights[r];
    // ReadGParam gives the negation of the stored Boolean (missing reads false).
    const bool n = ReadGParam(*params, info.param), s = ReadGParam(*params, info.superParam);
    FNormal[r] = info.inverted ? n : !n;
    FSuper[r] = info.inverted ? s : !s;
  }
}

void TPxPFileTransfer::Joined(TPxHttpConnection* sender, const PxText& user, const TPxRecord* info) {
  RaiseUserJoined(sender, user, info);
  // Open is reported before queued sends are replayed, so UIs see the connection first.
  NotifyConn(sender, user, Conn::Open);
  SendQueued(sender, user);
}

void TPxPFileTransfer::Left(TPxHttpConnection* sender, const PxText& user, bool host) {
  if (!SetSubscriber(user, false)) return;
  if (host) {
    std::lock_guard lock(CS);
    AmHost.erase(user);
  }
  StopSends(user);
  NotifyConn(sender, user, Conn::Close);
  RaiseUserLeft(sender, user);
}

void TPxPFileTransfer::DoResume(TPxHttpConnection* sender) {
  TAbsGateClient* c = Client();
  if (!c) return;
  std::vector<PxText> members, hosts;
  {
    std::lock_guard lock(CS);
    // Users we host are re-added to our group; for the others, a fresh "files" request asks their
    // host to take us in again.
    for (const PxText& user : SubscriberNames()) (AmHost.count(user) ? members : hosts).push_back(user);
  }
  c->LockSender(sender);
  for (const PxText& m : members) c->AddUserToMyGroup(sender, m, kGroup);
  for (const PxText& h : hosts) SendMsg(sender, h, Message(u"files"));
  c->UnLockSender(sender);
}

void TPxPFileTransfer::DoUserJoinedMyGroup(TPxHttpConnection* sender,
                                           const PxText& group,
                                           const TPxRecord* info,
                                           const PxText& user) {
  // The base class is told first, whatever the group.
  TPxPModule::DoUserJoinedMyGroup(sender, group, info, user);
  if (group != kGroup) return;
  if (!SetSubscriber(user, true)) return;
  {
    std::lock_guard lock(CS);
    // An entry in AmHost marks this side as the host for the user; Close, DoResume and "files"
    // consult it.
    AmHost.insert(user);
  }
  Joined(sender, user, info);
}

void TPxPFileTransfer::DoUserLeftMyGroup(TPxHttpConnection* sender, const PxText& group, const PxText& user) {
  if (group == kGroup) Left(sender, user, true);
  TPxPModule::DoUserLeftMyGroup(sender, group, user);
}

void TPxPFileTransfer::DoJoinedUsersGroup(TPxHttpConnection* sender,
                                          const PxText& group,
                                          const TPxRecord* info,
                                          const PxText& user) {
  TPxPModule::DoJoinedUsersGroup(sender, group, info, user);
  if (group != kGroup || IsSubscriber(user)) return;
  // Staying in another user's "file" group needs the upload or download right and the local user's
  // consent; otherwise the group is left again through Close.
  if ((!Allowed(frUpload, user) && !Allowed(frDownload, user)) || !AskAccess(sender, user)) return Close(user, sender);
  if (SetSubscriber(user, true)) Joined(sender, user, info);
}

void TPxPFileTransfer::DoLeftUsersGroup(TPxHttpConnection* sender, const PxText& group, const PxText& user) {
  if (group == kGroup) Left(sender, user, false);
  TPxPModule::DoLeftUsersGroup(sender, group, user);
}

void TPxPFileTransfer::DoDataFromUser(TPxHttpConnection* sender, const PxText& user, TPxFunctionInfo& msg) {
  const PxText& fn = msg.FunctionName();
  if (fn == u"files") {
    // "files" is served only by a host and ahead of the subscriber check, since the requester has
    // not joined yet.
    if (!BeTheHost()) return;
    if (!Allowed(frUpload, user) && !Allowed(frDownload, user)) return;
    bool member;
    {
      std::lock_guard lock(CS);
      member = AmHost.count(user) > 0;
    }
    if (member) {
      // Asked again after the gateway lost the group: put back, not asked about again.
      if (TAbsGateClient* c = Client()) c->AddUserToMyGroup(sender, user, kGroup);
      return;
    }
    if (!OnQueryAccessLater) {
      if (AskAccess(sender, user)) Admit(sender, user);
      return;
    }
    {
      std::lock_guard lock(CS);
      // While a question for the user is open, further requests from that user are ignored.
      if (!Asking.insert(user).second) return;  // one question per viewer at a time
    }
    // Parked: the worker goes on serving the others while the local user decides.
    AskAccessLater(sender, user, [this, user](bool allow) {
      {
        std::lock_guard lock(CS);
        Asking.erase(user);
      }
      // Rights are checked again when the answer comes, and the user is admitted with a null
      // sender.
      if (allow && (Allowed(frUpload, user) || Allowed(frDownload, user))) Admit(nullptr, user);
    });
    return;
  }
  if (fn != u"putfile" && fn != u"pfile" && fn != u"getfile" && fn != u"file" && fn != u"filecmd") return;
  // Every other message kind needs a joined user.
  if (!IsSubscriber(user)) return;
  if (fn == u"putfile") {
    if (!Allowed(frUpload, user)) return;
    const auto id = IntField(msg, u"id");
    const auto path = TextField(msg, u"path");
    // The id must fit in 32 bits, because the answer carries it as an integer.
    if (!id || !path || *id < 0 || *id > INT32_MAX) return;
    const std::int64_t size = IntField(msg, u"size").value_or(0);
    // The offered destination folder is honoured only with the UploadAnywhere right.
    const PxText to = Allowed(frUploadAnywhere, user) ? TextOr(msg, u"to") : PxText();
    auto answer = Message(u"pfile");
    answer->setAsInteger(u"id", static_cast<std::int32_t>(*id));
    answer->setAsText(u"path", *path);
    // Accepting means echoing the id and path in "pfile"; the chunks then arrive as "file"
    // messages.
    SendMsg(sender, user, std::move(answer));
    NotifyProgress(sender, user, Progress::RecvStart, *path, to, size);
  } else if (fn == u"pfile") {
    const auto id = IntField(msg, u"id");
    const auto path = TextField(msg, u"path");
    if (!id || !path) return;
    std::lock_guard lock(CS);
    auto it = PrepareFiles.find(user);
    // The id selects a slot in this user's PrepareFiles list; an out-of-range id, an emptied slot
    // or a different path leaves things as they are, so a repeated "pfile" starts nothing.
    if (it == PrepareFiles.end() || *id < 0 || *id >= static_cast<std::int64_t>(it->second.size())) return;
    auto& t = it->second[static_cast<std::size_t>(*id)];
    if (!t || t->path != *path) return;
    // Moving the transfer out leaves its slot empty, which keeps the ids of later offers valid.
    SendingFiles.push_back(std::move(t));
    File_Sending = true;
    ++File_Senders;
  } else if (fn == u"getfile") {
    const auto file = TextField(msg, u"file");
    if (!file) return;
    try {
      // Send checks the Download right itself and may queue the request.
      Send(user, *file, TextOr(msg, u"to"), sender);
    } catch (const std::exception& e) {
      Log("FILES: \"" + toUtf8(*file) + "\" - " + e.what());
    }
  } else if (fn == u"file") {
    if (Allowed(frUpload, user)) Receive(sender, user, msg);
  } else {
    Command(sender, user, msg);
  }
}

void TPxPFileTransfer::Admit(TPxHttpConnection* sender, const PxText& user) {
  if (TAbsGateClient* c = Client()) c->AddUserToMyGroup(sender, user, kGroup);
  NotifyConn(sender, user, Conn::Init);
}

void TPxPFileTransfer::Receive(TPxHttpConnection* sender, const PxText& user, TPxFunctionInfo& msg) {
  const auto file = TextField(msg, u"file");
  const PxText path = TextOr(msg, u"path");
  const PxText to = Allowed(frUploadAnywhere, user) ? TextOr(msg, u"to") : PxText();
  std::string why;
  const auto name = file ? ParseWireName(*file, &why) : std::nullopt;
  std::optional<fs::path> base;
  // The destination is the checked "to" folder, else the inbox, else the root "/" when no inbox is
  // set.
  if (!to.empty()) {
    base = CheckedLocalPath(to, &why);
  } else {
    const PxText inbox = FileInboxPath();
    try {
      base = inbox.empty() ? fs::path("/") : PathOf(inbox);
    } catch (const std::exception&) {
      why = "the inbox is not a usable path";
    }
  }
  if (!name || !base) {
    Log("FILES: \"" + toUtf8(file.value_or(PxText())) + "\" from " + toUtf8(user) + " refused: " + why);
    return;
  }
  TPxChunk chunk;
  if (msg.isType(u"data") == px_String) chunk.data = msg.asString(u"data");
  chunk.at = IntField(msg, u"at").value_or(0);
  if (msg.isType(u"fage") == px_DateTime) chunk.age = msg.asDateTime(u"fage");
  if (auto attr = IntField(msg, u"fattr")) chunk.attr = static_cast<std::uint32_t>(*attr);
  // A refused chunk raises no progress event; any other outcome reports the bytes received.
  if (FWriter.Store(*base, *name, chunk) == TPxChunkResult::Refused) return;
  // The sender's "stop" flag turns the last chunk into RecvStop.
  const bool stop = msg.isType(u"stop") == px_Boolean && msg.asBoolean(u"stop");
  NotifyProgress(sender, user, stop ? Progress::RecvStop : Progress::Recv, path, to,
                 static_cast<std::int64_t>(chunk.data.size()));
}

void TPxPFileTransfer::Command(TPxHttpConnection* sender, const PxText& user, TPxFunctionInfo& msg) {
  if (msg.isType(u"c") != px_String) return;
  const std::string c = msg.asString(u"c");
  if (c == "call") {
    TPxFunctionInfo* data = msg.isType(u"i") == px_Function ? msg.asFunction(u"i") : nullptr;
    // The event and the UI both get the nested function, or nullptr when "i" is missing or is not
    // a function.
    if (On_CallReceived) CallEvent(sender, [&] { On_CallReceived(this, user, data); });
    WithUI(user, [&](TPxAbsPFileTransferUI& ui) { ui.HandleCallReceived(sender, data); });
  } else if (c == "abort") {
    NotifyProgress(sender, user, Progress::RecvCancel, TextOr(msg, u"file"), TextOr(msg, u"to"),
                   IntField(msg, u"size").value_or(0));
  } else if (c == "cancel") {
    // "cancel" means the peer no longer wants what we are sending, so this side cancels its send.
    Cancel_Send(user, TextOr(msg, u"file"), TextOr(msg, u"to"), sender);
  } else if (c == "list") {
    if (!Allowed(frBrowse, user)) return;
    const PxText folder = TextOr(msg, u"file");
    auto answer = Message(u"filecmd");
    answer->setAsString(u"c", "flist");
    answer->setAsText(u"file", folder);
    // The listing rows are built straight into the answer's "data" data set.
    ListFiles(folder, TextOr(msg, u"mask"), *answer->NewDataSet(u"data"));
    SendMsg(sender, user, std::move(answer));
  } else if (c == "flist") {
    const PxText folder = TextOr(msg, u"file");
    TPxDataSet* data = msg.isType(u"data") == px_DataSet ? msg.asDataSet(u"data") : nullptr;
    if (On_FileList) CallEvent(sender, [&] { On_FileList(this, user, folder, data); });
    WithUI(user, [&](TPxAbsPFileTransferUI& ui) { ui.HandleFileList(sender, folder, data); });
  } else {
    // Any other name is tried as a file command; names not known there are dropped.
    RunFileCommand(user, fromUtf8(c), msg);
  }
}

void TPxPFileTransfer::RunFileCommand(const PxText& user, const PxText& c, TPxFunctionInfo& msg) {
  TPxFileCommand cmd;
  if (c == u"md") {
    if (!Allowed(frFolderCreate, user)) return;
    cmd = {TPxFileCommand::MakeFolder, TextOr(msg, u"dir"), PxText()};
  } else if (c == u"del" || c == u"mov" || c == u"ren") {
    const bool del = c == u"del", mov = c == u"mov";
    cmd.kind = del ? TPxFileCommand::Delete : mov ? TPxFileCommand::Move : TPxFileCommand::Rename;
    cmd.file = TextOr(msg, u"file");
    cmd.newName = TextOr(msg, u"new");
    // For del, mov and ren the file and folder rights are passed on separately, and RunCommand
    // applies the one that fits the kind of path it finds.
    cmd.folders = Allowed(del ? frFolderDelete : mov ? frFolderMove : frFolderRename, user);
    cmd.files = Allowed(del ? frFileDelete : mov ? frFileMove : frFileRename, user);
    if (!cmd.folders && !cmd.files) return;
  } else if (c == u"run") {
    if (!Allowed(frShellExecute, user)) return;
    cmd = {TPxFileCommand::Run, TextOr(msg, u"file"), TextOr(msg, u"par")};
  } else {
    return;
  }
  // Only failures are logged, together with the requesting user.
  const std::string line = RunCommand(cmd);
  if (!line.empty()) Log("FILES: " + line + " (for " + toUtf8(user) + ")");
}

// ---------------------------------------------------------------- notifications

void TPxPFileTransfer::NotifyConn(TPxHttpConnection* sender, const PxText& user, Conn what) {
  const TPxFileTransEvent& ev = what == Conn::Init   ? On_FileTransInit
                                : what == Conn::Open ? On_FileTransOpen
                                                     : On_FileTransClose;
  if (ev) CallEvent(sender, [&] { ev(this, user); });
  // A UI is requested through OnNewUI only for Init and Open, and only when none is linked for the
  // user.
  if (what != Conn::Close && OnNewUI && !UIFor(user)) CallEvent(sender, [&] { OnNewUI(this, user); });
  WithUI(user, [&](TPxAbsPFileTransferUI& ui) {
    if (what == Conn::Init)
      ui.HandleInit(sender);
    else if (what == Conn::Open)
      ui.HandleOpen(sender);
    else
      ui.HandleClose(sender);
  });
}

void TPxPFileTransfer::NotifyProgress(TPxHttpConnection* sender,
                                      const PxText& user,
                                      Progress what,
                                      const PxText& fileName,
                                      const PxText& path,
                                      std::int64_t size) {
  const TPxFileProgressEvent* ev = nullptr;
  switch (what) {
    case Progress::SendStart:
      ev = &On_FileSendStart;
      break;
    case Progress::Send:
      ev = &On_FileSend;
      break;
    case Progress::SendUpdate:
      ev = &On_FileSendUpdate;
      break;
    case Progress::SendStop:
      ev = &On_FileSendStop;
      break;
    case Progress::SendCancel:
      ev = &On_FileSendCancel;
      break;
    case Progress::RecvStart:
      ev = &On_FileRecvStart;
      break;
    case Progress::Recv:
      ev = &On_FileRecv;
      break;
    case Progress::RecvStop:
      ev = &On_FileRecvStop;
      break;
    case Progress::RecvCancel:
      ev = &On_FileRecvCancel;
      break;
  }
  // Events take (name, path, size) while the UI handlers take (name, size, path); both switches
  // must cover every Progress value.
  if (*ev) CallEvent(sender, [&] { (*ev)(this, user, fileName, path, size); });
  WithUI(user, [&](TPxAbsPFileTransferUI& ui) {
    switch (what) {
      case Progress::SendStart:
        return ui.HandleSendStart(sender, fileName, size, path);
      case Progress::Send:
        return ui.HandleSend(sender, fileName, size, path);
      case Progress::SendUpdate:
        return ui.HandleSendUpdate(sender);
      case Progress::SendStop:
        return ui.HandleSendStop(sender, fileName, size, path);
      case Progress::SendCancel:
        return ui.HandleSendCancel(sender, fileName, size, path);
      case Progress::RecvStart:
        return ui.HandleRecvStart(sender, fileName, size, path);
      case Progress::Recv:
        return ui.HandleRecv(sender, fileName, size, path);
      case Progress::RecvStop:
        return ui.HandleRecvStop(sender, fileName, size, path);
      case Progress::RecvCancel:
        return ui.HandleRecvCancel(sender, fileName, size, path);
    }
  });
}

// ---------------------------------------------------------------- link registry

TPxAbsPFileTransferUI* TPxPFileTransfer::UIFor(const PxText& UserName) const {
  return FLinks.Find(UserName);
}

void TPxPFileTransfer::WithUI(const PxText& user, const std::function<void(TPxAbsPFileTransferUI&)>& fn) {
  // UI calls are routed through FLinks to the main thread.
  FLinks.With(user, MainThread(), fn);
}

void TPxPFileTransfer::WithEveryUI(const std::function<void(TPxAbsPFileTransferUI&)>& fn) {
  FLinks.WithEvery(MainThread(), fn);
}

}  // namespace px
