// TControlModule: the viewer side of the program. Owns the viewer gateway client
// ("CTRL#<HID>"), the desktop control module that opens other computers' desktops, a desktop
// host with viewing and control switched off, the file transfer and chat modules and the
// viewer options. Starts its client at once and keeps it logged in (a check every 5 s), turns
// a typed ID into a desktop request and creates the session windows the modules ask for.
//
// Main thread only; callbacks arrive there through the given event sync (AutoSyncEvents),
// which must outlive the module.
#pragma once

#include <QObject>
#include <QTimer>
#include <map>

#include "app/client_lib.h"
#include "chat/chat.h"
#include "desktop/control/desktop_control.h"
#include "desktop/host/desktop_host.h"
#include "filetransfer/file_transfer.h"
#include "gateway/gate_client.h"
#include "rpc/event_sync.h"
#include "values/values.h"

namespace px::app {

// The viewer options with their defaults (held in memory for the life of the process).
void FillViewerOptions(TPxRecord& options);

class TControlModule : public QObject {
  Q_OBJECT
 public:
  // Starts the client.
  explicit TControlModule(TPxEventSync& sync, QObject* parent = nullptr);
  ~TControlModule() override;

  void Start();
  void Stop();
  bool Running() const { return FRunning; }

  // Opens the remote desktop of the computer with the typed ID. An empty ID and this
  // computer's own ID are refused with an error notice (silent abort, px::ui::EAbort); a text
  // that is not a decimal number throws std::invalid_argument; gateway failures throw
  // EPxExecuteError.
  void RemoteDesktop(const QString& typed);

  const TPxRecord& Options() const { return FOptions; }
  const std::map<std::int32_t, TClientInfo>& RemoteList() const { return FRemoteList; }

  void UpdatePriority() {}
  void ShowMyDesktop() {}
  void CheckRemoteRequirement(const QString&) {}

  TPxHttpGateClient PClient;
  TPxPDesktopControl PDesktopControl;
  TPxPDesktopHost PDesktopHost;
  TPxPChat PChat;
  TPxPFileTransfer PFileTrans;

 private:
  void CheckClient();
  void NewDesktopUI(const PxText& user);

  QTimer timCheckSvc;
  bool FRunning = false;
  TPxRecord FOptions;
  std::map<std::int32_t, TClientInfo> FRemoteList;
  // Hosts this computer asked for: only they may open a desktop here.
  TPxUserList FRequested;
};

}  // namespace px::app
