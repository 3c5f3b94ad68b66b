// Pictures by name. Windows ask for a picture by the name their design gives it; one table in
// pictures.cpp maps each name to an icon of the freedesktop theme installed by scripts/setup,
// so pictures also show under Xvfb without a desktop environment.
#pragma once

#include <QIcon>
#include <QString>
#include <QStringList>

namespace px::ui {

inline constexpr const char* kIconTheme = "breeze";

// The theme icon for a picture name. A name missing from the table is a programming error:
// it is reported once on stderr and gives the theme's "unknown" icon.
QIcon Picture(const QString& name);

// The theme icon name a picture name maps to, empty when the name is not in the table.
QString PictureIconName(const QString& name);

// Every picture name of the table.
QStringList PictureNames();

}  // namespace px::ui
