/*
 * The fixed-size main window: a draggable header of action buttons, a content area holding one
 * frame at a time and a footer for status, connection-state pictures, the build number and the
 * system report button. On first show a 3 s welcome picture covers the content. WelcomeDone swaps
 * in the remote control frame, starts the host module and may begin a pending connect. Status and
 * state events from the shared event bus update the footer. A pending "--connect" ID is retried
 * every 500 ms until both clients are connected. Closing asks first while remote sessions are
 * open, and then quits the application.
 */
#include "app/main_window.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPushButton>
#include <QScreen>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/about_dialog.h"
#include "app/client_lib.h"
#include "app/control_frame.h"
#include "app/control_module.h"
#include "app/desktop_saver_session.h"
#include "app/feedback_dialog.h"
#include "app/host_module.h"
#include "app/news_frame.h"
#include "app/window_colors.h"
#include "uikit/look.h"
#include "uikit/pictures.h"

#ifndef PEXALDO_FILE_VERSION
// Used when the build gives no version; BuildNumber then shows "0".
#define PEXALDO_FILE_VERSION "0.0.0.0"
#endif

namespace px::app {

namespace {

struct Texts {
  static constexpr const char* Caption = "پکسالدو";
  static constexpr const char* Remote = "ریموت";
  static constexpr const char* News = "اخبار";
  static constexpr const char* Feedback = "بازخورد";
  static constexpr const char* About = "درباره";
  static constexpr const char* CloseTitle = "بستن پکسالدو";
  static constexpr const char* CloseQuestion =
      "جلسه‌های ریموت باز هستند و با بستن پکسالدو پایان می‌یابند. "
      "بسته "
      "شود؟";
};

// The status picture list, by status image index.
const char* const kStatusPictures[] = {"symbol-cancel",    "symbol-ok", "symbol-update", "control-cursor",
                                       "security-warning", "download",  "upload",        "symbol-error",
                                       "symbol-info",      "event"};
// The state picture list.
const char* const kStatePictures[] = {"action-arrow-down-filled_2", "action-arrow-down-filled",
                                      "action-arrow-down-filled_7", "action-arrow-up-filled_4",
                                      "action-arrow-up-filled_2",   "action-arrow-up-filled"};

constexpr int kWidth = 814, kHeight = 485;
constexpr std::uint32_t kGrey = 6710886;

// A borderless tool button showing the action's text under its 32 px icon. It takes no focus, so
// header clicks never steal it from the content frame.
QToolButton* HeaderButton(QAction* action, const QString& picture, QWidget* parent) {
  action->setIcon(px::ui::Picture(picture));
  auto* b = new QToolButton(parent);
  b->setDefaultAction(action);
  b->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
  b->setIconSize(QSize(32, 32));
  b->setAutoRaise(true);
  b->setFocusPolicy(Qt::NoFocus);
  b->setMinimumWidth(72);
  return b;
}

}  // namespace

QString BuildNumber() {
  return QString(PEXALDO_FILE_VERSION).section('.', 3, 3);
}
QString ShortVersion() {
  return QString(PEXALDO_FILE_VERSION).section('.', 2, 3);
}

TMainForm::TMainForm(THostModule& host, TControlModule& control, QWidget* parent)
    : QMainWindow(parent), FHost(host), FControl(control) {
  setObjectName("TMainForm");
  setWindowTitle(Texts::Caption);
  setWindowIcon(QIcon(":/app/logo.svg"));
  setLayoutDirection(Qt::RightToLeft);
  setFixedSize(kWidth, kHeight);

  aRemote = new QAction(Texts::Remote, this);
  aNews = new QAction(Texts::News, this);
  aFeedback = new QAction(Texts::Feedback, this);
  aAbout = new QAction(Texts::About, this);
  aNextSkin = new QAction(this);  // the design's skin switch: there is one look
  aNextSkin->setShortcut(Qt::Key_F2);
  // Added to the window so the F2 shortcut is active; nothing is connected to its trigger.
  addAction(aNextSkin);
  connect(aRemote, &QAction::triggered, this, [this] { ShowFrame("TControlFrame"); });
  connect(aNews, &QAction::triggered, this, [this] { ShowFrame("TNewsFrame"); });
  connect(aFeedback, &QAction::triggered, this, [this] {
    // Dialogs are made on the stack and run modally, so each opening starts fresh and nothing
    // stays after it closes.
    TFeedbackForm form(this);
    form.exec();
  });
  connect(aAbout, &QAction::triggered, this, [this] {
    TAboutDetailForm form(this);
    form.exec();
  });

  auto* central = new QWidget(this);
  setCentralWidget(central);
  pHeader = new QWidget(central);
  pHeader->setObjectName("pHeader");
  pHeader->setAttribute(Qt::WA_StyledBackground);
  pHeader->setStyleSheet(
      "#pHeader { background: qlineargradient(x1:0, y1:0, x2:0, y2:1, stop:0 #f6efd9, "
      "stop:1 #ffffff); border-bottom: 1px solid #e2dccb; }");
  pHeader->setFixedHeight(78);
  // The filter turns presses and moves on the header into window dragging; see eventFilter.
  pHeader->installEventFilter(this);
  auto* logo = new QLabel(pHeader);
  logo->setPixmap(QIcon(":/app/logo.svg").pixmap(48, 48));
  auto* product = new QLabel(Texts::Caption, pHeader);
  QFont big = product->font();
  big.setPointSize(big.pointSize() + 7);
  big.setBold(true);
  product->setFont(big);
  auto* headerLayout = new QHBoxLayout(pHeader);
  headerLayout->setContentsMargins(16, 4, 16, 4);
  headerLayout->addWidget(logo);
  headerLayout->addWidget(product);
  headerLayout->addStretch(1);
  headerLayout->addWidget(HeaderButton(aRemote, "remote", pHeader));
  headerLayout->addWidget(HeaderButton(aNews, "news", pHeader));
  headerLayout->addWidget(HeaderButton(aFeedback, "feedback", pHeader));
  headerLayout->addWidget(HeaderButton(aAbout, "about", pHeader));

  pContext = new QWidget(central);
  pContext->setObjectName("pContext");
  auto* contextLayout = new QVBoxLayout(pContext);
  contextLayout->setContentsMargins(0, 0, 0, 0);

  pFooter = new QWidget(central);
  pFooter->setObjectName("pFooter");
  pFooter->setAttribute(Qt::WA_StyledBackground);
  pFooter->setStyleSheet("#pFooter { background: #f4f4f4; border-top: 1px solid #dddddd; }");
  pFooter->setFixedHeight(30);
  lbStatusPicture = new QLabel(pFooter);
  lbStatusPicture->setFixedSize(16, 16);
  lbStatus = new QLabel(pFooter);
  lbStatus->setObjectName("lbStatus");
  lbBuildVersion = new QLabel(BuildNumber(), pFooter);
  lbBuildVersion->setObjectName("lbBuildVersion");
  lbBuildVersion->setFont(QFont(px::ui::kFixedFontFamily, 8));
  lbBuildVersion->setToolTip("Build Number");
  SetTextColor(lbBuildVersion, kGrey);
  auto* sysInfo = new QToolButton(pFooter);
  sysInfo->setObjectName("imgSysInfo");
  sysInfo->setIcon(px::ui::Picture("system-info"));
  sysInfo->setAutoRaise(true);
  sysInfo->setFocusPolicy(Qt::NoFocus);
  sysInfo->setToolTip("System information report");
  // The folder GetSysInfo returns is not used; a second click writes nothing.
  connect(sysInfo, &QToolButton::clicked, this, [this] { FHost.GetSysInfo(); });
  imgGetState = new QLabel(pFooter);
  imgPutState = new QLabel(pFooter);
  // The state pictures stay hidden until the first state event with a value from 1 to 3.
  for (QLabel* l : {imgGetState, imgPutState}) {
    l->setFixedSize(16, 16);
    l->hide();
  }
  imgGetState->setObjectName("imgGetState");
  imgPutState->setObjectName("imgPutState");
  auto* footerLayout = new QHBoxLayout(pFooter);
  footerLayout->setContentsMargins(10, 2, 10, 2);
  footerLayout->addWidget(lbStatusPicture);
  footerLayout->addWidget(lbStatus, 1);
  footerLayout->addWidget(imgGetState);
  footerLayout->addWidget(imgPutState);
  footerLayout->addWidget(sysInfo);
  footerLayout->addWidget(lbBuildVersion);

  auto* layout = new QVBoxLayout(central);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addWidget(pHeader);
  layout->addWidget(pContext, 1);
  layout->addWidget(pFooter);

  tmHideStatus.setSingleShot(true);
  connect(&tmHideStatus, &QTimer::timeout, this, [this] {
    lbStatus->clear();
    lbStatusPicture->clear();
  });
  connect(&TEventBus::Instance(), &TEventBus::StatusChanged, this, &TMainForm::OnStatusEvent);
  connect(&TEventBus::Instance(), &TEventBus::StateChanged, this, &TMainForm::OnStateEvent);
  FConnectTimer.setInterval(500);
  connect(&FConnectTimer, &QTimer::timeout, this, &TMainForm::ConnectWhenReady);

  // Centred on the screen.
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    // With the 814 by 485 size, the top-left corner goes 407 by 242 pixels up and left of the
    // available area's centre.
    move(screen->availableGeometry().center() - QPoint(kWidth / 2, kHeight / 2));
  }
}

