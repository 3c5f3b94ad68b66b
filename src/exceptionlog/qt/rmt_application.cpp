/*
 * An application object whose notify wraps every event delivery. It first updates the exception
 * hook's record of the active window, then delivers the event. Any exception that escapes a
 * handler becomes a modal error box, and the event counts as not handled. ErrorText builds the
 * box's text.
 */
#include "exceptionlog/qt/rmt_application.h"

#include <QEvent>
#include <QMessageBox>
#include <QWidget>

#include <exception>

#include "exceptionlog/exception_hook.h"
#include "uikit/abort.h"

namespace px {
namespace {

const char kErrorIntro[] = "خطای زیر رخ داده است : ";
const char kUnknownError[] = "Unknown exception";

}  // namespace

TRmtApplication::TRmtApplication(int& argc, char** argv, int flags) : QApplication(argc, argv, flags) {}

QString TRmtApplication::ErrorText(const QString& message) {
  return QString::fromUtf8(kErrorIntro) + "\n\n" + message + "\n";
}

bool TRmtApplication::notify(QObject* receiver, QEvent* event) {
  // Runs before delivery, so an entry for an exception thrown while handling this very event
  // already sees the new window.
  FollowActiveWindow(receiver, event);
  try {
    return QApplication::notify(receiver, event);
  } catch (const ui::EAbort&) {
    // The user has been told already.
  } catch (const std::exception& e) {
    ShowError(QString::fromUtf8(e.what()));
  } catch (...) {
    ShowError(QString::fromUtf8(kUnknownError));
  }
  // Reached only after a caught exception, so the event counts as not handled.
  return false;
}

void TRmtApplication::ShowError(const QString& message) {
  // exec runs a nested event loop until OK is pressed; with no active window the box has no
  // parent.
  QMessageBox box(QMessageBox::Critical, applicationDisplayName(), ErrorText(message), QMessageBox::Ok, activeWindow());
  box.exec();
}

void TRmtApplication::FollowActiveWindow(QObject* receiver, const QEvent* event) {
  const QEvent::Type type = event->type();
  if (type != QEvent::WindowActivate && type != QEvent::WindowDeactivate && type != QEvent::WindowTitleChange)
    return;
  TExceptionHook* hook = TExceptionHook::Instance();
  auto* widget = qobject_cast<QWidget*>(receiver);
  if (!hook || !widget || !widget->isWindow())
    return;
  if (type == QEvent::WindowDeactivate) {
    hook->SetActiveWindow({}, {});
  } else if (type == QEvent::WindowActivate || widget->isActiveWindow()) {
    // The class is the widget's meta-object class name, i.e. its most derived QObject class.
    hook->SetActiveWindow(widget->windowTitle().toStdString(), widget->metaObject()->className());
  }
}

}  // namespace px
