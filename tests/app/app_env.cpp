/*
 * Sets up the shared application-test environment. A temporary root folder is created once per
 * process. The first App() call points the XDG variables into that folder, selects the offscreen
 * platform, and creates the single QApplication with the program's look and pictures. Pump spins
 * the event loop until a condition holds. DialogAnswer polls the active modal widget on a timer,
 * records the first dialog's texts and presses a chosen button.
 */
#include "app_env.h"

#include <QAbstractButton>
#include <QDialog>
#include <QDir>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <cstdlib>

#include "app/app_resources.h"
#include "uikit/look.h"

namespace px::app::test {

namespace {
std::string& Root() {
  // The folder is made on first use and kept for the whole process. If mkdtemp fails, the process
  // aborts.
  static std::string root = [] {
    std::string tmpl = QDir::tempPath().toStdString() + "/pexaldo-app-XXXXXX";
    if (!mkdtemp(tmpl.data()))
      std::abort();
    return tmpl;
  }();
  return root;
}
}  // namespace

QString TestRoot() {
  return QString::fromStdString(Root());
}

QApplication& App() {
  // The environment variables must be set before QApplication is constructed so that Qt and the
  // program's settings read them.
  static QApplication* app = [] {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    setenv("XDG_DATA_HOME", (Root() + "/data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (Root() + "/config").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (Root() + "/run").c_str(), 1);
    QDir().mkpath(QString::fromStdString(Root() + "/run"));
    // These are static because QApplication keeps references to argc and argv for its lifetime.
    static int argc = 1;
    static char name[] = "app_tests";
    static char* argv[] = {name, nullptr};
    // The application is never deleted and lives until the process exits.
    auto* a = new QApplication(argc, argv);
    px::ui::SetUpLook(*a);
    InitAppPictures();
    return a;
  }();
  return *app;
}

// The condition is checked once more at the deadline, so a condition that becomes true during the
// last event batch still counts. Each loop processes events for at most 20 ms.
bool Pump(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= until)
      return cond();
    QApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

DialogAnswer::DialogAnswer(QString buttonText) : button_(std::move(buttonText)), timer_(new QTimer) {
  timer_->setInterval(20);
  QObject::connect(timer_, &QTimer::timeout, [this] {
    auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
    // Only the first modal dialog is handled. Later dialogs are left for the test to deal with.
    if (!dialog || seen_)
      return;
    seen_ = true;
    title_ = dialog->windowTitle();
    if (auto* box = qobject_cast<QMessageBox*>(dialog)) {
      text_ = box->text() + "\n" + box->informativeText();
    } else {
      for (QLabel* l : dialog->findChildren<QLabel*>())
        text_ += l->text() + "\n";
    }
    QAbstractButton* chosen = nullptr;
    for (QAbstractButton* b : dialog->findChildren<QAbstractButton*>()) {
      // The loop does not break, so when several buttons match, the last one found is clicked.
      if (button_.isEmpty() ? (qobject_cast<QPushButton*>(b) && qobject_cast<QPushButton*>(b)->isDefault())
                            : b->text() == button_) {
        chosen = b;
      }
    }
    if (chosen) {
      chosen->click();
    } else {
      // If no button matches, the dialog is closed through reject.
      dialog->reject();
    }
  });
  timer_->start();
}

DialogAnswer::~DialogAnswer() {
  delete timer_;
}

}  // namespace px::app::test

// Fontconfig keeps its caches until the process ends; they are not ours to free.
extern "C" const char* __lsan_default_suppressions() {
  // The LeakSanitizer runtime reads this list of suppressions.
  return "leak:libfontconfig.so\n";
}
