// The updater's one window: a picture, the title, the status line, a progress bar and "بستن".
// It waits three seconds, then checks for updates through WebUpdate, shows what happens, writes
// the starter script for updates that need the program to end, and asks before ending it.
//
// Lives on the GUI thread; everything here runs there. Destroying it appends the line that starts
// the updater again to the starter script.
#pragma once

#include <QDialog>

#include "updater/starter_script.h"
#include "updater/updater_options.h"
#include "updater/web_update.h"

class QLabel;
class QProgressBar;
class QPushButton;

namespace px::updater {

// A dialog so that "بستن" is the default (Enter) and cancel (Esc) button.
class TMainForm : public QDialog {
 public:
  // installFolder holds the starter script (the updater's own folder in the program); downloads go
  // to "update" under the current folder.
  TMainForm(const UpdaterOptions& options, const QString& installFolder, QWidget* parent = nullptr);
  ~TMainForm() override;

  void ExecuteUpdater();
  bool Silent() const { return FSilent; }

 protected:
  void reject() override;

 private:
  void BuildWindow();
  static WebUpdateSettings UpdateSettings(const UpdaterOptions& options);
  void HandleUpdateEvents();
  void SetStatus(const QString& text);
  void SetMarquee(bool marquee);
  void CloseAndQuit(int exitCode);

  bool FSilent = false;
  QLabel* picture_;
  QLabel* lbTitle;
  QLabel* lblStatus;
  QProgressBar* PbGeneral;
  QPushButton* bClose;
  WebUpdate* clWebUpdate;
  StarterScript starter_;
};

}  // namespace px::updater
