// The one place where the host and control modules get windows for the sessions their
// gateway modules report (OnNewUI). Each session window owns its link and frees itself when
// closed. Main thread only.
#pragma once

#include <QWidget>

#include "desktop/control/desktop_control_ui.h"
#include "values/types.h"

namespace px::app {

struct TRemoteDesktopWindow {
  TPxPDesktopControlUI* UI = nullptr;  // owned by the window
  QWidget* Window = nullptr;           // null while the desktop goes to picture files
};

// A new remote desktop window; the caller configures UI() and links it to its module.
TRemoteDesktopWindow CreateRemoteDesktopWindow();

// File transfer and chat windows.
void OpenFileTransferWindow(const PxText& user);
void OpenChatWindow(const PxText& user);

// The folder remote desktops are written to while they have no window.
QString DesktopPictureFolder();

}  // namespace px::app
