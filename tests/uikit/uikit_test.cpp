/*
 * Tests the UI kit under Qt's offscreen platform, with one QApplication shared by the whole suite.
 * It checks the look (fonts, right-to-left layout, stylesheet and Persian button text). It checks
 * that each picture name maps to an icon the theme has. It also checks that QtEventSync runs
 * functions handed over from a worker thread on the GUI thread, whether through the event loop or
 * through process().
 */
#include <QApplication>
#include <QFontDatabase>
#include <QIcon>

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "uikit/look.h"
#include "uikit/pictures.h"
#include "uikit/qt_event_sync.h"

namespace px::ui {
namespace {

class UiKitTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Set before QApplication is built, so the tests need no display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // QApplication keeps references to argc and argv, so they are static and outlive it.
    static int argc = 1;
    static char name[] = "uikit_tests";
    static char* argv[] = {name, nullptr};
    app_ = new QApplication(argc, argv);
    SetUpLook(*app_);
  }
  static void TearDownTestSuite() {
    delete app_;
    app_ = nullptr;
  }
  static QApplication* app_;
};
QApplication* UiKitTest::app_ = nullptr;

TEST_F(UiKitTest, LookGivesVazirRightToLeftAndTheStylesheet) {
  EXPECT_TRUE(QFontDatabase::families().contains(kUiFontFamily))
      << "fonts looked for in " << qPrintable(FontFolders().join(", "));
  EXPECT_EQ(QApplication::font().family(), kUiFontFamily);
  EXPECT_EQ(QApplication::font().pointSize(), kUiFontPointSize);
  EXPECT_TRUE(QFontDatabase::families().contains(kFixedFontFamily));
  EXPECT_EQ(QApplication::layoutDirection(), Qt::RightToLeft);
  EXPECT_FALSE(app_->styleSheet().isEmpty());
  // Standard buttons read in Persian.
  EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "&Yes").remove(QLatin1Char('&')), QString::fromUtf8("بله"));
}

// A row naming an icon the theme lacks would show an empty picture in some window.
TEST_F(UiKitTest, EveryPictureIsInTheIconTheme) {
  ASSERT_FALSE(PictureNames().isEmpty());
  for (const QString& name : PictureNames()) {
    const QString icon = PictureIconName(name);
    ASSERT_FALSE(icon.isEmpty()) << qPrintable(name);
    EXPECT_TRUE(QIcon::hasThemeIcon(icon)) << qPrintable(name) << " -> " << qPrintable(icon);
    EXPECT_FALSE(Picture(name).isNull()) << qPrintable(name);
  }
  // An unknown picture name gives an empty icon name, not a fallback.
  EXPECT_TRUE(PictureIconName("no-such-picture").isEmpty());
}

TEST_F(UiKitTest, CallRunsOnTheGuiThreadAndCarriesErrorsBack) {
  QtEventSync sync;
  EXPECT_TRUE(sync.onMainThread());
  std::atomic<bool> ranOnGui{false}, sawError{false}, finished{false};
  std::thread worker([&] {
    EXPECT_FALSE(sync.onMainThread());
    // call returns only after the function has run on the GUI thread, so ranOnGui is already set
    // here.
    sync.call([&] { ranOnGui = sync.onMainThread(); });
    try {
      // An exception thrown by the handed-over function is rethrown in the calling thread.
      sync.call([] { throw std::runtime_error("refused"); });
    } catch (const std::runtime_error& e) {
      sawError = std::string(e.what()) == "refused";
    }
    finished = true;
  });
  // The worker waits in call() until the GUI loop (or process()) runs its
  // function.
  while (!finished)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  // Joined only once finished is set, so the GUI thread never blocks while the worker still waits
  // in call().
  worker.join();
  EXPECT_TRUE(ranOnGui);
  EXPECT_TRUE(sawError);
}

TEST_F(UiKitTest, ProcessLetsABlockedWorkerFinishWithoutTheEventLoop) {
  QtEventSync sync;
  int value = 0;
  std::atomic<bool> finished{false};
  std::thread worker([&] {
    // Blocks until the main thread runs the function through process(); no event loop turns
    // meanwhile.
    sync.call([&] { value = 42; });
    finished = true;
  });
  while (!finished)
    sync.process();
  worker.join();
  EXPECT_EQ(value, 42);
  // The wake-ups left in the event loop find nothing to do.
  QCoreApplication::processEvents();
}

}  // namespace
}  // namespace px::ui
