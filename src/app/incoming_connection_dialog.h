// The question shown to the local user before a remote user may see this desktop or open a
// file session. Modal, right to left; accept is the default button; reject and the close box
// refuse. There is no time limit: nobody at the computer means no access.
#pragma once

#include <QDialog>

class QLabel;

namespace px::app {

class TIncomingConnectionAlertForm : public QDialog {
  Q_OBJECT
 public:
  explicit TIncomingConnectionAlertForm(QWidget* parent = nullptr);

  void setTitle(const QString& title);
  void setText(const QString& text);
  QString Text() const;

  // Kept for the dialog's settings; no behaviour is attached (the question waits).
  int AutoCloseTimer() const { return FAutoCloseTimer; }
  void setAutoCloseTimer(int seconds) { FAutoCloseTimer = seconds; }

  // Shows the dialog modally; true only when the local user accepted.
  static bool Ask(const QString& text, const QString& title, QWidget* parent = nullptr);

 private:
  QLabel* lbTitle;
  QLabel* lbContent;
  QString FText;
  int FAutoCloseTimer = 60;
};

}  // namespace px::app
