// TControlFrame: the home page. The host half shows this computer's ID (grey "-" until the
// host client is logged in, then the ID in blue, refreshed every 3 s) and the quick-access
// boxes; the viewer half takes the ID of another computer and connects to it.
#pragma once

#include <QTimer>

#include "app/base_frame.h"

class QAction;
class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QToolButton;

namespace px::app {

class TControlModule;

class TControlFrame : public TBaseFrame {
  Q_OBJECT
 public:
  TControlFrame(TControlModule& control, QWidget* parent = nullptr);
  ~TControlFrame() override;

  // Runs the connect action as the button does (nothing while it is disabled).
  void RemoteDesktop();

  QLabel* lbRID;
  QLineEdit* eRID;
  QCheckBox* chkHostIsActive;
  QCheckBox* chkRunOnStartup;
  QCheckBox* chkRemoteWithPassword;
  QAction* aRemoteDesktop;

 protected:
  void DoClose() override;
  void DoInit() override;
  void DoLoadData() override;
  void DoSaveData() override;

 private:
  void CheckConnectionStatus();
  void UpdateActions();

  TControlModule& FControl;
  QPushButton* btnRemoteDesktop;
  QToolButton* btnRemoteMenu;
  QAction* aChatRequest;
  QAction* aRemoteFileBox;
  QAction* aRemoteTerminal;
  QTimer tmrCheckConnectionStatus;
  QTimer FActionUpdate;
  bool FBusy = false;
};

}  // namespace px::app