TMainForm::~TMainForm() {
  // Cut from the event bus first, so no status or state event reaches the window while its members
  // are destroyed.
  disconnect(&TEventBus::Instance(), nullptr, this, nullptr);
  if (FCurrentFrame)
    FCurrentFrame->SaveData();
}

void TMainForm::showEvent(QShowEvent* e) {
  QMainWindow::showEvent(e);
  // Showing again after a minimise or hide must not repeat the welcome.
  if (FShownOnce)
    return;
  FShownOnce = true;
  Welcome();
}

void TMainForm::Welcome() {
  FWelcome = new QLabel(pContext);
  FWelcome->setObjectName("welcome");
  FWelcome->setAlignment(Qt::AlignCenter);
  FWelcome->setPixmap(QIcon(":/app/welcome.svg").pixmap(QSize(kWidth, kHeight - 40)));
  pContext->layout()->addWidget(FWelcome);
  // Header and footer are hidden while the welcome picture fills the window.
  pHeader->hide();
  pFooter->hide();
  QTimer::singleShot(3000, this, &TMainForm::WelcomeDone);
}

void TMainForm::WelcomeDone() {
  delete FWelcome;
  FWelcome = nullptr;
  pHeader->show();
  pFooter->show();
  ShowFrame("TControlFrame");
  // The host client starts only after the welcome, so its first status messages land in a visible
  // footer.
  FHost.Start();
  // A "--connect" that came in before or during the welcome was only stored; the polling starts
  // here.
  if (!FPendingConnect.isEmpty())
    FConnectTimer.start();
}

