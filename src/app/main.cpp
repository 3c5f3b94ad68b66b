// pexaldo: the Pexaldo desktop program (host and viewer in one window).
#include <QIcon>
#include <QMenu>
#include <QSystemTrayIcon>
#include <memory>

#include "app/app_resources.h"
#include "app/app_settings.h"
#include "app/client_lib.h"
#include "app/control_module.h"
#include "app/host_module.h"
#include "app/main_window.h"
#include "app/single_instance.h"
#include "exceptionlog/exception_hook.h"
#include "exceptionlog/qt/rmt_application.h"
#include "uikit/look.h"
#include "uikit/qt_event_sync.h"

namespace px::app {
namespace {

// Notification-area icon: show the window, quit.
void AddTrayIcon(TMainForm& window) {
  if (!QSystemTrayIcon::isSystemTrayAvailable())
    return;
  auto* tray = new QSystemTrayIcon(QIcon(":/app/logo.svg"), &window);
  auto* menu = new QMenu(&window);
  menu->addAction("نمایش پکسالدو", &window, &TMainForm::EnsureRestore);
  menu->addAction("خروج", &window, &TMainForm::close);
  tray->setContextMenu(menu);
  tray->setToolTip("پکسالدو");
  QObject::connect(tray, &QSystemTrayIcon::activated, &window, [&window](QSystemTrayIcon::ActivationReason r) {
    if (r == QSystemTrayIcon::Trigger)
      window.EnsureRestore();
  });
  tray->show();
}

int Run(int argc, char** argv) {
  // Start-up step 1: the exception log, before anything else can throw.
  px::TExceptionHook::Install(ExceptionFolder().toStdString());
  px::TRmtApplication app(argc, argv);
  app.setApplicationName("pexaldo");
  app.setOrganizationName("SolvaneGroup");
  QStringList params = app.arguments();
  params.removeFirst();

  TSingleInst single;
  if (!single.CanStartApp(params))
    return 0;
  single.Listen();

  app.setQuitOnLastWindowClosed(false);
  px::ui::SetUpLook(app);
  InitAppPictures();
  px::ui::QtEventSync sync;
  TClientLib::Instance().setArguments(params);

  auto host = std::make_unique<THostModule>(sync);
  auto control = std::make_unique<TControlModule>(sync);
  auto window = std::make_unique<TMainForm>(*host, *control);

  // "--connect RID", from this command line or handed over by a later start.
  auto connectNext = std::make_shared<bool>(false);
  single.OnProcessParam = [&window, connectNext](const QString& p) {
    if (*connectNext) {
      *connectNext = false;
      window->ProcessParams({"--connect", p});
    } else {
      *connectNext = p == "--connect";
    }
  };
  single.OnEnsureRestore = [&window] { window->EnsureRestore(); };
  for (const QString& p : params)
    single.OnProcessParam(p);

  AddTrayIcon(*window);
  window->show();
  const int status = app.exec();
  window.reset();
  control.reset();
  host.reset();
  return status;
}

}  // namespace
}  // namespace px::app

int main(int argc, char** argv) {
  return px::app::Run(argc, argv);
}

// Sanitizer builds: fontconfig keeps its caches until the process ends.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n";
}
