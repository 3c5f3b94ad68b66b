/*
 * Turns one viewer-side file session with a single host into blocking calls, using a file transfer
 * module and its progress link. The constructor routes every link event into shared state: open
 * and closed flags, a loss reason, per-folder listings, and counters of finished and cancelled
 * transfers. List, Put, Get and Command each send a request and then call Wait. Wait runs the
 * event loop in 10 ms slices until a test over that state passes, and it throws on a stop, a loss,
 * a close, or silence longer than the timeout. Close does nothing unless Open saw the session
 * open.
 */
#include "apps/files/remote_files.h"

#include "apps/common/app_common.h"
#include "gateway/gate_client.h"

namespace px::apps {

using Clock = std::chrono::steady_clock;

// The host name goes to both the module's access check and the link. Every callback below captures
// this, so events the loop delivers must not outlive the object.
RemoteFiles::RemoteFiles(TAbsGateClient& cli, TPxEventLoop& loop, const PxText& host, std::chrono::seconds timeout)
    : FCli(cli), FLoop(loop), FHost(host), FTimeout(timeout) {
  // Only the host we asked for may open a file session with us, and it may not choose where
  // its files go here.
  FModule.OnQueryAccess = [this](TPxPModule*, const PxText& user, bool& ok) { ok = equalsFolded(user, FHost); };
  FModule.setGUploadAnywhere(false);
  FModule.setGUploadAnywhere_Super(false);
  FModule.setClient(&cli);
  FLink.setUserName(host);
  FLink.setModule(&FModule);
  FLink.OnOpen = [this](TPxPFileTransferUI*) { FOpen = true; };
  FLink.OnClose = [this](TPxPFileTransferUI*) { FClosed = true; };
  FLink.OnError = [this](TPxPFileTransferUI*) { FLost = "lost the gateway"; };
  FLink.OnLogOut = [this](TPxPFileTransferUI*) {
    // A gateway error that came first keeps its own reason instead of being overwritten by the
    // logout.
    if (FLost.empty()) FLost = "logged out of the gateway";
  };
  // Each notification moves FLastProgress, so Wait's silence timeout counts from the latest
  // activity and not from when the call began.
  auto progress = [this](TPxPFileTransferUI*) {
    FLastProgress = Clock::now();
    if (OnProgress) OnProgress();
  };
  FLink.OnSendStart = FLink.OnSend = FLink.OnRecvStart = FLink.OnRecv = progress;
  FLink.OnSendUpdate = progress;
  FLink.OnSendStop = [this](TPxPFileTransferUI* l) {
    // Put and Get copy this counter before they start and wait for it to grow, so each finished
    // file counts once.
    ++FStops;
    FLastProgress = Clock::now();
    if (OnFileDone) OnFileDone("sent " + toUtf8(l->Send_FileName()));
  };
  FLink.OnRecvStop = [this](TPxPFileTransferUI* l) {
    ++FStops;
    FLastProgress = Clock::now();
    if (OnFileDone) OnFileDone("received " + toUtf8(l->Recv_FileName()));
  };
  // Cancels are counted apart from stops so that Put and Get can tell a cancelled transfer from a
  // completed one.
  FLink.OnSendCancel = FLink.OnRecvCancel = [this](TPxPFileTransferUI*) { ++FCancels; };
  FLink.OnFileList = [this](TPxPFileTransferUI* l) {
    std::vector<RemoteEntry> rows;
    if (TPxDataSet* d = l->FolderData()) {
      // An empty folder name means the listing holds drives: its rows are read from "drive" and
      // "type" instead of "file" and "attr", and every drive counts as a folder.
      const bool drives = l->FolderName().empty();
      for (d->First(); !d->Eof(); d->Next()) {
        RemoteEntry e;
        try {
          e.name = d->asText(drives ? u"drive" : u"file");
          // A file row is a folder when bit 0x10 of its attr is set.
          e.folder = drives || (d->asInteger(u"attr") & 0x10) != 0;
          e.attr = drives ? d->asInteger(u"type") : d->asInteger(u"attr");
          // A null size is stored as 0, and a null age leaves the optional empty.
          e.size = d->isNull(u"size") ? 0 : d->asLargeInt(u"size");
          if (!drives && !d->isNull(u"age")) e.age = d->asDateTime(u"age");
        } catch (const std::exception&) {
          continue;  // a row we cannot read is not shown
        }
        rows.push_back(std::move(e));
      }
    }
    // The listing is stored under the link's folder name, which is the key List waits on. A later
    // listing of the same folder replaces the earlier one.
    FListings[l->FolderName()] = std::move(rows);
  };
}

RemoteFiles::~RemoteFiles() {
  // The link is detached from the module and the module from the client, the reverse of the wiring
  // in the constructor.
  FLink.setModule(nullptr);
  FModule.setClient(nullptr);
}

void RemoteFiles::CheckLost() const {
  // The loss reason is checked before the close flag, so when both are set the reported error
  // names the loss.
  if (!FLost.empty()) throw EFilesError(FLost);
  if (FClosed) throw EFilesError("the host closed the file session");
}

// For example, with FTimeout at 30 s and the last progress 31 s ago, Wait throws "lost the
// gateway: <why>" if GatewayError has stored a reason, and otherwise "<what>: nothing for 30 s".
void RemoteFiles::Wait(const std::function<bool()>& done, const std::string& what) {
  // Silence is measured from the start of this wait and not from an earlier step.
  FLastProgress = Clock::now();
  while (!done()) {
    if (StopRequested()) throw EFilesError("stopped");
    CheckLost();
    if (Clock::now() - FLastProgress > FTimeout) {
      std::string gateway;
      {
        // The lock is needed because GatewayError may write the string from any thread.
        std::lock_guard lock(FGatewayMu);
        gateway = FGatewayError;
      }
      if (!gateway.empty()) throw EFilesError("lost the gateway: " + gateway);
      throw EFilesError(what + ": nothing for " + std::to_string(FTimeout.count()) + " s");
    }
    FLoop.runFor(std::chrono::milliseconds(10));
  }
  // The test can pass in the same loop turn that closed or lost the session, so the state is
  // checked once more before returning.
  CheckLost();
}

// This uses its own deadline instead of FTimeout, and progress does not extend it. Only a loss, a
// stop or the deadline end the wait early; FClosed is not looked at.
void RemoteFiles::Open(std::chrono::seconds accessTimeout) {
  FLink.Open();
  const auto until = Clock::now() + accessTimeout;
  while (!FOpen) {
    if (StopRequested()) throw EFilesError("stopped");
    if (!FLost.empty()) throw EFilesError(FLost);
    if (Clock::now() >= until)
      throw EFilesError("the host did not open a file session within " + std::to_string(accessTimeout.count()) +
                        " s (access refused?)");
    FLoop.runFor(std::chrono::milliseconds(10));
  }
}

void RemoteFiles::Close() {
  if (!FOpen) return;
  FLink.Close();
  // Let the leave reach the gateway before the program logs out.
  FLoop.runUntil([this] { return static_cast<TPxGateCli&>(FCli).Flushed(); }, std::chrono::seconds(5));
}

std::vector<RemoteEntry> RemoteFiles::List(const PxText& folder) {
  // The old entry is erased first so that an earlier listing of the same folder cannot satisfy the
  // wait.
  FListings.erase(folder);
  FLink.GetFileList(folder, u"");
  Wait([&] { return FListings.count(folder) > 0; }, "no listing of \"" + toUtf8(folder) + "\" (browsing refused?)");
  // This returns a copy, and the entry stays in FListings until the next List of the same folder.
  return FListings[folder];
}

namespace {
// The host's separator: "/" whenever the path has one (a "\\" is then part of a name).
char16_t SeparatorOf(const PxText& path) {
  return path.find(u'/') != PxText::npos ? u'/' : u'\\';
}
}  // namespace

// For example, ("C:\\Data", "a.txt") gives "C:\\Data\\a.txt" and ("/home/", "a") gives "/home/a".
// An empty folder gives the name alone, which is how drives are addressed.
PxText RemoteFiles::Join(const PxText& folder, const PxText& name) {
  if (folder.empty()) return name;
  const char16_t sep = SeparatorOf(folder);
  return folder.back() == sep ? folder + name : folder + sep + name;
}

// Trailing separators are dropped, except a lone one. For example, "/home/u/" gives "/home", "/x"
// gives "/", "C:\\Data" gives "C:", and "name" gives an empty text, which is the drive list.
PxText RemoteFiles::Parent(const PxText& path) {
  PxText p = path;
  const char16_t sep = SeparatorOf(path);
  while (p.size() > 1 && p.back() == sep) p.pop_back();
  const auto cut = p.find_last_of(sep);
  if (cut == PxText::npos) return PxText();
  return cut == 0 ? p.substr(0, 1) : p.substr(0, cut);
}

// For example, "/home/u/" gives "u", "/" gives "/", and "C:" gives "C:".
PxText RemoteFiles::Name(const PxText& path) {
  PxText p = path;
  const char16_t sep = SeparatorOf(path);
  while (p.size() > 1 && p.back() == sep) p.pop_back();
  const auto cut = p.find_last_of(sep);
  return cut == PxText::npos ? p : p.substr(cut + 1);
}

// Each call asks the host for the whole parent listing and throws like List when none arrives.
// Names are compared exactly, with case.
std::optional<RemoteEntry> RemoteFiles::Find(const PxText& path) {
  const PxText name = Name(path);
  for (const RemoteEntry& e : List(Parent(path)))
    if (e.name == name) return e;
  return std::nullopt;
}

void RemoteFiles::Put(const PxText& local, const PxText& remoteDir, const TPxResumeOffsets* resume) {
  // Taking the counter values before sending means only a stop or cancel that happens after this
  // call can end the wait.
  const int stops = FStops, cancels = FCancels;
  FModule.Send(FHost, local, remoteDir, nullptr, resume);
  Wait([&] { return FStops > stops || FCancels > cancels; },
       "the host did not take \"" + toUtf8(local) + "\" (uploads refused?)");
  // Completion is treated as success unless a cancel arrived. If both arrived during the wait, the
  // cancel wins.
  if (FCancels > cancels) throw EFilesError("the upload of \"" + toUtf8(local) + "\" was cancelled");
}

void RemoteFiles::Get(const PxText& remote, const PxText& localDir) {
  // The inbox path is set on the module before the fetch so the file lands in localDir. It stays
  // set for later transfers.
  FModule.setFileInboxPath(localDir);
  const int stops = FStops, cancels = FCancels;
  FLink.Fetch(remote, u"");
  Wait([&] { return FStops > stops || FCancels > cancels; },
       "the host sent nothing for \"" + toUtf8(remote) + "\" (downloads refused?)");
  if (FCancels > cancels) throw EFilesError("the download of \"" + toUtf8(remote) + "\" was cancelled");
}

// The link has no reply for commands, so the finished listing of parent is the sign the command
// was handled. This throws whatever List's wait throws.
void RemoteFiles::Command(const std::function<void(TPxPFileTransferUI&)>& send, const PxText& parent) {
  send(FLink);
  List(parent);
}

}  // namespace px::apps
