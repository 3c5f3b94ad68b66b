/*
 * A modal dialog where the user picks a feedback type and writes a message, then sends both
 * through the shared client library. The constructor builds the widgets and wires Send to the send
 * button and QDialog::reject to the close button. Send reads the combo box's item data and the
 * plain text, passes them to SendFeedback, shows an information notice and accepts the dialog.
 */
#include "app/feedback_dialog.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/client_lib.h"
#include "app/notice.h"

namespace px::app {

namespace {
// The dialog's fixed, right-to-left display strings, kept together so the constructor and Send
// share them.
struct Texts {
  static constexpr const char* Caption = ".";
  static constexpr const char* Heading = "ثبت پیشنهادات، انتقادات و بازخوردهای شما";
  static constexpr const char* Explain =
      "اگر ایرادی در پکسالدو دیدید یا پیشنهاد و انتقادی دارید، نوع آن را انتخاب کنید و متن خود را بنویسید.";
  static constexpr const char* BugReport = "گزارش ایراد (باگ)";
  static constexpr const char* Offer = "پیشنهاد";
  static constexpr const char* Criticism = "انتقاد";
  static constexpr const char* Send = "ثبت و ارسال";
  static constexpr const char* Close = "انصراف";
  static constexpr const char* NotConnected = "ارتباط برقرار نمیباشد.";
  static constexpr const char* TooShort = "حداقل ۲۰ حرف وارد کنید. دیگه انقدر خالی خالی هم نفرستید.";
  static constexpr const char* SentTitle = "پیام شما ارسال شد.";
  static constexpr const char* SentText = "پبام شما دریافت گردید و در اولین فرصت به موضوع رسیدگی خواهد شد.";
};
// The same limit the TooShort message states, counted in QString UTF-16 units.
constexpr int kMinLength = 20;
}  // namespace

TFeedbackForm::TFeedbackForm(QWidget* parent) : QDialog(parent) {
  setObjectName("TFeedbackForm");
  setWindowTitle(Texts::Caption);
  setLayoutDirection(Qt::RightToLeft);
  setModal(true);
  setMinimumSize(520, 360);

  auto* heading = new QLabel(Texts::Heading, this);
  QFont bold = heading->font();
  bold.setPointSize(bold.pointSize() + 3);
  bold.setBold(true);
  heading->setFont(bold);
  auto* explain = new QLabel(Texts::Explain, this);
  explain->setWordWrap(true);
  cbFeedbackType = new QComboBox(this);
  cbFeedbackType->setObjectName("cbFeedbackType");
  // The item data (1, 2, 3) is what Send passes on as the feedback type, not the visible text or
  // the row index.
  cbFeedbackType->addItem(Texts::BugReport, 1);
  cbFeedbackType->addItem(Texts::Offer, 2);
  cbFeedbackType->addItem(Texts::Criticism, 3);
  mmoMessage = new QPlainTextEdit(this);
  mmoMessage->setObjectName("mmoMessage");
  btnSend = new QPushButton(Texts::Send, this);
  btnSend->setObjectName("aSend");
  // Neither button is default or auto-default, so pressing Enter while a button has focus does not
  // trigger it.
  btnSend->setDefault(false);
  btnSend->setAutoDefault(false);
  btnClose = new QPushButton(Texts::Close, this);
  btnClose->setObjectName("aClose");
  btnClose->setAutoDefault(false);
  connect(btnSend, &QPushButton::clicked, this, &TFeedbackForm::Send);
  connect(btnClose, &QPushButton::clicked, this, &QDialog::reject);

  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(btnSend);
  buttons->addWidget(btnClose);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(heading);
  layout->addWidget(explain);
  layout->addWidget(cbFeedbackType);
  // The stretch factor 1 gives the message box all spare height when the dialog grows past its 520
  // by 360 minimum.
  layout->addWidget(mmoMessage, 1);
  layout->addLayout(buttons);

  // Starts on the first type, an empty message and the cursor in the text box, so the user can
  // type straight away.
  cbFeedbackType->setCurrentIndex(0);
  mmoMessage->clear();
  mmoMessage->setFocus();
}

void TFeedbackForm::Send() {
  TClientLib& lib = TClientLib::Instance();
  if (!lib.IsConnected())
    ErrorNotice(Texts::NotConnected, this);
  const QString text = mmoMessage->toPlainText();
  if (text.size() < kMinLength)
    ErrorNotice(Texts::TooShort, this);
  // The type is the chosen item's data, so "Offer" sends 2; the third argument is always passed as
  // an empty string.
  lib.SendFeedback(text, cbFeedbackType->currentData().toInt(), "");
  ShowNotice(nkInformation, Texts::SentTitle, Texts::SentText, this);
  accept();
}

}  // namespace px::app
