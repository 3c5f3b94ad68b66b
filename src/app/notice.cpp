/*
 * Builds and runs the modal notice box, picking its icon from the notice kind. After an error
 * notice it throws the silent abort, so the caller's operation stops once the user has pressed the
 * button.
 */
#include "app/notice.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>

#include "uikit/abort.h"

namespace px::app {

void ShowNotice(TNoticeKind kind, const QString& title, const QString& text, QWidget* parent) {
  // Without a parent the box centres on whichever window is active; with none active it has no
  // parent.
  QMessageBox box(parent ? parent : QApplication::activeWindow());
  box.setObjectName("NoticeDialog");
  box.setWindowTitle("اطلاع رسانی");
  box.setLayoutDirection(Qt::RightToLeft);
  switch (kind) {
    case nkWarning:
      box.setIcon(QMessageBox::Warning);
      break;
    case nkError:
      box.setIcon(QMessageBox::Critical);
      break;
    case nkInformation:
    case nkConfirmation:
      box.setIcon(QMessageBox::Information);
      break;
    case nkCustom:
      box.setIcon(QMessageBox::NoIcon);
      break;
  }
  // With a title, the escaped title becomes the bold main text and the body moves below it as
  // informative text.
  if (title.isEmpty()) {
    box.setText(text);
  } else {
    box.setText("<b>" + title.toHtmlEscaped() + "</b>");
    box.setInformativeText(text);
  }
  QPushButton* ok = box.addButton("قبول", QMessageBox::AcceptRole);
  box.setDefaultButton(ok);
  box.exec();
}

void ErrorNotice(const QString& text, QWidget* parent) {
  ShowNotice(nkError, QString(), text, parent);
  throw px::ui::EAbort();
}

}  // namespace px::app
