// One remote desktop written to picture files instead of a window: a viewer link of its own
// and a TrdDesktopSaver that writes every picture to "<folder>/<host user name>.jpg".
//
// It frees itself (deleteLater) once the host closes the desktop, the link logs out or an
// error ends it, after its link has detached from the module. Main thread only.
#pragma once

#include <QObject>
#include <QString>

#include "desktop/control/desktop_control_ui.h"
#include "desktop/saver/desktop_saver.h"

namespace px::app {

class TDesktopSaverSession : public QObject {
  Q_OBJECT
 public:
  // The picture folder is created when missing (EPxSaverError when it cannot be).
  explicit TDesktopSaverSession(const QString& folder, QObject* parent = nullptr);
  ~TDesktopSaverSession() override;

  TPxPDesktopControlUI& UI() { return FUI; }
  const TrdDesktopSaver& Saver() const { return FSaver; }
  int Pictures() const { return FPictures; }

  // Sessions alive in this process.
  static int Count();

 private:
  void OnPicture();
  void Finish();

  TrdDesktopSaver FSaver;
  TPxPDesktopControlUI FUI;
  int FPictures = 0;
  int FLastW = 0, FLastH = 0;
  bool FFinishing = false;
};

}  // namespace px::app
