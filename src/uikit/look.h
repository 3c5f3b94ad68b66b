// The look every Pexaldo window shares. Call SetUpLook once, on the GUI thread, after the
// QApplication exists and before the first window is created.
#pragma once

#include <QString>
#include <QStringList>

class QApplication;

namespace px::ui {

// The face every window uses, at the application's size 9.
inline constexpr const char* kUiFontFamily = "Vazir UI";
inline constexpr int kUiFontPointSize = 9;
// The fixed-width face for code-like text.
inline constexpr const char* kFixedFontFamily = "Fira Code";

// Adds the Vazir faces and FiraCode as application fonts, makes "Vazir UI" 9 the application
// font, lays windows out right to left, selects the icon theme and applies the stylesheet.
// A font file that cannot be found or loaded is reported once on stderr and the toolkit's
// default face takes its place: windows still open.
void SetUpLook(QApplication& app);

// The folders searched for the Vazir files, first match wins: "fonts" beside the program,
// "../share/pexaldo/fonts" from the program (an installed tree), the build tree's own copy.
QStringList FontFolders();

}  // namespace px::ui
