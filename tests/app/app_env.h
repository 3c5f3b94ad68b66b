// What every application test shares: an offscreen QApplication with the program's look,
// private XDG folders, and a helper that answers the next modal dialog the way a person
// would (reading its text, pressing one of its buttons).
#pragma once

#include <QApplication>
#include <QString>
#include <chrono>
#include <functional>

namespace px::app::test {

QApplication& App();
// The temporary folder that XDG_DATA_HOME and XDG_CONFIG_HOME point into.
QString TestRoot();

// Runs the event loop until cond holds or timeout passes.
bool Pump(const std::function<bool()>& cond, std::chrono::milliseconds timeout);

// Watches for the next modal dialog; when it shows, its visible text (title, texts, labels)
// is kept and the button whose text is buttonText is clicked (empty: the default button).
class DialogAnswer {
 public:
  explicit DialogAnswer(QString buttonText = {});
  ~DialogAnswer();
  bool Seen() const { return seen_; }
  const QString& Title() const { return title_; }
  const QString& Text() const { return text_; }

 private:
  QString button_, title_, text_;
  bool seen_ = false;
  class QTimer* timer_;
};

}  // namespace px::app::test
