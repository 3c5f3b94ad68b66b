// TDesktopViewerForm: the window in which the local user sees and controls one
// remote computer. It hosts the viewer link (UI()) and the viewer control, and
// adds windowed, full screen, 1:1 and scaled views, the toolbar shown from the
// top-left corner, the host settings panel, the status texts, the Windows-key
// shortcuts and files dropped on the window.
//
// Created by the control module on the main thread: configure UI() (MapKeys,
// SmoothScale, ExactCursor, ControlMode, UserName, then Module), then show the
// window. It is a top-level window that frees itself when closed, and it closes
// only when its link has detached from the module (a close while a notification
// runs is refused; the module's later log-out closes it again).
#pragma once

#include <QStringList>
#include <QWidget>
#include <functional>

#include "desktop/control/desktop_control_ui.h"
#include "desktop/viewer_qt/desktop_viewer_link.h"

class QAction;
class QColor;
class QLabel;
class QScrollArea;
class QTimer;
class QToolButton;

namespace px {

class TPxPDesktopViewer;
class TDesktopViewerSettingsPanel;

class TDesktopViewerForm : public QWidget {
 public:
  explicit TDesktopViewerForm(QWidget* parent = nullptr);
  ~TDesktopViewerForm() override;

  // The viewer link the caller configures.
  TPxPDesktopControlUI& UI() { return myUI; }

  // Files dropped on the window, for the file transfer module: the remote user
  // and the local paths. Unset: drops are refused.
  std::function<void(const PxText& user, const QStringList& localPaths)> OnFilesDropped;

  // The remote computer's numeric ID for the title (the user name when not
  // set).
  void setRID(const QString& rid) { FRID = rid; }
  QString RID() const { return FRID.isEmpty() ? QString::fromStdU16String(myUI.UserName()) : FRID; }

  // --- views
  void InitScreen();  // windowed
  void FullScreen();
  bool IsFullScreen() const { return FFullScreen; }
  bool IsScaled() const { return FScaled; }
  // The full-screen button.
  void ToggleFullScreen();

  // --- parts, for the toolbar and for tests
  TPxPDesktopViewer* Viewer() const { return pImage; }
  QLabel* Status() const { return sStatus; }
  QWidget* Toolbar() const { return panOptions; }
  TDesktopViewerSettingsPanel* SettingsPanel() const { return panSettings; }
  void ShowToolbar();
  void OpenSettings();
  QAction* Action(const char* name) const;

 protected:
  bool event(QEvent* e) override;
  bool eventFilter(QObject* watched, QEvent* e) override;
  void closeEvent(QCloseEvent* e) override;
  void hideEvent(QHideEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;
  void dragEnterEvent(QDragEnterEvent* e) override;
  void dropEvent(QDropEvent* e) override;

 private:
  void BuildActions();
  void BuildToolbar();
  bool KeyDown(QKeyEvent& e);
  bool KeyUp(QKeyEvent& e);
  void PictureMouseDown(QMouseEvent& e);
  void PictureMouseMove(QMouseEvent& e);
  void PictureMouseUp(QMouseEvent& e);
  // Shows the toolbar when the pointer (in scroll-box coordinates) is in the
  // corner.
  void MaybeShowToolbar(int x, int y);
  void HidePanels();
  void FocusLost();
  void CheckForeground();
  bool Controlling() const;
  bool RemoteFits() const;
  void SetScaled(bool scaled);
  void ShowStatus(const QString& text, const QColor& color);
  void SmallWindow();
  void PlaceStatus();
  void SendShutdown();

  void OnOpen();
  void OnData();
  void OnClosed(const char* suffix, const QString& text);

  TDesktopViewerLink myUI;
  QScrollArea* Scroll = nullptr;
  TPxPDesktopViewer* pImage = nullptr;
  QLabel* sStatus = nullptr;
  QWidget* panOptions = nullptr;
  TDesktopViewerSettingsPanel* panSettings = nullptr;
  QTimer* DesktopTimer = nullptr;
  QString FRID;

  bool FScaled = true;
  bool FFullScreen = false;
  int LMouseX = 0, LMouseY = 0;
  bool LMouseD = false, LMouseDown = false, RMouseDown = false;
  bool LWinDown = false, RWinDown = false;
};

}  // namespace px