void TMainForm::ShowFrame(const QString& frameClass) {
  // Compares the class name without its namespace, so "px::app::TControlFrame" matches
  // "TControlFrame" and showing the current frame again does nothing.
  const QString current =
      FCurrentFrame ? QString(FCurrentFrame->metaObject()->className()).section("::", -1) : QString();
  if (current == frameClass)
    return;
  TBaseFrame* next = nullptr;
  if (frameClass == "TControlFrame") {
    next = new TControlFrame(FControl, pContext);
  } else if (frameClass == "TNewsFrame") {
    next = new TNewsFrame(pContext);
  } else {
    // An unknown name leaves the current frame untouched.
    return;
  }
  // The old frame saves its data before it is deleted; the new one was built first and takes its
  // place in the layout.
  if (FCurrentFrame) {
    FCurrentFrame->SaveData();
    delete FCurrentFrame;
  }
  FCurrentFrame = next;
  pContext->layout()->addWidget(next);
  next->show();
}

void TMainForm::CloseFrame() {
  if (!FCurrentFrame)
    return;
  FCurrentFrame->Close();
  FCurrentFrame->SaveData();
  delete FCurrentFrame;
  FCurrentFrame = nullptr;
}

void TMainForm::OnStatusEvent(const TStatusChangeEvent& e) {
  lbStatus->setText(e.Caption);
  SetTextColor(lbStatus, e.FontColor);
  // Any index outside 0 to 9 clears the picture instead of reading past the list.
  const int n = static_cast<int>(std::size(kStatusPictures));
  if (e.ImageIndex >= 0 && e.ImageIndex < n) {
    lbStatusPicture->setPixmap(px::ui::Picture(kStatusPictures[e.ImageIndex]).pixmap(16, 16));
  } else {
    lbStatusPicture->clear();
  }
  tmHideStatus.stop();
  // A zero or negative delay keeps the text until the next status event; 10 seconds starts a 10000
  // ms timer.
  if (e.HideAfterSeconds > 0)
    tmHideStatus.start(e.HideAfterSeconds * 1000);
}

