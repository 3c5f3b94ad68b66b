// The one place where the host and control modules get windows for the sessions their
// gateway modules report (OnNewUI). Each session window owns its link and frees itself when
// closed. Main thread only.
#pragma once

#include <QString>

#include "values/types.h"

namespace px {
class TDesktopViewerForm;
class TPxPChat;
class TPxPDesktopControl;
class TPxPFileTransfer;
}  // namespace px

namespace px::app {

// A new, hidden remote desktop window; the caller configures its link and shows it.
TDesktopViewerForm* CreateRemoteDesktopWindow();

// The transfer window of the file session with user, linked to module and shown in front.
// rid is the remote computer's ID for the title (empty: the user name).
void OpenFileTransferWindow(TPxPFileTransfer& module, const PxText& user, const QString& rid, bool autoExplore);

// The chat window of room (the room host's login name), linked to chat and shown in front.
// Its desktop button opens the room host's desktop through desktop, its files go to the
// room host through files.
void OpenChatWindow(TPxPChat& chat, TPxPDesktopControl& desktop, TPxPFileTransfer& files, const PxText& room);

// Sends each local path to user through files; a path that cannot be sent beeps and the
// others still go.
void SendLocalFiles(TPxPFileTransfer& files, const PxText& user, const QStringList& localPaths);

// For a desktop host's OnSendFile (any thread): sends file to user; what cannot be sent is
// written to the event log.
void SendCopiedFile(TPxPFileTransfer& files, const PxText& user, const PxText& file);

// The folder desktops pushed to this computer are written to (they have no window).
QString DesktopPictureFolder();

// The folder received files go to, created when missing (std::runtime_error when it cannot be).
PxText PrepareInbox();

}  // namespace px::app
