#include "uikit/look.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFont>
#include <QFontDatabase>
#include <QIcon>
#include <QLibraryInfo>
#include <QStandardPaths>
#include <QTranslator>

#include <cstdio>

#include "uikit/pictures.h"

// The stylesheet is compiled into this static library; its registration must be
// referenced from the library itself or the linker leaves it out.
static void InitStyleResource() {
  Q_INIT_RESOURCE(style);
}

namespace px::ui {
namespace {

// The Vazir faces, regular first; FiraCode is a system font from Debian's
// fonts-firacode.
const char* const kVazirFiles[] = {"Vazir-Regular-UI.ttf", "Vazir-Regular-FD-UI.ttf", "Vazir-Light-UI.ttf",
                                   "Vazir-Medium-UI.ttf", "Vazir-Bold-UI.ttf"};
const char* const kFiraCodeFile = "/usr/share/fonts/truetype/firacode/FiraCode-Regular.ttf";

QString FindFont(const QString& name) {
  for (const QString& folder : FontFolders()) {
    const QString path = QDir(folder).filePath(name);
    if (QFileInfo::exists(path))
      return path;
  }
  return {};
}

void AddFont(const QString& path, const QString& name) {
  if (path.isEmpty() || QFontDatabase::addApplicationFont(path) < 0)
    std::fprintf(stderr, "font %s not found or unreadable; using the default face\n", qPrintable(name));
}

}  // namespace

QStringList FontFolders() {
  const QString bin = QCoreApplication::applicationDirPath();
  return {bin + "/fonts", bin + "/../share/pexaldo/fonts", QStringLiteral(PEXALDO_BUILD_FONT_DIR)};
}

void SetUpLook(QApplication& app) {
  for (const char* file : kVazirFiles)
    AddFont(FindFont(file), file);
  AddFont(QFileInfo::exists(kFiraCodeFile) ? QString(kFiraCodeFile) : QString(), "FiraCode");

  QFont font(kUiFontFamily, kUiFontPointSize);
  font.setHintingPreference(QFont::PreferFullHinting);
  app.setFont(font);
  app.setLayoutDirection(Qt::RightToLeft);

  // The toolkit's own texts (standard buttons such as Yes, No, OK) in Persian
  // like the rest.
  auto* translator = new QTranslator(&app);
  if (translator->load("qtbase_fa", QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
    app.installTranslator(translator);
  else
    delete translator;

  // Some platform plugins (offscreen among them) search no system folder for
  // icon themes.
  QStringList iconPaths = QIcon::themeSearchPaths();
  for (const QString& folder :
       QStandardPaths::locateAll(QStandardPaths::GenericDataLocation, "icons", QStandardPaths::LocateDirectory))
    if (!iconPaths.contains(folder))
      iconPaths << folder;
  QIcon::setThemeSearchPaths(iconPaths);
  QIcon::setThemeName(kIconTheme);

  InitStyleResource();
  QFile style(":/style/pexaldo.qss");
  if (style.open(QIODevice::ReadOnly))
    app.setStyleSheet(QString::fromUtf8(style.readAll()));
}

}  // namespace px::ui
