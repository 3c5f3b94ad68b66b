// THostModule: the host side of the program. Owns the host gateway client ("HOST#<HID>"),
// the desktop host module through which remote users see and control this desktop, the file
// transfer and chat modules through which they exchange files and chat with the local user,
// and a desktop control module for desktops other users push to this computer. Keeps the client
// logged in (a check every 5 s once started), asks the local user before anyone may see the
// desktop, posts status and state events and writes one event-log line per session event.
//
// Main thread only; the gateway client delivers its callbacks there (AutoSyncEvents) through
// the given event sync, which must outlive the module.
#pragma once

#include <QObject>
#include <QTimer>

#include "chat/chat.h"
#include "desktop/control/desktop_control.h"
#include "desktop/host/desktop_host.h"
#include "filetransfer/file_transfer.h"
#include "gateway/gate_client.h"
#include "rpc/event_sync.h"

namespace px::app {

class THostModule : public QObject {
  Q_OBJECT
 public:
  explicit THostModule(TPxEventSync& sync, QObject* parent = nullptr);
  ~THostModule() override;

  // Runs the client check now and then every 5 s.
  void Start();
  void Stop();
  bool Running() const { return FRunning; }

  // Writes the diagnostic report "re.txt" and its compressed copy "rz.txt" (raw zlib bytes)
  // into the current folder, or the user's data folder when that cannot be written. Once
  // per process; returns the folder written to (empty when nothing was written).
  QString GetSysInfo();

  TPxHttpGateClient PClient;
  TPxPFileTransfer PFileTrans;
  TPxPChat PChat;
  TPxPDesktopHost PDesktop;
  TPxPDesktopControl PDesktopControl;

 private:
  void CheckClient();
  void StartClient();
  // Not modal: those already served go on while the local user decides.
  void QueryAccessLater(const PxText& user, TPxAccessAnswer answer, bool addToMyGroup);
  void DescribeCaller(const PxText& user, QString& name, QString& text, QString& organization);
  void ConnState(bool get, TPxPHttpConnStatus status);
  QString RidOf(const PxText& user);

  QTimer timCheckSvc;
  bool FRunning = false;
  bool FStopping = false;
  int FMyPriority = 0;  // 0 high, 1 normal, 2 idle, negative: left alone
  bool FSysInfoDone = false;
};

// The two texts of the incoming-connection question for a remote user's login information.
QString QuestionText(const QString& displayName, const QString& displayText, const QString& organization);
QString QuestionTitle(const QString& displayName, const QString& displayText, const QString& organization);

}  // namespace px::app
