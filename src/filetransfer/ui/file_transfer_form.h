// TrdFileTransfer: the small transfer window of one remote user ("File Transfer"): sending
// and receiving progress on two pages, cancel buttons, the source and destination folders
// (clickable: opened with the desktop's file manager), files and folders dropped on it
// (from the desktop or any application giving text/uri-list) sent to the user, and the file
// box button.
//
// Ownership: the window owns its link (UI()); the creator sets the link's UserName, links
// its Module, then shows the window. It frees itself when closed, and closes only when its
// link detaches: a close while the module is inside one of the link's notifications waits
// for the link's log-out notification, which closes it.
//
// Threads: GUI thread. The link's events must arrive there (a gateway client with
// AutoSyncEvents and the Qt event sync).
#pragma once

#include <QPointer>
#include <QWidget>

#include <functional>

#include "filetransfer/file_transfer_ui.h"

class QLabel;
class QProgressBar;
class QPushButton;
class QTabWidget;

namespace px::ui {

class TrdFileBrowser;

class TrdFileTransfer : public QWidget {
 public:
  explicit TrdFileTransfer(QWidget* parent = nullptr);
  ~TrdFileTransfer() override;

  TPxPFileTransferUI& UI() { return myUI; }
  bool WithExplorer() const { return FBrowser; }
  void setWithExplorer(bool v);
  bool AutoExplore() const { return FAutoBrowse; }
  void setAutoExplore(bool v) { FAutoBrowse = v; }
  bool Ready() const { return FReady; }
  // The remote ID shown for the user; until set, the user name stands for it.
  void setRemoteId(const QString& rid) { rid_ = rid; }
  QString RemoteId() const;

  // Opens the file box once, later brings it to the front.
  void OpenBrowser();
  TrdFileBrowser* Browser() const { return MyBrowser.data(); }

  // Sends each local file or folder of urls; false (and a beep) without a linked module.
  bool SendDropped(const QList<QUrl>& urls);
  void CancelSend();
  void CancelReceive();
  void OpenSourceFolder();
  void OpenTargetFolder();

  // How a folder is shown to the user; the desktop's file manager unless replaced.
  std::function<void(const QString& folder)> OpenFolder;

 protected:
  void closeEvent(QCloseEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragMoveEvent(QDragMoveEvent* event) override;
  void dropEvent(QDropEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  struct Page {
    QWidget* widget = nullptr;
    QLabel *file = nullptr, *folder = nullptr, *speed = nullptr, *time = nullptr;
    std::vector<QProgressBar*> bars;
    std::vector<QLabel*> sizes;
    QPushButton* cancel = nullptr;
    bool cancelled = false;
  };

  void BuildPage(Page& page, const char* title, const char* folderCaption, const std::vector<const char*>& colours);
  void Connected(bool init);
  void Disconnected(bool error);
  void SendProgress();
  void RecvProgress();
  void Cancelled(Page& page);
  void SetBarColours(Page& page, const char* colour);  // nullptr: their own colours
  void ResetPage(Page& page);
  void MoveToCorner();

  TPxPFileTransferUI myUI;
  bool FBrowser = false, FAutoBrowse = false, FReady = false;
  QPointer<TrdFileBrowser> MyBrowser;
  QString rid_;
  bool recvToInbox_ = false;

  QWidget* titleBar_ = nullptr;
  QLabel *title_ = nullptr, *user_ = nullptr, *dropText_ = nullptr;
  QTabWidget* tabs_ = nullptr;
  Page send_, recv_;
  QPushButton* browserButton_ = nullptr;
  QPoint dragFrom_;
  bool dragging_ = false;
};

}  // namespace px::ui
