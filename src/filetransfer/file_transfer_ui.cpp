/*
 * Tracks one remote user's transfer progress for the UI link. The module's notifications arrive as
 * Handle* calls, which update the send and receive counters and the per-name folder records, then
 * fire the matching user event. Rate, ETA and elapsed time are derived from each direction's start
 * tick and completed bytes. FUserCnt counts opens, so OnOpen fires only on the first open and
 * OnClose only on the last close. The call and file-list data pointers are readable only while
 * their event runs.
 */
#include "filetransfer/file_transfer_ui.h"

#include <chrono>

#include "values/number_text.h"

namespace px {

TPxPFileTransferUI::TPxPFileTransferUI() {
  // Default millisecond clock from steady_clock, kept as a member so it can be replaced; every
  // start stamp and Elapsed reads it.
  TickCount = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  };
}

TPxPFileTransferUI::~TPxPFileTransferUI() {
  // Detaching from the module may throw, and a destructor must not, so any exception is swallowed.
  try {
    setModule(nullptr);
  } catch (...) {
  }
}

void TPxPFileTransferUI::setActive(bool v) {
  if (v)
    Open();
  else
    Close();
}

// Empty events are skipped. With a module attached, the event goes through its CallEvent; without
// one it runs on the calling thread.
void TPxPFileTransferUI::Fire(const TPxFileTransferUIEvent& ev, TPxHttpConnection* Sender) {
  if (!ev) return;
  TPxPFileTransfer* m = Module();
  if (m)
    m->CallEvent(Sender, [&] { ev(this); });
  else
    ev(this);
}

void TPxPFileTransferUI::ResetSend() {
  FSendFilesCnt = 0;
  FSendFolders.clear();
  FSendFileName.clear();
  FSendFromFolder.clear();
  FSendStart = 0;
  FSendFirst = false;
  // The chained assignment zeroes all five counters.
  FSendCompleted = FSendPrepared = FSendSize = FSendNow = FSendMax = 0;
}

void TPxPFileTransferUI::ResetRecv() {
  FRecvFilesCnt = 0;
  FRecvFolders.clear();
  FRecvFileName.clear();
  FRecvToFolder.clear();
  FRecvStart = 0;
  FRecvFirst = false;
  FRecvCompleted = FRecvSize = FRecvNow = FRecvMax = 0;
}

// Looks up the per-name folder record. An empty name always throws. With must set, the record must
// already exist from a start handler, otherwise EPxInfo is thrown; without it, an empty record is
// created.
TPxPFileTransferUI::Folder& TPxPFileTransferUI::Record(Folders& f, const PxText& FileName, bool must) {
  if (FileName.empty()) throw EPxInfo("Folder undefined");
  auto it = f.find(FileName);
  if (it == f.end()) {
    if (must) throw EPxInfo("File \"" + toUtf8(FileName) + "\" not initialized for upload.");
    it = f.emplace(FileName, Folder{}).first;
  }
  return it->second;
}

// ---------------------------------------------------------------- connection

void TPxPFileTransferUI::HandleInit(TPxHttpConnection* Sender) {
  ResetSend();
  ResetRecv();
  Fire(OnInit, Sender);
}

void TPxPFileTransferUI::HandleOpen(TPxHttpConnection* Sender) {
  // Post-increment means OnOpen fires only on the 0 to 1 step. After two opens and one close the
  // count is 1 and OnClose has not fired.
  if (FUserCnt++ == 0) Fire(OnOpen, Sender);
}

void TPxPFileTransferUI::HandleClose(TPxHttpConnection* Sender) {
  // A close without a matching open is ignored, so the count never goes negative.
  if (FUserCnt <= 0) return;
  if (--FUserCnt == 0) {
    ResetSend();
    ResetRecv();
    Fire(OnClose, Sender);
  }
}

void TPxPFileTransferUI::HandleError(TPxHttpConnection* Sender) {
  // An error drops every open at once, unlike HandleClose.
  FUserCnt = 0;
  ResetSend();
  ResetRecv();
  Fire(OnError, Sender);
}

void TPxPFileTransferUI::HandleLogOut(TPxHttpConnection* Sender) {
  FUserCnt = 0;
  ResetSend();
  ResetRecv();
  Fire(OnLogOut, Sender);
}

// ---------------------------------------------------------------- sending

void TPxPFileTransferUI::HandleSendStart(TPxHttpConnection* Sender,
                                         const PxText& FileName,
                                         std::int64_t size,
                                         const PxText& path) {
  Folder& r = Record(FSendFolders, FileName, false);
  // Only the first start of a batch stamps the clock. FSendFirst is true only while OnSendStart
  // runs and is cleared afterwards.
  if (FSendStart == 0) {
    FSendStart = TickCount();
    FSendFirst = true;
  } else {
    FSendFirst = false;
  }
  ++FSendFilesCnt;
  ++r.cnt;
  // Sizes accumulate per name, so the same name started twice sums both. FSendMax holds only this
  // file's size.
  r.size += size;
  FSendSize += size;
  FSendNow = 0;
  FSendMax = size;
  FSendFileName = FileName;
  FSendFromFolder = path;
  Fire(OnSendStart, Sender);
  FSendFirst = false;
}

