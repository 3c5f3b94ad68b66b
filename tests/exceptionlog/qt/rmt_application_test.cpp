// The application-wide error handler with the offscreen platform: what the user is shown, that
// the program goes on, and that the exception file names the active window.
#include <QApplication>
#include <QMessageBox>
#include <QTimer>
#include <QWidget>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <stdexcept>

#include "exceptionlog/exception_hook.h"
#include "exceptionlog/qt/rmt_application.h"
#include "probe_runner.h"
#include "uikit/abort.h"

namespace px {
namespace {

class RmtApplicationTest : public ::testing::Test {
 protected:
  // One application serves the whole suite. The platform variable is set before construction so no
  // display is needed, and argc/argv are static because Qt keeps referring to them for the
  // application's lifetime.
  static void SetUpTestSuite() {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "rmt_application_tests";
    static char* argv[] = {name, nullptr};
    app_ = new TRmtApplication(argc, argv);
  }
  static void TearDownTestSuite() {
    delete app_;
    app_ = nullptr;
  }

  // Runs `thrower` from the event loop, answers every error box that appears, and returns
  // their texts once an event queued after the thrower has run too.
  static QStringList ShownErrors(const std::function<void()>& thrower) {
    QStringList shown;
    QTimer answer;
    // Every 10 ms the timer looks for a modal message box, records its text and closes it with Ok,
    // so a thrower's error box never blocks the test.
    QObject::connect(&answer, &QTimer::timeout, [&] {
      if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
        shown << box->text();
        box->done(QMessageBox::Ok);
      }
    });
    answer.start(10);
    bool wentOn = false;
    // Both zero-delay events are queued in this order, so wentOn turning true means the thrower's
    // event, and any box it raised, has already been handled.
    QTimer::singleShot(0, app_, thrower);
    QTimer::singleShot(0, app_, [&] { wentOn = true; });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!wentOn && std::chrono::steady_clock::now() < deadline) {
      // Waits up to 50 ms for events per pass, giving up after 20 s.
      QApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    }
    // A false wentOn means the exception stopped the loop or a box was never answered.
    EXPECT_TRUE(wentOn) << "the event loop stopped";
    return shown;
  }

  static TRmtApplication* app_;
};
TRmtApplication* RmtApplicationTest::app_ = nullptr;

TEST_F(RmtApplicationTest, ErrorsReachingTheEventLoopAreShownAndTheProgramGoesOn) {
  const QString intro = QString::fromUtf8("خطای زیر رخ داده است : ");
  // The box text is the intro, an empty line, the message and a newline.
  EXPECT_EQ(TRmtApplication::ErrorText("x"), intro + "\n\nx\n");
  struct Case {
    const char* name;
    std::function<void()> thrower;
    QStringList shown;
  };
  // The silent abort and the thrower that throws nothing must show no box at all.
  const Case cases[] = {
      {"standard",
       [] { throw std::runtime_error("فایل پیدا نشد"); },
       {intro + "\n\n" + QString::fromUtf8("فایل پیدا نشد") + "\n"}},
      {"not standard", [] { throw 42; }, {intro + "\n\nUnknown exception\n"}},
      {"silent abort", [] { throw ui::EAbort(); }, {}},
      {"no error", [] {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ShownErrors(c.thrower), c.shown);
  }
  // Still serving events after all of them.
  EXPECT_EQ(ShownErrors([] { throw std::logic_error("again"); }).size(), 1);
}

TEST_F(RmtApplicationTest, TheEntryNamesTheActiveWindow) {
  // The runner's temporary folder, with the log file in it, is removed when the test ends.
  test::ProbeRunner folders;  // only for its temporary folder
  TExceptionHook& hook = TExceptionHook::Install(folders.LogFolder().string());
  QWidget window;
  window.setWindowTitle(QString::fromUtf8("پنجره آزمایش"));
  window.show();
  window.activateWindow();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Activation arrives through events, so they are processed until the window is active or 10 s
  // have passed.
  while (!window.isActiveWindow() && std::chrono::steady_clock::now() < deadline) {
    QApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  ASSERT_TRUE(window.isActiveWindow());
  EXPECT_EQ(ShownErrors([] { throw std::runtime_error("in the window"); }).size(), 1);

  // The first two bytes, the byte-order mark, are skipped before decoding.
  const std::string text = test::DecodeUtf16Le(folders.ReadLogBytes().substr(2));
  EXPECT_NE(text.find("Message: in the window\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\r\nCurrent Window Caption: پنجره آزمایش\r\nCurrent Window Class: QWidget\r\n"),
            std::string::npos)
      << text;
  EXPECT_TRUE(hook.ExceptionLogged());
}

}  // namespace
}  // namespace px
