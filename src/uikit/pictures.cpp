#include "uikit/pictures.h"

#include <QSet>

#include <cstdio>
#include <mutex>

namespace px::ui {
namespace {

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
};

}  // namespace

QString PictureIconName(const QString& name) {
  for (const PictureRow& row : kPictures)
    if (name == QLatin1String(row.name)) return QString::fromLatin1(row.themeIcon);
  return {};
}

QIcon Picture(const QString& name) {
  const QString icon = PictureIconName(name);
  if (!icon.isEmpty()) return QIcon::fromTheme(icon);
  static std::mutex mu;
  static QSet<QString> reported;
  {
    std::lock_guard lock(mu);
    if (!reported.contains(name)) {
      reported.insert(name);
      std::fprintf(stderr, "no picture named \"%s\"\n", qPrintable(name));
    }
  }
  return QIcon::fromTheme("unknown");
}

}  // namespace px::ui
