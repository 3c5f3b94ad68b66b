#include "app/session_windows.h"

#include "app/app_settings.h"
#include "app/desktop_saver_session.h"

namespace px::app {

QString DesktopPictureFolder() {
  return TOptions::Instance().Path().LocalAppData() + "SAVE/";
}

TRemoteDesktopWindow CreateRemoteDesktopWindow() {
  auto* session = new TDesktopSaverSession(DesktopPictureFolder());
  return {&session->UI(), nullptr};
}

// The file transfer and chat modules have no windows in this program yet.
void OpenFileTransferWindow(const PxText&) {}
void OpenChatWindow(const PxText&) {}

}  // namespace px::app
