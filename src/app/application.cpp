/*
 * Catches exceptions that escape event delivery, so a throwing handler costs only that event and
 * the event loop keeps running.
 */
#include "app/application.h"

#include <QMessageBox>

#include "uikit/abort.h"

namespace px::app {

QString TApplication::ErrorText(const QString& message) {
  return QString("خطای زیر رخ داده است : ") + "\n\n" + message + "\n";
}

bool TApplication::notify(QObject* receiver, QEvent* event) {
  try {
    return QApplication::notify(receiver, event);
  } catch (const px::ui::EAbort&) {
  } catch (const std::exception& e) {
    // The box is parented to the active window, if any, and blocks until Ok is pressed.
    QMessageBox box(QMessageBox::Critical, "پکسالدو", ErrorText(QString::fromUtf8(e.what())), QMessageBox::Ok,
                    activeWindow());
    box.setObjectName("ErrorDialog");
    box.setLayoutDirection(Qt::RightToLeft);
    box.exec();
  }
  // Only reached after a caught exception, so that event counts as unhandled; exceptions not
  // derived from std::exception still propagate.
  return false;
}

}  // namespace px::app