void TMainForm::OnStateEvent(const TStateChangeEvent& e) {
  if (e.GetState > 0 && e.GetState <= 3) {
    imgGetState->setPixmap(px::ui::Picture(kStatePictures[e.GetState - 1]).pixmap(16, 16));
    imgGetState->show();
  }
  if (e.PutState > 0 && e.PutState <= 3) {
    // The put state is offset by 2 into the up-arrow half of the list, so PutState 2 shows index
    // 4, "action-arrow-up-filled_2".
    imgPutState->setPixmap(px::ui::Picture(kStatePictures[e.PutState + 2]).pixmap(16, 16));
    imgPutState->show();
  }
}

void TMainForm::ProcessParams(const QStringList& params) {
  const int at = params.indexOf("--connect");
  // The ID must follow "--connect"; a flag at the end of the list, or no flag, changes nothing.
  if (at < 0 || at + 1 >= params.size())
    return;
  FPendingConnect = params[at + 1];
  // While the welcome is up or before the first show, the ID is only stored; WelcomeDone starts
  // the timer.
  if (!FWelcome && FShownOnce)
    FConnectTimer.start();
}

void TMainForm::ConnectWhenReady() {
  auto* frame = qobject_cast<TControlFrame*>(FCurrentFrame);
  // When the current frame is something else, this tick switches to the control frame and the next
  // tick connects.
  if (!frame) {
    ShowFrame("TControlFrame");
    return;
  }
  // The ID is looked up through the host client: wait for both clients.
  TClientLib& lib = TClientLib::Instance();
  if (!lib.IsConnected() || !lib.IsControlConnected())
    return;
  // The timer stops and the ID is cleared before connecting, so one request starts one session.
  FConnectTimer.stop();
  const QString rid = FPendingConnect;
  FPendingConnect.clear();
  frame->eRID->setText(rid);
  frame->RemoteDesktop();
}

void TMainForm::EnsureRestore() {
  if (isMinimized())
    showNormal();
  if (isHidden())
    show();
  raise();
  activateWindow();
}

int TMainForm::OpenSessions() const {
  // Open sessions are the desktops pushed to this computer plus the control module's remote list.
  return TDesktopSaverSession::Count() + static_cast<int>(FControl.RemoteList().size());
}

void TMainForm::closeEvent(QCloseEvent* e) {
  if (OpenSessions() > 0) {
    QMessageBox box(QMessageBox::Question, Texts::CloseTitle, Texts::CloseQuestion, QMessageBox::NoButton, this);
    box.setObjectName("CloseQuestion");
    QPushButton* yes = box.addButton("بلی", QMessageBox::YesRole);
    QPushButton* no = box.addButton("خیر", QMessageBox::NoRole);
    // No is the default, and anything other than a click on Yes, closing the box included, keeps
    // the window open.
    box.setDefaultButton(no);
    box.exec();
    if (box.clickedButton() != yes) {
      e->ignore();
      return;
    }
  }
  if (FCurrentFrame) {
    FCurrentFrame->Close();
    FCurrentFrame->SaveData();
  }
  e->accept();
  // Quits explicitly, since main sets the application not to quit when its last window closes.
  QApplication::quit();
}

bool TMainForm::eventFilter(QObject* watched, QEvent* e) {
  if (watched == pHeader) {
    if (e->type() == QEvent::MouseButtonPress) {
      auto* m = static_cast<QMouseEvent*>(e);
      if (m->button() == Qt::LeftButton) {
        FDragging = true;
        // Keeps the cursor's offset from the window's top-left, so moves keep that same point
        // under the cursor.
        FDragFrom = m->globalPosition().toPoint() - frameGeometry().topLeft();
        return true;
      }
    } else if (e->type() == QEvent::MouseMove && FDragging) {
      move(static_cast<QMouseEvent*>(e)->globalPosition().toPoint() - FDragFrom);
      return true;
    } else if (e->type() == QEvent::MouseButtonRelease) {
      // The release is not consumed; it only ends the drag and then goes on to the base class.
      FDragging = false;
    }
  }
  return QMainWindow::eventFilter(watched, e);
}

}  // namespace px::app