void TPxPFileTransferUI::HandleSend(TPxHttpConnection* Sender,
                                    const PxText& FileName,
                                    std::int64_t size,
                                    const PxText& path) {
  Folder& r = Record(FSendFolders, FileName, false);
  // Bytes sent go into FSendPrepared and become FSendCompleted only at HandleSendUpdate, so
  // Send_KBit and Send_ETA move in steps.
  FSendPrepared += size;
  FSendFileName = FileName;
  FSendFromFolder = path;
  r.sent += size;
  FSendNow = r.sent;
  FSendMax = r.size;
  Fire(OnSend, Sender);
}

void TPxPFileTransferUI::HandleSendUpdate(TPxHttpConnection* Sender) {
  FSendCompleted = FSendPrepared;
  Fire(OnSendUpdate, Sender);
  // Send state resets after an update only when no started file is still counted.
  if (FSendFilesCnt == 0) ResetSend();
}

void TPxPFileTransferUI::SendEnd(TPxHttpConnection* Sender,
                                 const PxText& FileName,
                                 std::int64_t size,
                                 const PxText& path,
                                 const TPxFileTransferUIEvent& ev) {
  Folder& r = Record(FSendFolders, FileName, false);
  --FSendFilesCnt;
  FSendPrepared += size;
  FSendFileName = FileName;
  FSendFromFolder = path;
  // Only the last end for a name settles its record: FSendSize is corrected by sent minus
  // announced. For example, with 1000 announced and 600 sent, a cancel with size 0 lowers
  // FSendSize by 400, and the record is dropped.
  if (--r.cnt <= 0) {
    r.sent += size;
    FSendNow = FSendMax = r.sent;
    FSendSize = FSendSize + r.sent - r.size;
    FSendFolders.erase(FileName);
  }
  Fire(ev, Sender);
}

void TPxPFileTransferUI::HandleSendStop(TPxHttpConnection* Sender, const PxText& F, std::int64_t s, const PxText& p) {
  SendEnd(Sender, F, s, p, OnSendStop);
}
void TPxPFileTransferUI::HandleSendCancel(TPxHttpConnection* Sender, const PxText& F, std::int64_t s, const PxText& p) {
  SendEnd(Sender, F, s, p, OnSendCancel);
}

// ---------------------------------------------------------------- receiving

void TPxPFileTransferUI::HandleRecvStart(TPxHttpConnection* Sender,
                                         const PxText& FileName,
                                         std::int64_t size,
                                         const PxText& path) {
  Folder& r = Record(FRecvFolders, FileName, false);
  if (FRecvStart == 0) {
    FRecvStart = TickCount();
    FRecvFirst = true;
  } else {
    FRecvFirst = false;
  }
  ++FRecvFilesCnt;
  ++r.cnt;
  r.size += size;
  FRecvSize += size;
  FRecvNow = 0;
  FRecvMax = size;
  FRecvFileName = FileName;
  FRecvToFolder = path;
  Fire(OnRecvStart, Sender);
  FRecvFirst = false;
}

void TPxPFileTransferUI::HandleRecv(TPxHttpConnection* Sender,
                                    const PxText& FileName,
                                    std::int64_t size,
                                    const PxText& path) {
  // must is set here, so a chunk for a name with no earlier HandleRecvStart throws.
  Folder& r = Record(FRecvFolders, FileName, true);
  // Received bytes count as completed at once, unlike the send side.
  FRecvCompleted += size;
  FRecvFileName = FileName;
  FRecvToFolder = path;
  r.sent += size;
  FRecvNow = r.sent;
  FRecvMax = r.size;
  Fire(OnRecv, Sender);
}

void TPxPFileTransferUI::RecvEnd(TPxHttpConnection* Sender,
                                 const PxText& FileName,
                                 std::int64_t size,
                                 const PxText& path,
                                 const TPxFileTransferUIEvent& ev) {
  Folder& r = Record(FRecvFolders, FileName, true);
  --FRecvFilesCnt;
  FRecvCompleted += size;
  FRecvFileName = FileName;
  FRecvToFolder = path;
  if (--r.cnt <= 0) {
    r.sent += size;
    FRecvNow = FRecvMax = r.sent;
    FRecvSize = FRecvSize + r.sent - r.size;
    FRecvFolders.erase(FileName);
  }
  Fire(ev, Sender);
  // Receive state resets as soon as no file remains; the send side waits for HandleSendUpdate
  // instead.
  if (FRecvFilesCnt == 0) ResetRecv();
}

