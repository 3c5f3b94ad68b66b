// The viewer side of one file session for pexaldo-files: the file transfer module and its
// progress link for one host, with blocking steps (list a folder, send, fetch, run a command)
// that keep the program's event loop running while they wait. Main thread only.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "filetransfer/file_transfer.h"
#include "filetransfer/file_transfer_ui.h"
#include "rpc/event_sync.h"

namespace px::apps {

// One entry of a remote listing.
struct RemoteEntry {
  PxText name;
  bool folder = false;
  std::int64_t size = 0;
  std::optional<TDateTime> age;
  int attr = 0;
};

// A failure the command reports (exit status 1).
class EFilesError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class RemoteFiles {
 public:
  // progress: called on every progress notification (for the progress display).
  RemoteFiles(TAbsGateClient& cli, TPxEventLoop& loop, const PxText& host, std::chrono::seconds timeout);
  ~RemoteFiles();

  // Asks the host for a file session; throws when it is refused or not answered in time.
  void Open(std::chrono::seconds accessTimeout);
  void Close();

  // A folder's entries (the drives for an empty folder). Throws when nothing comes back.
  std::vector<RemoteEntry> List(const PxText& folder);
  // The entry of path in its parent's listing, or nothing.
  std::optional<RemoteEntry> Find(const PxText& path);

  // Sends local (a file, a folder, "dir/" or a pattern) to REMOTE_DIR (empty: the inbox) and
  // waits until the last chunk went out. Throws on cancel, loss or no progress for timeout.
  void Put(const PxText& local, const PxText& remoteDir, const TPxResumeOffsets* resume);
  // Asks for remote and waits until it has arrived in the local inbox folder.
  void Get(const PxText& remote, const PxText& localDir);
  // The command, then a listing of the parent as the sign that it was handled.
  void Command(const std::function<void(TPxPFileTransferUI&)>& send, const PxText& parent);

  // The gateway connection failed (why) or works again (empty); a wait that times out while it
  // is failing blames the gateway. Any thread.
  void GatewayError(const std::string& why) {
    std::lock_guard lock(FGatewayMu);
    FGatewayError = why;
  }

  TPxPFileTransferUI& Link() { return FLink; }
  TPxPFileTransfer& Module() { return FModule; }
  std::function<void()> OnProgress;
  std::function<void(const std::string& line)> OnFileDone;

  // The host's form of folder + "/" + name ("\" when the host writes its paths that way).
  static PxText Join(const PxText& folder, const PxText& name);
  static PxText Parent(const PxText& path);
  static PxText Name(const PxText& path);

 private:
  void Wait(const std::function<bool()>& done, const std::string& what);
  void CheckLost() const;

  TAbsGateClient& FCli;
  TPxEventLoop& FLoop;
  PxText FHost;
  std::chrono::seconds FTimeout;
  TPxPFileTransfer FModule;
  TPxPFileTransferUI FLink;
  bool FOpen = false, FClosed = false;
  std::string FLost;
  std::mutex FGatewayMu;
  std::string FGatewayError;  // FGatewayMu
  std::chrono::steady_clock::time_point FLastProgress;
  int FStops = 0, FCancels = 0;
  std::map<PxText, std::vector<RemoteEntry>> FListings;
};

}  // namespace px::apps
