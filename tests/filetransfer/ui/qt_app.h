// One QApplication per test process, with the shared look, on the platform the
// test asks for. It goes when the tests end (before exit), so the toolkit lets
// go of its font caches in order.
#pragma once

#include <QApplication>

#include <gtest/gtest.h>

#include "uikit/look.h"

namespace px::testing {

class QtAppEnvironment : public ::testing::Environment {
 public:
  static QApplication*& App() {
    static QApplication* app = nullptr;
    return app;
  }
  void TearDown() override {
    delete App();
    App() = nullptr;
  }
};

inline ::testing::Environment* const kQtAppEnvironment = ::testing::AddGlobalTestEnvironment(new QtAppEnvironment);

inline QApplication& TestApp(const char* platform = "offscreen") {
  QApplication*& app = QtAppEnvironment::App();
  if (!app) {
    qputenv("QT_QPA_PLATFORM", platform);
    static int argc = 1;
    static char name[] = "filewin_tests";
    static char* argv[] = {name, nullptr};
    app = new QApplication(argc, argv);
    ui::SetUpLook(*app);
  }
  return *app;
}

}  // namespace px::testing
