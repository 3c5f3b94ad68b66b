// TAboutDetailForm: the about window. A header with the product title, version and logo, a
// bar of links and five pages (welcome, company, info, technical, rights) whose tabs are
// hidden: each link shows its page.
#pragma once

#include <QDialog>

class QLabel;
class QStackedWidget;

namespace px::app {

class TAboutDetailForm : public QDialog {
  Q_OBJECT
 public:
  explicit TAboutDetailForm(QWidget* parent = nullptr);

  QLabel* lbVersion;
  QStackedWidget* pages;
};

}  // namespace px::app
