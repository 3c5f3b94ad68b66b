// TMainForm: the program's only window at rest (fixed 814 × 485, caption "پکسالدو"). Shows
// the welcome picture for three seconds, then the home page, and starts the host module.
// Header picture buttons switch pages and open the feedback and about dialogs; the footer
// shows the latest status message and the get/put connection state. Dragging the header
// moves the window. Closing it while sessions are open asks first.
#pragma once

#include <QMainWindow>
#include <QPoint>
#include <QTimer>

#include "app/status_events.h"

class QAction;
class QLabel;
class QToolButton;

namespace px::app {

class TBaseFrame;
class TControlModule;
class THostModule;

class TMainForm : public QMainWindow {
  Q_OBJECT
 public:
  TMainForm(THostModule& host, TControlModule& control, QWidget* parent = nullptr);
  ~TMainForm() override;

  // Page switching; frameClass is "TControlFrame" or "TNewsFrame".
  void ShowFrame(const QString& frameClass);
  void CloseFrame();
  TBaseFrame* CurrentFrame() const { return FCurrentFrame; }

  void OnStatusEvent(const TStatusChangeEvent& e);
  void OnStateEvent(const TStateChangeEvent& e);

  // Parameters from this program's command line or handed over by a second start.
  void ProcessParams(const QStringList& params);
  // Comes to the front (restoring a minimised or hidden window).
  void EnsureRestore();

  // Sessions that closing the window would end.
  int OpenSessions() const;

  QAction *aRemote, *aNews, *aFeedback, *aAbout, *aNextSkin;
  QLabel* lbStatus;

 protected:
  void showEvent(QShowEvent* e) override;
  void closeEvent(QCloseEvent* e) override;
  bool eventFilter(QObject* watched, QEvent* e) override;

 private:
  void Welcome();
  void WelcomeDone();
  void ConnectWhenReady();

  THostModule& FHost;
  TControlModule& FControl;
  QWidget* pHeader;
  QWidget* pContext;
  QWidget* pFooter;
  QLabel* lbStatusPicture;
  QLabel* lbBuildVersion;
  QLabel* imgGetState;
  QLabel* imgPutState;
  QLabel* FWelcome = nullptr;
  TBaseFrame* FCurrentFrame = nullptr;
  QTimer tmHideStatus;
  QTimer FConnectTimer;
  QString FPendingConnect;
  bool FShownOnce = false;
  bool FDragging = false;
  QPoint FDragFrom;
};

// The build number: the fourth part of the program's version.
QString BuildNumber();
// "third.fourth" of the version, as the about dialog shows it.
QString ShortVersion();

}  // namespace px::app
