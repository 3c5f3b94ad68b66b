// TRdUserChatField: the live box of one chat participant. A name bar above a
// text panel with the previous line (in the title colour, hidden while empty)
// and the current line, which always shows Prefix + Text + Cursor. Colours are
// 0x00BBGGRR numbers. GUI thread only.
#pragma once

#include <QFrame>
#include <QString>

#include <functional>

class QLabel;

namespace px::ui {

// A 0x00BBGGRR colour number as a QColor.
QColor ColorOf(int bgr);

class TRdUserChatField : public QFrame {
  Q_OBJECT

 public:
  explicit TRdUserChatField(QWidget* parent = nullptr);

  QString User() const { return FUser; }
  void setUser(const QString& v);
  QString Text() const { return FText; }
  void setText(const QString& v);
  QString Prefix() const { return FPrefix; }
  void setPrefix(const QString& v);
  QString Cursor() const { return FCursor; }
  void setCursor(const QString& v);
  int TitleColor() const { return FTitleColor; }
  void setTitleColor(int bgr);
  int BackColor() const { return FBackColor; }
  void setBackColor(int bgr);

  // The current text becomes the previous line (or that line is hidden when the
  // text was empty); the current text becomes empty.
  void NewLine();
  // Re-applies the colours and recomputes the sizes.
  void UpdateSize();
  // Called with the label under the mouse when a text label gets a right-button
  // release.
  void UpdateEvents(std::function<void(QLabel* label, const QPoint& globalPos)> onMouseUp);

  // What the labels show now (for tests and the window's copy menu).
  QString ShownLine() const;
  QString PreviousLine() const;
  bool PreviousLineShown() const;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void ShowCurrent();

  QFrame* FNamePanel;
  QLabel* FNameLabel;
  QFrame* FTextPanel;
  QLabel* FTextLabel2;
  QLabel* FTextLabel;
  QString FUser, FText, FPrefix, FCursor;
  int FTitleColor = 0x808080, FBackColor = 0xFFFFFF;
  std::function<void(QLabel*, const QPoint&)> FOnMouseUp;
};

}  // namespace px::ui
