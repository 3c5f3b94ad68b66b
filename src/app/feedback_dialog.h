// TFeedbackForm: sends the user's feedback to the gateway ("SendFeedback"). A message of
// fewer than 20 characters, or no connection, is refused with an error notice and the dialog
// stays open; a gateway failure propagates to the application-wide handler.
#pragma once

#include <QDialog>

class QComboBox;
class QPlainTextEdit;
class QPushButton;

namespace px::app {

class TFeedbackForm : public QDialog {
  Q_OBJECT
 public:
  explicit TFeedbackForm(QWidget* parent = nullptr);

  void Send();

  QComboBox* cbFeedbackType;
  QPlainTextEdit* mmoMessage;
  QPushButton* btnSend;
  QPushButton* btnClose;
};

}  // namespace px::app
