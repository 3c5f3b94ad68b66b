/*
 * Builds the live box of one participant: a coloured name bar over an inset text panel that holds
 * two wrapping labels, with the previous line above the current one. The text setters store a
 * value and redraw the current line from prefix, text and cursor, while the colour setters
 * re-apply the style sheets. NewLine moves the current text into the previous label. Right-button
 * releases on either text label go to the one callback set through UpdateEvents.
 */
#include "chat/ui/user_chat_field.h"

#include <QLabel>
#include <QMouseEvent>
#include <QVBoxLayout>

namespace px::ui {

// The low byte is red and the third byte is blue: 128 gives (128, 0, 0) and 8388608 gives (0, 0,
// 128).
QColor ColorOf(int bgr) { return QColor(bgr & 0xFF, (bgr >> 8) & 0xFF, (bgr >> 16) & 0xFF); }

namespace {
QLabel* WrappingLabel(QWidget* parent) {
  auto* l = new QLabel(parent);
  // Plain text, so a typed '<' or '&' is shown as it is rather than read as markup.
  l->setTextFormat(Qt::PlainText);
  l->setWordWrap(true);
  l->setTextInteractionFlags(Qt::NoTextInteraction);
  l->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
  return l;
}
}  // namespace

TRdUserChatField::TRdUserChatField(QWidget* parent) : QFrame(parent) {
  setObjectName("userChatField");
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 2);
  outer->setSpacing(0);

  FNamePanel = new QFrame(this);
  FNamePanel->setObjectName("namePanel");
  auto* nameLayout = new QHBoxLayout(FNamePanel);
  nameLayout->setContentsMargins(4, 1, 4, 1);
  FNameLabel = new QLabel(FNamePanel);
  FNameLabel->setTextFormat(Qt::PlainText);
  QFont nameFont = FNameLabel->font();
  nameFont.setPointSize(10);
  FNameLabel->setFont(nameFont);
  nameLayout->addWidget(FNameLabel);
  outer->addWidget(FNamePanel);

  FTextPanel = new QFrame(this);
  FTextPanel->setObjectName("textPanel");
  auto* textLayout = new QVBoxLayout(FTextPanel);
  textLayout->setContentsMargins(4, 4, 4, 4);
  textLayout->setSpacing(0);
  // The previous-line label is added first so it sits above the current line, and it starts hidden
  // because there is no previous line yet.
  FTextLabel2 = WrappingLabel(FTextPanel);
  FTextLabel2->hide();
  FTextLabel = WrappingLabel(FTextPanel);
  textLayout->addWidget(FTextLabel2);
  textLayout->addWidget(FTextLabel);
  outer->addWidget(FTextPanel);

  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
  UpdateSize();
}

void TRdUserChatField::setUser(const QString& v) {
  FUser = v;
  FNameLabel->setText(v);
}

void TRdUserChatField::setText(const QString& v) {
  FText = v;
  ShowCurrent();
}

void TRdUserChatField::setPrefix(const QString& v) {
  FPrefix = v;
  ShowCurrent();
}

void TRdUserChatField::setCursor(const QString& v) {
  FCursor = v;
  ShowCurrent();
}

void TRdUserChatField::setTitleColor(int bgr) {
  FTitleColor = bgr;
  UpdateSize();
}

void TRdUserChatField::setBackColor(int bgr) {
  FBackColor = bgr;
  UpdateSize();
}

void TRdUserChatField::ShowCurrent() { FTextLabel->setText(FPrefix + FText + FCursor); }

void TRdUserChatField::NewLine() {
  FTextLabel2->setText(FText);
  // An empty current line hides the previous label instead of leaving a blank row.
  FTextLabel2->setVisible(!FText.isEmpty());
  FText.clear();
  ShowCurrent();
  UpdateSize();
}

void TRdUserChatField::UpdateSize() {
  // Style sheets, not palettes: the application's style sheet sets every text
  // colour.
  const QString title = ColorOf(FTitleColor).name(), back = ColorOf(FBackColor).name();
  FNamePanel->setStyleSheet(QStringLiteral("QFrame#namePanel { background: %1; } QLabel { color: white; }").arg(title));
  FTextPanel->setStyleSheet(
      QStringLiteral("QFrame#textPanel { background: %1; border: 2px inset #A0A0A0; }").arg(back));
  // The previous line takes the title colour; the current line is always black.
  FTextLabel2->setStyleSheet(QStringLiteral("color: %1;").arg(title));
  FTextLabel->setStyleSheet(QStringLiteral("color: black;"));
  updateGeometry();
  adjustSize();
}

void TRdUserChatField::UpdateEvents(std::function<void(QLabel*, const QPoint&)> onMouseUp) {
  FOnMouseUp = std::move(onMouseUp);
  FTextLabel->installEventFilter(this);
  FTextLabel2->installEventFilter(this);
}

bool TRdUserChatField::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::MouseButtonRelease && FOnMouseUp) {
    auto* e = static_cast<QMouseEvent*>(event);
    if (e->button() == Qt::RightButton) {
      // The filter is installed only on the two text labels, so watched is one of them; the
      // release is consumed and goes no further.
      FOnMouseUp(static_cast<QLabel*>(watched), e->globalPosition().toPoint());
      return true;
    }
  }
  return QFrame::eventFilter(watched, event);
}

QString TRdUserChatField::ShownLine() const { return FTextLabel->text(); }
QString TRdUserChatField::PreviousLine() const { return FTextLabel2->text(); }
// isHidden reflects the explicit hide, so this answer holds even before the window is shown.
bool TRdUserChatField::PreviousLineShown() const { return !FTextLabel2->isHidden(); }

}  // namespace px::ui