void TPxPFileTransferUI::HandleRecvStop(TPxHttpConnection* Sender, const PxText& F, std::int64_t s, const PxText& p) {
  RecvEnd(Sender, F, s, p, OnRecvStop);
}
void TPxPFileTransferUI::HandleRecvCancel(TPxHttpConnection* Sender, const PxText& F, std::int64_t s, const PxText& p) {
  RecvEnd(Sender, F, s, p, OnRecvCancel);
}

// ---------------------------------------------------------------- other

void TPxPFileTransferUI::HandleCallReceived(TPxHttpConnection* Sender, TPxFunctionInfo* Data) {
  // Without a handler, Data is never stored.
  if (!OnCallReceived) return;
  FData = Data;
  // The guard nulls FData on return or throw, so the pointer is valid only during the event.
  struct Clear {
    TPxFunctionInfo*& d;
    ~Clear() { d = nullptr; }
  } clear{FData};
  Fire(OnCallReceived, Sender);
}

void TPxPFileTransferUI::HandleFileList(TPxHttpConnection* Sender, const PxText& FolderName, TPxDataSet* Data) {
  FFolderName = FolderName;
  FFolderData = Data;
  // Same guard for the folder name and data, cleared when Fire returns or throws.
  struct Clear {
    TPxPFileTransferUI* self;
    ~Clear() {
      self->FFolderName.clear();
      self->FFolderData = nullptr;
    }
  } clear{this};
  Fire(OnFileList, Sender);
}

// ---------------------------------------------------------------- derived values

std::int64_t TPxPFileTransferUI::Elapsed(std::int64_t start) const {
  // A start of 0 means not started; a clock reading not past start also gives 0.
  if (start == 0) return 0;
  const std::int64_t now = TickCount();
  return now > start ? now - start : 0;
}

std::int64_t TPxPFileTransferUI::KBit(std::int64_t start, std::int64_t done, std::int64_t total) const {
  const std::int64_t t = Elapsed(start);
  if (total <= 0 || t <= 0) return 0;
  // Bytes per millisecond times 8 equals kilobits per second. For example, 500000 bytes in 4000 ms
  // gives 125 × 8 = 1000.
  return roundHalfEven(static_cast<double>(done) / static_cast<double>(t) * 8.0);
}

PxText TPxPFileTransferUI::ETA(std::int64_t start, std::int64_t done, std::int64_t total) const {
  const std::int64_t t = Elapsed(start);
  if (total <= 0 || t <= 0) return PxText();
  // Speed is in bytes per second, so remaining bytes divided by speed gives seconds. For example,
  // 250000 bytes done in 2000 ms is 125000 B/s; with a total of 1000000 that leaves 6 s, shown as
  // "00:00:06".
  const double speed = static_cast<double>(done) / static_cast<double>(t) * 1000.0;
  if (speed <= 0) return PxText();
  return TimeText(roundHalfEven(static_cast<double>(total - done) / speed));
}

PxText TPxPFileTransferUI::TotalTime(std::int64_t start, std::int64_t total) const {
  const std::int64_t t = Elapsed(start);
  // Returns "00:00:00" rather than empty text when nothing has been measured.
  if (total <= 0 || t <= 0) return TimeText(0);
  return TimeText(roundHalfEven(static_cast<double>(t) / 1000.0));
}

std::int64_t TPxPFileTransferUI::Send_KBit() const {
  return KBit(FSendStart, FSendCompleted, FSendSize);
}
PxText TPxPFileTransferUI::Send_ETA() const {
  return ETA(FSendStart, FSendCompleted, FSendSize);
}
PxText TPxPFileTransferUI::Send_TotalTime() const {
  return TotalTime(FSendStart, FSendSize);
}
std::int64_t TPxPFileTransferUI::Recv_KBit() const {
  return KBit(FRecvStart, FRecvCompleted, FRecvSize);
}
PxText TPxPFileTransferUI::Recv_ETA() const {
  return ETA(FRecvStart, FRecvCompleted, FRecvSize);
}
PxText TPxPFileTransferUI::Recv_TotalTime() const {
  return TotalTime(FRecvStart, FRecvSize);
}

// Formats HH:MM:SS with two-digit padding and clamps negatives to 0. Hours are not capped: 3725
// gives "01:02:05" and 360000 gives "100:00:00".
PxText TPxPFileTransferUI::TimeText(std::int64_t s) {
  if (s < 0) s = 0;
  auto two = [](std::int64_t v) {
    std::string t = std::to_string(v);
    return t.size() < 2 ? "0" + t : t;
  };
  std::string out;
  std::int64_t h = 0;
  if (s >= 3600) {
    h = s / 3600;
    out = two(h) + ":";
  } else {
    out = "00:";
  }
  const std::int64_t rest = s - 3600 * h;
  std::int64_t m = 0;
  if (rest >= 60) {
    m = rest / 60;
    out += two(m) + ":";
  } else {
    out += "00:";
  }
  out += two(rest - 60 * m);
  return asciiToText(out);
}

}  // namespace px
