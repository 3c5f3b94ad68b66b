// TRmtApplication: the application object of the Pexaldo programs. An exception that reaches
// the Qt event loop is shown to the user as an error message and the program goes on; the
// silent abort (px::ui::EAbort) passes without a word. Every exception is also in the exception
// file when the exception hook is installed, and the hook learns which window is active from
// here.
//
// GUI thread only, like QApplication. The message box runs a nested event loop.
#pragma once

#include <QApplication>
#include <QString>

namespace px {

class TRmtApplication : public QApplication {
 public:
  TRmtApplication(int& argc, char** argv, int flags = ApplicationFlags);

  bool notify(QObject* receiver, QEvent* event) override;

  // "خطای زیر رخ داده است : ", two line breaks, the message, a line break.
  static QString ErrorText(const QString& message);

 private:
  void ShowError(const QString& message);
  void FollowActiveWindow(QObject* receiver, const QEvent* event);
};

}  // namespace px
