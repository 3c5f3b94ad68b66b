// A small window for the error box test under a real X server: pressing its button the first
// time throws out of the click handler; pressing it again, after the error box was answered,
// prints "went on" and ends the program with 0.
//
//   error_box_probe FOLDER      the exception log goes to FOLDER
#include <QPushButton>
#include <QTimer>

#include <cstdio>
#include <stdexcept>

#include "exceptionlog/exception_hook.h"
#include "exceptionlog/qt/rmt_application.h"
#include "uikit/look.h"

int main(int argc, char** argv) {
  if (argc < 2)
    return 2;
  px::TExceptionHook::Install(argv[1]);
  px::TRmtApplication app(argc, argv);
  px::ui::SetUpLook(app);
  QApplication::setApplicationDisplayName(QString::fromUtf8("پکسالدو"));

  QPushButton button(QString::fromUtf8("خطا"));
  button.setWindowTitle("Error box probe");
  button.resize(240, 120);
  int presses = 0;
  QObject::connect(&button, &QPushButton::clicked, [&] {
    if (++presses == 1)
      throw std::runtime_error("فایل پیدا نشد");
    std::printf("went on\n");
    std::fflush(stdout);
    QApplication::quit();
  });
  button.show();
  std::printf("ready\n");
  std::fflush(stdout);
  return QApplication::exec();
}
