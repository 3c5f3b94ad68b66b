// The program's QApplication. An exception that reaches the event loop is shown as
// "خطای زیر رخ داده است : " + the message and the program keeps running; the silent abort
// (px::ui::EAbort, after a notice was shown) passes without a word.
#pragma once

#include <QApplication>

namespace px::app {

class TApplication : public QApplication {
 public:
  TApplication(int& argc, char** argv) : QApplication(argc, argv) {}
  bool notify(QObject* receiver, QEvent* event) override;

  // The text shown for an error.
  static QString ErrorText(const QString& message);
};

}  // namespace px::app
