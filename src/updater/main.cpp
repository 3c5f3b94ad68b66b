// pexaldo-updater: checks the product's web host for newer versions and prepares them, or with
// --make-list builds and signs an update list for a publisher. Options: updater_options.h.
#include <QApplication>
#include <QCoreApplication>
#include <QFileInfo>

#include <cstdio>

#include "uikit/look.h"
#include "updater/list_maker.h"
#include "updater/main_form.h"
#include "updater/updater_options.h"

int main(int argc, char** argv) {
  QStringList parameters;
  for (int i = 1; i < argc; ++i)
    parameters << QString::fromLocal8Bit(argv[i]);
  const px::updater::ParsedOptions parsed = px::updater::ParseUpdaterOptions(parameters);
  if (!parsed.error.isEmpty()) {
    std::fprintf(stderr, "pexaldo-updater: %s\n", parsed.error.toLocal8Bit().constData());
    return 2;
  }
  if (parsed.options.makeList) {
    QCoreApplication app(argc, argv);
    const QString error = px::updater::MakeUpdateList(parsed.options);
    if (!error.isEmpty()) {
      std::fprintf(stderr, "pexaldo-updater: %s\n", error.toLocal8Bit().constData());
      return 1;
    }
    std::printf("%s\n", QFileInfo(parsed.options.listDir + "/update.xml").absoluteFilePath().toLocal8Bit().constData());
    return 0;
  }

  QApplication app(argc, argv);
  px::ui::SetUpLook(app);
  // A silent run keeps its window hidden; it still ends by itself.
  px::updater::TMainForm form(parsed.options, QCoreApplication::applicationDirPath());
  if (!form.Silent())
    form.show();
  return app.exec();
}
