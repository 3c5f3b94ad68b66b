/*
 * Each session owns a viewer link (FUI) and a TrdDesktopSaver, and saves every picture the link
 * reports under the host user's name. A close, an error or a logout leads to Finish. Finish marks
 * the session as finishing and, on the next event-loop turn, closes the link. The object frees
 * itself when that close succeeds, or otherwise when the logout arrives afterwards. A file-wide
 * counter tracks the sessions that are alive.
 */
#include "app/desktop_saver_session.h"

#include <QTimer>

#include "app/event_log.h"

namespace px::app {

namespace {
int gSessions = 0;
}

TDesktopSaverSession::TDesktopSaverSession(const QString& folder, QObject* parent) : QObject(parent) {
  FSaver.setToFolder(folder.toStdString());
  ++gSessions;
  FUI.OnData = [this](TPxPDesktopControlUI*) { OnPicture(); };
  FUI.OnClose = [this](TPxPDesktopControlUI*) { Finish(); };
  FUI.OnError = [this](TPxPDesktopControlUI*) { Finish(); };
  FUI.OnLogOut = [this](TPxPDesktopControlUI*) {
    // The module's last word to a detached link: nothing will reach it any more.
    if (FFinishing) {
      deleteLater();
    } else {
      Finish();
    }
  };
}

TDesktopSaverSession::~TDesktopSaverSession() {
  FUI.OnData = nullptr;
  FUI.OnClose = FUI.OnError = FUI.OnLogOut = nullptr;
  if (FUI.Module())
    FUI.setModule(nullptr);
  --gSessions;
}

int TDesktopSaverSession::Count() {
  return gSessions;
}

void TDesktopSaverSession::OnPicture() {
  const int w = FUI.ScreenWidth(), h = FUI.ScreenHeight();
  if (w <= 0 || h <= 0 || FFinishing)
    return;
  // The first picture (last size 0 x 0) and any size change draw the whole screen.
  const bool full = w != FLastW || h != FLastH;
  FLastW = w;
  FLastH = h;
  try {
    FSaver.SaveScreen(FUI.UserName(), w, h,
                      [&](DrawingSurface& s, int sw, int sh) { FUI.DrawScreen(s, sw, sh, nullptr, full); });
    ++FPictures;
  } catch (const std::exception& e) {
    TEventLog::Instance().Log(QString("Desktop picture not saved: ") + e.what());
  }
}

void TDesktopSaverSession::Finish() {
  if (FFinishing)
    return;
  FFinishing = true;
  // Not from inside the notification that reported the end: the link is still busy there.
  QTimer::singleShot(0, this, [this] {
    // When CloseAndClear reports false, deletion waits for OnLogOut, which then arrives with
    // FFinishing set.
    if (FUI.CloseAndClear())
      deleteLater();
  });
}

}  // namespace px::app
