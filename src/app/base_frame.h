// TBaseFrame: a page of the main window's page area. Construction runs DoInit then
// DoLoadData (call Init() from the most derived constructor: hooks of a class under
// construction are not virtual yet); the owner calls SaveData before destroying it; Close runs
// DoClose.
#pragma once

#include <QWidget>

namespace px::app {

class TBaseFrame : public QWidget {
  Q_OBJECT
 public:
  using QWidget::QWidget;

  void LoadData() { DoLoadData(); }
  void SaveData() { DoSaveData(); }
  void Close() { DoClose(); }

 protected:
  void Init() {
    DoInit();
    DoLoadData();
  }
  virtual void DoClose() {}
  virtual void DoInit() {}
  virtual void DoLoadData() {}
  virtual void DoSaveData() {}
};

}  // namespace px::app
