/*
 * Creates and shows the windows for chat and file transfer sessions, creates the remote desktop
 * window, and sends files through a file transfer module. The open functions create top-level
 * windows with new and no parent, then bring them to the front. The send functions catch
 * std::exception for each file, so one failure does not stop the rest.
 */
#include "app/session_windows.h"

#include <QApplication>
#include <QDir>
#include <QStringList>
#include <stdexcept>

#include "app/app_settings.h"
#include "app/event_log.h"
#include "chat/chat.h"
#include "chat/ui/chat_form.h"
#include "desktop/control/desktop_control.h"
#include "desktop/viewer_qt/desktop_viewer_form.h"
#include "filetransfer/file_transfer.h"
#include "filetransfer/ui/file_browser_form.h"
#include "filetransfer/ui/file_transfer_form.h"

namespace px::app {

namespace {

void ShowInFront(QWidget& window) {
  window.show();
  // A minimised or maximised window is only shown; raise and activate happen only for a window in
  // the normal state.
  if (window.windowState() == Qt::WindowNoState) {
    window.raise();
    window.activateWindow();
  }
}

}  // namespace

QString DesktopPictureFolder() {
  return TOptions::Instance().Path().LocalAppData() + "SAVE/";
}

PxText PrepareInbox() {
  const QString folder = TOptions::Instance().Path().LocalAppData() + "Inbox/";
  // mkpath also succeeds when the folder already exists, so only a failure to create it throws.
  if (!QDir().mkpath(folder))
    throw std::runtime_error("cannot create the inbox " + folder.toStdString());
  return folder.toStdU16String();
}

TDesktopViewerForm* CreateRemoteDesktopWindow() {
  return new TDesktopViewerForm();
}

void SendLocalFiles(TPxPFileTransfer& files, const PxText& user, const QStringList& localPaths) {
  for (const QString& path : localPaths) {
    try {
      files.Send(user, path.toStdU16String(), u"");
    } catch (const std::exception&) {
      QApplication::beep();  // a name that cannot be a path here
    }
  }
}

void SendCopiedFile(TPxPFileTransfer& files, const PxText& user, const PxText& file) {
  try {
    files.Send(user, file, u"");
  } catch (const std::exception& e) {
    TEventLog::Instance().Log("FILES: " + QString::fromStdU16String(file) + ": " + e.what());
  }
}

void OpenFileTransferWindow(TPxPFileTransfer& module, const PxText& user, const QString& rid, bool autoExplore) {
  auto* window = new ui::TrdFileTransfer();
  window->setRemoteId(rid);
  window->UI().setUserName(user);
  window->UI().setModule(&module);
  window->setWithExplorer(true);
  window->setAutoExplore(autoExplore);
  // The state is cleared so that ShowInFront raises and activates the window.
  window->setWindowState(Qt::WindowNoState);
  ShowInFront(*window);
}

void OpenChatWindow(TPxPChat& chat, TPxPDesktopControl& desktop, TPxPFileTransfer& files, const PxText& room) {
  auto* window = new ui::TrdChatForm();
  window->setDesktopControl(&desktop);
  // files is captured by reference and room by copy, so the transfer module must outlive the chat
  // window.
  window->setFileTrans([&files, room](const QStringList& paths) { SendLocalFiles(files, room, paths); });
  window->UI().setUserName(room);
  window->UI().setModule(&chat);
  ShowInFront(*window);
}

}  // namespace px::app
