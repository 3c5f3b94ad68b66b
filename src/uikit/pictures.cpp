/*
 * Maps the picture names used by window designs to freedesktop theme icon names through one static
 * table. Picture looks a name up and loads the theme icon, falling back to the theme's unknown
 * icon. PictureNames lists the table's names so callers can check them all. The table is
 * read-only; the only shared mutable state is the set of names already reported.
 */
#include "uikit/pictures.h"

#include <QSet>

#include <cstdio>
#include <mutex>

namespace px::ui {
namespace {

// Several rows may share one theme icon, as go-up does; lookup stops at the first row whose name
// matches, so a repeated name would only ever give its first icon.
struct PictureRow {
  const char* name;       // the picture's name in the window designs
  const char* themeIcon;  // the freedesktop icon name
};

// One row per picture name; keep them sorted by window.
const PictureRow kPictures[] = {
    // Status line (connection state and messages).
    {"symbol-cancel", "dialog-cancel"},
    {"symbol-ok", "dialog-ok"},
    {"symbol-update", "view-refresh"},
    {"control-cursor", "input-mouse"},
    {"security-warning", "security-medium"},
    {"download", "download"},
    {"upload", "go-up"},
    {"symbol-error", "dialog-error"},
    {"symbol-info", "dialog-information"},
    {"event", "view-calendar-day"},
    // Main window: header, footer and the get/put state of the host connection.
    {"remote", "krdc"},
    {"news", "view-pim-news"},
    {"feedback", "help-feedback"},
    {"about", "help-about"},
    {"system-info", "documentation"},
    {"action-arrow-down-filled_2", "arrow-down"},
    {"action-arrow-down-filled", "go-down"},
    {"action-arrow-down-filled_7", "download"},
    {"action-arrow-up-filled_4", "arrow-up"},
    {"action-arrow-up-filled_2", "go-up"},
    {"action-arrow-up-filled", "go-up-skip"},
    // Updater window.
    {"updater", "system-software-update"},
    // Remote desktop window toolbar.
    {"desktop-exact-cursor", "input-mouse"},
    {"desktop-ctrl-alt-del", "system-lock-screen"},
    {"desktop-restart", "system-reboot"},
    {"desktop-map-keyboard", "input-keyboard"},
    {"desktop-full-screen", "view-fullscreen"},
    {"desktop-file-copy", "folder-remote"},
    {"desktop-settings", "configure"},
    {"desktop-smooth-view", "zoom-fit-best"},
    {"desktop-hide-wallpaper", "view-hidden"},
    {"desktop-show-wallpaper", "view-visible"},
    // File explorer rows, file transfer window and file box.
    {"explorer-file", "text-x-generic"},
    {"explorer-folder", "folder"},
    {"explorer-up", "go-up"},
    {"drive-unknown", "drive-harddisk"},
    {"drive-removable", "drive-removable-media"},
    {"drive-fixed", "drive-harddisk"},
    {"drive-remote", "folder-remote"},
    {"drive-cdrom", "media-optical"},
    {"drive-ram", "media-flash"},
    {"window-minimize", "window-minimize"},
    {"window-close", "window-close"},
    {"file-box", "folder-remote"},
    {"file-cancel", "dialog-cancel"},
    {"browse-back", "go-up"},
    {"browse-reload", "view-refresh"},
    {"browse-view-style", "view-list-details"},
    {"browse-run", "system-run"},
};

}  // namespace

QString PictureIconName(const QString& name) {
  // Linear search with an exact, case-sensitive comparison on every call.
  for (const PictureRow& row : kPictures)
    if (name == QLatin1String(row.name))
      return QString::fromLatin1(row.themeIcon);
  return {};
}

QStringList PictureNames() {
  QStringList names;
  // Names come out in table order.
  for (const PictureRow& row : kPictures)
    names << QString::fromLatin1(row.name);
  return names;
}

QIcon Picture(const QString& name) {
  const QString icon = PictureIconName(name);
  if (!icon.isEmpty())
    return QIcon::fromTheme(icon);
  // Function-local statics are initialised once even with concurrent callers; the mutex guards the
  // set so each unknown name is printed at most once per process.
  static std::mutex mu;
  static QSet<QString> reported;
  {
    std::lock_guard lock(mu);
    if (!reported.contains(name)) {
      reported.insert(name);
      std::fprintf(stderr, "no picture named \"%s\"\n", qPrintable(name));
    }
  }
  // Returned for every unknown name, whether or not it was just reported.
  return QIcon::fromTheme("unknown");
}

}  // namespace px::ui
