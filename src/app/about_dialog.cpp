/*
 * Builds the about dialog as a fixed-size, modal, right-to-left window. A header row holds the
 * logo, an enlarged title and the version label. Below it, a row of flat link buttons sits above a
 * stacked page area with one word-wrapped label for each entry of kPages, and a close button
 * accepts the dialog. The stacked widget has no tabs of its own: each link button brings its own
 * label to the front, and the first label added is shown until a link is pressed.
 */
#include "app/about_dialog.h"

#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "app/main_window.h"

namespace px::app {

namespace {
// One about page: link is the caption of its button and text is the body of its label, both narrow
// literals turned into QString as UTF-8.
struct Page {
  const char* link;
  const char* text;
};
// Welcome, company, info, technical, rights.
const Page kPages[] = {
    {"خوش آمدید",
     "به پکسالدو خوش آمدید: ابزاری برای دیدن و کنترل رایانه‌های دیگر "
     "از "
     "راه "
     "دور."},
    {"شرکت", "پکسالدو را گروه سولوان می‌سازد."},
    {"اطلاعات", "برای اتصال، شناسه رایانه مقصد را وارد کنید؛ کاربر آن رایانه باید درخواست را بپذیرد."},
    {"فنی",
     "همه ارتباط‌ها از راه سرویس دهنده پکسالدو و به صورت رمز شده "
     "انجام "
     "می‌شوند."},
    {"حقوق", "همه حقوق این نرم افزار محفوظ است."},
};
}  // namespace

TAboutDetailForm::TAboutDetailForm(QWidget* parent) : QDialog(parent) {
  setObjectName("TAboutDetailForm");
  setWindowTitle("درباره");
  setLayoutDirection(Qt::RightToLeft);
  setModal(true);
  setFixedSize(520, 340);

  auto* logo = new QLabel(this);
  logo->setPixmap(QIcon(":/app/logo.svg").pixmap(56, 56));
  auto* title = new QLabel("پکسالدو", this);
  QFont big = title->font();
  // The title font is the label's default font made 8 points larger and bold.
  big.setPointSize(big.pointSize() + 8);
  big.setBold(true);
  title->setFont(big);
  lbVersion = new QLabel(ShortVersion(), this);
  lbVersion->setObjectName("lbVersion");
  // AlignAbsolute keeps AlignRight meaning the physical right edge, even though the dialog's
  // right-to-left direction would otherwise mirror it.
  lbVersion->setAlignment(Qt::AlignRight | Qt::AlignAbsolute | Qt::AlignVCenter);
  auto* names = new QVBoxLayout;
  names->addWidget(title);
  names->addWidget(lbVersion);
  auto* header = new QHBoxLayout;
  header->addWidget(logo);
  header->addLayout(names, 1);

  pages = new QStackedWidget(this);
  auto* links = new QHBoxLayout;
  for (const Page& p : kPages) {
    auto* text = new QLabel(p.text, pages);
    text->setWordWrap(true);
    text->setAlignment(Qt::AlignTop | Qt::AlignRight);
    text->setMargin(12);
    pages->addWidget(text);
    auto* link = new QPushButton(p.link, this);
    link->setFlat(true);
    link->setCursor(Qt::PointingHandCursor);
    // Push buttons in a QDialog are auto-default, so Enter could otherwise trigger whichever link
    // has focus instead of doing nothing.
    link->setAutoDefault(false);
    // Capturing the label pointer from this pass of the loop ties each button to its own page;
    // with pages as the context object, the connection ends when the stack is destroyed.
    connect(link, &QPushButton::clicked, pages, [this, text] { pages->setCurrentWidget(text); });
    links->addWidget(link);
  }
  links->addStretch(1);
  auto* close = new QPushButton("بستن", this);
  connect(close, &QPushButton::clicked, this, &QDialog::accept);
  auto* bottom = new QHBoxLayout;
  bottom->addStretch(1);
  bottom->addWidget(close);

  auto* layout = new QVBoxLayout(this);
  layout->addLayout(header);
  layout->addLayout(links);
  // A stretch factor of 1 gives all spare height to the page area, so the header, links and close
  // button keep their natural heights.
  layout->addWidget(pages, 1);
  layout->addLayout(bottom);
}

}  // namespace px::app
