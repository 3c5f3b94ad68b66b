/*
 * A question dialog that shows a bold title and a word-wrapped message next to the logo and waits
 * for the local user to accept or reject. setTitle and setText fill the two labels; setText keeps
 * the caller's text unchanged for Text() and shows it with CR-LF line breaks turned into plain
 * newlines. Ask is the blocking form: it builds a dialog on the stack, fills it and returns
 * whether exec ended in Accepted.
 */
#include "app/incoming_connection_dialog.h"

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "uikit/pictures.h"

namespace px::app {

namespace {
struct Texts {
  static constexpr const char* Caption = "دسترسی از دور";
  static constexpr const char* Accept = "پذیرش";
  static constexpr const char* Reject = "رد";
};
}  // namespace

TIncomingConnectionAlertForm::TIncomingConnectionAlertForm(QWidget* parent) : QDialog(parent) {
  setObjectName("IncomingConnectionAlertForm");
  setWindowTitle(Texts::Caption);
  setLayoutDirection(Qt::RightToLeft);
  setModal(true);

  // The 64 by 64 logo is aligned to the top so long messages grow downward beside it.
  auto* logo = new QLabel(this);
  logo->setPixmap(QIcon(":/app/logo.svg").pixmap(64, 64));
  logo->setAlignment(Qt::AlignTop);
  lbTitle = new QLabel(this);
  lbTitle->setObjectName("lbTitle");
  QFont bold = lbTitle->font();
  bold.setBold(true);
  bold.setPointSize(bold.pointSize() + 1);
  lbTitle->setFont(bold);
  lbTitle->setWordWrap(true);
  lbContent = new QLabel(this);
  lbContent->setObjectName("lbContent");
  lbContent->setWordWrap(true);
  // The minimum width keeps long questions from wrapping into a tall, narrow column.
  lbContent->setMinimumWidth(460);

  auto* accept = new QPushButton(px::ui::Picture("symbol-ok"), Texts::Accept, this);
  accept->setObjectName("aAccept");
  // Accept is the default and auto-default button, so Enter accepts; reject is never auto-default.
  accept->setDefault(true);
  accept->setAutoDefault(true);
  auto* reject = new QPushButton(Texts::Reject, this);
  reject->setObjectName("aCancel");
  reject->setAutoDefault(false);
  connect(accept, &QPushButton::clicked, this, &QDialog::accept);
  connect(reject, &QPushButton::clicked, this, &QDialog::reject);

  auto* texts = new QVBoxLayout;
  texts->addWidget(lbTitle);
  texts->addWidget(lbContent, 1);
  auto* top = new QHBoxLayout;
  top->addWidget(logo);
  top->addLayout(texts, 1);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(accept);
  buttons->addWidget(reject);
  auto* all = new QVBoxLayout(this);
  all->addLayout(top, 1);
  all->addLayout(buttons);
  // Focus starts on accept, matching the default button.
  accept->setFocus();
}

void TIncomingConnectionAlertForm::setTitle(const QString& title) {
  lbTitle->setText(title);
}
void TIncomingConnectionAlertForm::setText(const QString& text) {
  FText = text;
  // The display copy replaces CR-LF pairs with newlines, such as those in the host's question
  // text; FText keeps the original.
  lbContent->setText(QString(text).replace("\r\n", "\n"));
}
QString TIncomingConnectionAlertForm::Text() const {
  return FText;
}

bool TIncomingConnectionAlertForm::Ask(const QString& text, const QString& title, QWidget* parent) {
  TIncomingConnectionAlertForm form(parent);
  form.setTitle(title);
  form.setText(text);
  // Raised and activated before exec so the question is in front of other windows when the modal
  // loop starts.
  form.raise();
  form.activateWindow();
  return form.exec() == QDialog::Accepted;
}

}  // namespace px::app
