/*
 * Builds the home page as two halves side by side: the host half shows this computer's ID and the
 * quick-access check boxes, and the viewer half takes another computer's ID and starts a
 * connection. A 3 s timer polls TClientLib for the host client's state and ID, and it runs only
 * between DoInit and DoClose. A 250 ms timer enables the connect actions from the control client's
 * state and the FBusy flag. Every check-box click saves at once through SaveData. RemoteDesktop
 * hands the typed text to TControlModule and holds FBusy for the whole call, so the actions stay
 * disabled meanwhile.
 */
#include "app/control_frame.h"

#include <QAction>
#include <QCheckBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>
#include <cstdio>

#include "app/app_settings.h"
#include "app/client_lib.h"
#include "app/control_module.h"
#include "app/status_events.h"
#include "app/window_colors.h"

namespace px::app {

namespace {

// Interface texts of the page, kept together so the layout code refers to them by name.
struct Texts {
  static constexpr const char* HostTitle = "اجازه کنترل از راه دور";
  static constexpr const char* ThisComputerId = "شناسه این رایانه";
  static constexpr const char* QuickSettings = "تنظیمات دسترسی سریع";
  static constexpr const char* HostIsActive = "ریموت به شما فعال باشد";
  static constexpr const char* RunOnStartup = "اجرای پکسالدو با ویندوز";
  static constexpr const char* RemoteWithPassword = "اجازه ورود با کلمه عبور";
  static constexpr const char* ViewerTitle = "کنترل رایانه از راه دور";
  static constexpr const char* ComputerId = "شناسه رایانه";
  static constexpr const char* RemoteDesktop = "ریموت دسکتاپ";
  static constexpr const char* RemoteMenu = "ریموت ...";
  static constexpr const char* ChatRequest = "درخواست گفتگو";
  static constexpr const char* RemoteFileBox = "جعبه فایل";
  static constexpr const char* RemoteTerminal = "ترمینال";
};

// Colour of the ID while the host client is not connected; CheckConnectionStatus switches between
// this and kColorBlue on every tick.
constexpr std::uint32_t kGrey = 6710886;

// Section heading: the parent's font made three points larger and bold, with an object name that
// style sheets can target.
QLabel* Title(const QString& text, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  l->setObjectName("frameTitle");
  QFont f = l->font();
  f.setPointSize(f.pointSize() + 3);
  f.setBold(true);
  l->setFont(f);
  return l;
}

}  // namespace

TControlFrame::TControlFrame(TControlModule& control, QWidget* parent) : TBaseFrame(parent), FControl(control) {
  setObjectName("TControlFrame");

  // Host half.
  auto* host = new QWidget(this);
  host->setObjectName("hostHalf");
  lbRID = new QLabel("-", host);
  lbRID->setObjectName("lbRID");
  QFont digits("Vazir FD-UI", 22);
  digits.setBold(true);
  lbRID->setFont(digits);
  // Selectable so the user can copy the ID and hand it on.
  lbRID->setTextInteractionFlags(Qt::TextSelectableByMouse);
  SetTextColor(lbRID, kGrey);
  chkHostIsActive = new QCheckBox(Texts::HostIsActive, host);
  chkHostIsActive->setObjectName("chkHostIsActive");
  // Checked as a starting state; DoLoadData replaces it with the stored value and uses this state
  // only as the fallback.
  chkHostIsActive->setChecked(true);
  chkRunOnStartup = new QCheckBox(Texts::RunOnStartup, host);
  chkRunOnStartup->setObjectName("chkRunOnStartup");
  chkRemoteWithPassword = new QCheckBox(Texts::RemoteWithPassword, host);
  chkRemoteWithPassword->setObjectName("chkRemoteWithPassword");
  // Created hidden, yet its clicks still save along with the other boxes.
  chkRemoteWithPassword->hide();
  // A click on any of the three boxes saves the page's data at once, so there is no separate save
  // step.
  for (QCheckBox* box : {chkHostIsActive, chkRunOnStartup, chkRemoteWithPassword}) {
    connect(box, &QCheckBox::clicked, this, [this] { SaveData(); });
  }
  auto* hostLayout = new QVBoxLayout(host);
  hostLayout->addWidget(Title(Texts::HostTitle, host));
  hostLayout->addSpacing(8);
  hostLayout->addWidget(new QLabel(Texts::ThisComputerId, host));
  hostLayout->addWidget(lbRID);
  hostLayout->addSpacing(12);
  hostLayout->addWidget(Title(Texts::QuickSettings, host));
  hostLayout->addWidget(chkHostIsActive);
  hostLayout->addWidget(chkRunOnStartup);
  hostLayout->addWidget(chkRemoteWithPassword);
  hostLayout->addStretch(1);

  // Viewer half.
  auto* viewer = new QWidget(this);
  viewer->setObjectName("viewerHalf");
  eRID = new QLineEdit(viewer);
  eRID->setObjectName("eRID");
  eRID->setAlignment(Qt::AlignCenter);
  // Twenty characters leave room for any 32-bit decimal ID, which has at most ten digits.
  eRID->setMaxLength(20);
  QFont idFont("Vazir FD-UI", 14);
  eRID->setFont(idFont);
  eRID->setMinimumHeight(36);
  aRemoteDesktop = new QAction(Texts::RemoteDesktop, this);
  aRemoteDesktop->setObjectName("aRemoteDesktop");
  aChatRequest = new QAction(Texts::ChatRequest, this);
  aRemoteFileBox = new QAction(Texts::RemoteFileBox, this);
  aRemoteTerminal = new QAction(Texts::RemoteTerminal, this);
  btnRemoteDesktop = new QPushButton(Texts::RemoteDesktop, viewer);
  btnRemoteDesktop->setObjectName("btnRemoteDesktop");
  btnRemoteDesktop->setMinimumHeight(34);
  btnRemoteMenu = new QToolButton(viewer);
  btnRemoteMenu->setText(Texts::RemoteMenu);
  btnRemoteMenu->setPopupMode(QToolButton::InstantPopup);
  auto* menu = new QMenu(btnRemoteMenu);
  menu->addAction(aChatRequest);
  menu->addAction(aRemoteFileBox);
  menu->addAction(aRemoteTerminal);
  btnRemoteMenu->setMenu(menu);
  btnRemoteMenu->setEnabled(false);
  btnRemoteMenu->setMinimumHeight(34);
  connect(btnRemoteDesktop, &QPushButton::clicked, this, &TControlFrame::RemoteDesktop);
  connect(aRemoteDesktop, &QAction::triggered, this, &TControlFrame::RemoteDesktop);
  // Enter on an empty field does nothing; with text, it runs the same guarded path as the button.
  connect(eRID, &QLineEdit::returnPressed, this, [this] {
    if (!eRID->text().isEmpty())
      RemoteDesktop();
  });
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(btnRemoteDesktop, 1);
  buttons->addWidget(btnRemoteMenu);
  auto* viewerLayout = new QVBoxLayout(viewer);
  viewerLayout->addWidget(Title(Texts::ViewerTitle, viewer));
  viewerLayout->addSpacing(8);
  viewerLayout->addWidget(new QLabel(Texts::ComputerId, viewer));
  viewerLayout->addWidget(eRID);
  viewerLayout->addSpacing(6);
  viewerLayout->addLayout(buttons);
  viewerLayout->addStretch(1);

  auto* split = new QFrame(this);
  split->setFrameShape(QFrame::VLine);
  split->setFrameShadow(QFrame::Sunken);
  auto* all = new QHBoxLayout(this);
  all->setContentsMargins(24, 16, 24, 16);
  all->setSpacing(24);
  all->addWidget(host, 1);
  all->addWidget(split);
  all->addWidget(viewer, 1);

  // Only configured here; DoInit starts it and DoClose stops it, so the ID is polled only while
  // the page is open.
  tmrCheckConnectionStatus.setInterval(3000);
  connect(&tmrCheckConnectionStatus, &QTimer::timeout, this, &TControlFrame::CheckConnectionStatus);
  // Actions follow the viewer client's state, as often as the user could notice.
  FActionUpdate.setInterval(250);
  connect(&FActionUpdate, &QTimer::timeout, this, &TControlFrame::UpdateActions);
  FActionUpdate.start();
  // One pass now, so the actions have the right state before the first 250 ms tick.
  UpdateActions();
  Init();
}

TControlFrame::~TControlFrame() = default;

void TControlFrame::DoInit() {
  tmrCheckConnectionStatus.start();
  // Typing an ID is what most people come for.
  QTimer::singleShot(0, eRID, [this] { eRID->setFocus(); });
}

void TControlFrame::DoClose() {
  tmrCheckConnectionStatus.stop();
}

void TControlFrame::DoLoadData() {
  const TSettings& s = TSettings::Instance();
  chkRunOnStartup->setChecked(IsRunAtLogon(s.ClassPath()));
  // The stored value wins, and the box's current state (checked, from the constructor) is only the
  // fallback.
  chkHostIsActive->setChecked(ReadIsActive(chkHostIsActive->isChecked()));
}

void TControlFrame::DoSaveData() {
  // Switching the host off also clears run at logon, so the two are saved together and run at
  // logon is stored as off whenever the host is off.
  if (!chkHostIsActive->isChecked())
    chkRunOnStartup->setChecked(false);
  WriteIsActive(chkHostIsActive->isChecked());
  SetRunAtLogon(TSettings::Instance().ClassPath(), ExecutablePath(), chkRunOnStartup->isChecked());
}

void TControlFrame::CheckConnectionStatus() {
  // Stopped while it works and started again at the end, so the next check comes 3 s after this
  // one ends, even when RID() waits on the gateway.
  tmrCheckConnectionStatus.stop();
  TClientLib& lib = TClientLib::Instance();
  if (lib.IsConnected()) {
    // RID() contacts the gateway at most once per login, so polling it every 3 s costs nothing
    // after the first answer.
    const QString rid = QString::number(lib.RID());
    if (lbRID->text() != rid) {
      // The label is written and the ID printed only when the text changes, so each new ID appears
      // once on standard output.
      lbRID->setText(rid);
      // For scripts that start the program and hand its ID on.
      std::printf("RID: %s\n", qPrintable(rid));
      // Flushed at once because standard output may be a pipe that would otherwise hold the line
      // back.
      std::fflush(stdout);
    }
    SetTextColor(lbRID, kColorBlue);
  } else {
    SetTextColor(lbRID, kGrey);
  }
  tmrCheckConnectionStatus.start();
}

void TControlFrame::UpdateActions() {
  // Busy counts as disconnected: during a connect call every action is off, and so is the ID
  // field.
  const bool connected = TClientLib::Instance().IsControlConnected() && !FBusy;
  for (QAction* a : {aRemoteDesktop, aChatRequest, aRemoteFileBox, aRemoteTerminal})
    a->setEnabled(connected);
  btnRemoteDesktop->setEnabled(connected);
  eRID->setEnabled(!FBusy);
}

void TControlFrame::RemoteDesktop() {
  // A second request is ignored while one is running, and any request is ignored while the action
  // is disabled because the control client is not connected.
  if (FBusy || !aRemoteDesktop->isEnabled())
    return;
  FBusy = true;
  UpdateActions();
  // The destructor clears FBusy and refreshes the actions even when FControl.RemoteDesktop throws
  // (an empty or own ID, text that is not a number, or a gateway error), so the page is never left
  // locked.
  struct Again {
    TControlFrame* f;
    ~Again() {
      f->FBusy = false;
      f->UpdateActions();
    }
  } again{this};
  // The text goes as typed; blank checks and number parsing happen in TControlModule.
  FControl.RemoteDesktop(eRID->text());
}

}  // namespace px::app
