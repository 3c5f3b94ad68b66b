/*
 * Runs the window around one remote desktop session. A scroll area holds the TPxPDesktopViewer
 * linked to the form's own TPxPDesktopControlUI, with a status label, a hidden toolbar and a
 * settings panel laid over it. The link's callbacks switch between a small status window and the
 * sized screen view, and toolbar actions or Win+W / Win+S switch between windowed, full-screen,
 * scaled and 1:1 views. Keys and the wheel pass through an event filter to the host, and closing
 * waits until the link agrees.
 */
#include "desktop/viewer_qt/desktop_viewer_form.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMimeData>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QToolButton>
#include <QUrl>

#include "desktop/viewer_qt/desktop_viewer.h"
#include "desktop/viewer_qt/key_codes.h"
#include "desktop/viewer_qt/viewer_settings_panel.h"
#include "desktop/viewer_qt/viewer_texts.h"
#include "gateway/gate_client.h"
#include "uikit/pictures.h"

namespace px {

using namespace viewer_texts;

namespace {

// Size of the small window that shows the status text before a screen arrives or after the session
// ends.
constexpr int kWaitingWidth = 750, kWaitingHeight = 150;
constexpr QColor kStatusBackground(204, 153, 51);
constexpr QColor kCream(255, 251, 240);
// How often a refused close is tried again while the link finishes its
// notifications.
constexpr int kCloseRetryMs = 50;

}  // namespace

TDesktopViewerForm::TDesktopViewerForm(QWidget* parent) : QWidget(parent, Qt::Window) {
  // The form deletes itself when a close is accepted; closeEvent ignoring the close keeps it
  // alive.
  setAttribute(Qt::WA_DeleteOnClose);
  setObjectName("DesktopViewerForm");
  // Drops are refused in dragEnterEvent while no file transfer hand-off is set.
  setAcceptDrops(true);
  // Link defaults; ShowToolbar later copies them onto the actions' checked states.
  myUI.setMapKeys(true);
  myUI.setSmoothScale(true);
  myUI.setAutoScroll(true);

  Scroll = new QScrollArea(this);
  Scroll->setFrameShape(QFrame::NoFrame);
  Scroll->setAlignment(Qt::AlignCenter);
  // The bars stay off while the picture is scaled to fit; SetScaled turns them on for a 1:1 view.
  Scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  Scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  QPalette black = Scroll->palette();
  black.setColor(QPalette::Window, Qt::black);
  Scroll->setPalette(black);
  Scroll->setAutoFillBackground(true);
  Scroll->viewport()->setPalette(black);
  Scroll->viewport()->setAutoFillBackground(true);
  // Resizable means the control is stretched to the viewport, which is the scaled view.
  Scroll->setWidgetResizable(true);
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(Scroll);

  pImage = new TPxPDesktopViewer;
  pImage->setObjectName("pImage");
  pImage->setFocusPolicy(Qt::StrongFocus);
  Scroll->setWidget(pImage);
  setFocusProxy(pImage);
  // Keys, wheel and shortcut overrides on the picture, and mouse moves over the bare viewport, all
  // go through eventFilter.
  pImage->installEventFilter(this);
  Scroll->viewport()->installEventFilter(this);
  Scroll->viewport()->setMouseTracking(true);
  pImage->OnMouseDown = [this](QMouseEvent& e) { PictureMouseDown(e); };
  pImage->OnMouseMove = [this](QMouseEvent& e) { PictureMouseMove(e); };
  pImage->OnMouseUp = [this](QMouseEvent& e) { PictureMouseUp(e); };
  pImage->OnDoubleClick = [this] {
    // Only acts while not controlling; in control, the double click has already gone to the host
    // as a press.
    if (myUI.ControlMode() != pxpNoControl)
      return;
    // Toggle the border, keeping the client area where it is.
    const QRect client = geometry();
    setWindowFlag(Qt::FramelessWindowHint, !(windowFlags() & Qt::FramelessWindowHint));
    // Changing the window flags hides the window, so it is shown again.
    setGeometry(client);
    show();
  };

  // Status overlay on the scroll area, kept centred by PlaceStatus.
  sStatus = new QLabel(Scroll);
  sStatus->setObjectName("sStatus");
  sStatus->setFixedSize(700, 150);
  sStatus->setMargin(12);
  sStatus->setWordWrap(true);
  sStatus->setAlignment(Qt::AlignVCenter | Qt::AlignHCenter);
  sStatus->setAutoFillBackground(true);
  QFont statusFont("Vazir UI");
  statusFont.setPixelSize(21);
  sStatus->setFont(statusFont);
  ShowStatus(QString::fromUtf8(kOpening), kCream);

  panSettings = new TDesktopViewerSettingsPanel(Scroll);
  panSettings->hide();
  // Apply copies the panel's values to the link before hiding the panel; Cancel only hides it.
  panSettings->OnApply = [this] {
    panSettings->Apply(myUI);
    panSettings->hide();
  };
  panSettings->OnCancel = [this] { panSettings->hide(); };

  BuildActions();
  BuildToolbar();

  DesktopTimer = new QTimer(this);
  // Once a second while a screen is shown, CheckForeground checks that a controlling session still
  // has the active window.
  DesktopTimer->setInterval(1000);
  connect(DesktopTimer, &QTimer::timeout, this, [this] { CheckForeground(); });

  myUI.OnOpen = [this](TPxPDesktopControlUI*) { OnOpen(); };
  myUI.OnData = [this](TPxPDesktopControlUI*) { OnData(); };
  // Close and error both end the session view; they differ only in the title suffix and the
  // message.
  myUI.OnClose = [this](TPxPDesktopControlUI*) { OnClosed(kClosedSuffix, QString::fromUtf8(kClosedByHost)); };
  myUI.OnError = [this](TPxPDesktopControlUI*) { OnClosed(kLostSuffix, tr(kSessionTerminated)); };
  // The log-out that ends a deferred detach may come on a gateway thread: close on ours.
  myUI.OnLogOut = [this](TPxPDesktopControlUI*) {
    QMetaObject::invokeMethod(this, [this] { this->close(); }, Qt::QueuedConnection);
  };
  // Linked last, after every callback is set.
  pImage->setUI(&myUI);

  resize(kWaitingWidth, kWaitingHeight);
  // Centred on the primary screen; without one, the position is left as it is.
  if (const QScreen* s = QGuiApplication::primaryScreen())
    move(s->geometry().center() - rect().center());
}

TDesktopViewerForm::~TDesktopViewerForm() {
  // The control goes with the child widgets, after the link: unlink it first.
  pImage->setUI(nullptr);
  // Cleared so the link no longer calls into the form once it is being destroyed.
  myUI.OnOpen = myUI.OnData = myUI.OnClose = myUI.OnError = myUI.OnLogOut = nullptr;
}

// ---------------------------------------------------------------- toolbar and
// actions

void TDesktopViewerForm::BuildActions() {
  // Each action is parented to the form and named, so Action can find it by name. The hint serves
  // as both tooltip and text.
  auto add = [this](const char* name, const char* hint, const char* picture, bool checkable, auto fn) {
    auto* a = new QAction(this);
    a->setObjectName(name);
    a->setToolTip(QString::fromUtf8(hint));
    a->setText(QString::fromUtf8(hint));
    a->setIcon(ui::Picture(picture));
    a->setCheckable(checkable);
    connect(a, &QAction::triggered, this, fn);
    return a;
  };
  // A change to how the cursor is shown, or to how the picture is scaled, needs a full redraw.
  add("aExactMouseCursor", kHintExactCursor, "desktop-exact-cursor", true, [this](bool on) {
    myUI.setExactCursor(on);
    pImage->Repaint(true);
  });
  add("aSendCtrlAltDel", kHintCtrlAltDel, "desktop-ctrl-alt-del", false, [this] { myUI.Send_CtrlAltDel(); });
  add("aRestartRemoteDevice", kHintRestart, "desktop-restart", false, [this] { SendShutdown(); });
  add("aMapKeyboard", kHintMapKeyboard, "desktop-map-keyboard", true, [this](bool on) { myUI.setMapKeys(on); });
  add("aFullScreen", kHintToFullScreen, "desktop-full-screen", true, [this] { ToggleFullScreen(); });
  add("aFileBrowser", kHintFileBrowser, "desktop-file-copy", false, [this] { myUI.Send_FileCopy(); });
  add("aHostSettings", kHintSettings, "desktop-settings", false, [this] { OpenSettings(); });
  add("aSmoothScale", kHintSmoothView, "desktop-smooth-view", true, [this](bool on) {
    myUI.setSmoothScale(on);
    pImage->Repaint(true);
  });
  // This slot is empty; the second connection also updates the tooltip and icon. Checked means the
  // wallpaper is hidden.
  QAction* wallpaper = add("aShowHideWallpaper", kHintHideWallpaper, "desktop-hide-wallpaper", true, [](bool) {});
  connect(wallpaper, &QAction::triggered, this, [this, wallpaper](bool hidden) {
    wallpaper->setToolTip(QString::fromUtf8(hidden ? kHintShowWallpaper : kHintHideWallpaper));
    wallpaper->setIcon(ui::Picture(hidden ? "desktop-show-wallpaper" : "desktop-hide-wallpaper"));
    if (hidden)
      myUI.Send_HideDesktop();
    else
      myUI.Send_ShowDesktop();
  });
}

QAction* TDesktopViewerForm::Action(const char* name) const {
  // Null for an unknown name; every name used in this file is created by BuildActions.
  return findChild<QAction*>(QString::fromUtf8(name));
}

void TDesktopViewerForm::BuildToolbar() {
  auto* bar = new QFrame(Scroll);
  bar->setObjectName("panOptions");
  bar->setFrameShape(QFrame::StyledPanel);
  bar->setAutoFillBackground(true);
  bar->setStyleSheet(
      "#panOptions { background: qlineargradient(x1:0, y1:0, "
      "x2:0, y2:1, stop:0 #fdfdfd, stop:1 #c9d3de); "
      "border: 1px solid #8a99aa; border-radius: 4px; }");
  auto* row = new QHBoxLayout(bar);
  row->setContentsMargins(4, 4, 4, 4);
  row->setSpacing(2);
  // Buttons appear left to right in this order, each driven by its action.
  for (const char* name : {"aHostSettings", "aFileBrowser", "aFullScreen", "aMapKeyboard", "aRestartRemoteDevice",
                           "aSendCtrlAltDel", "aExactMouseCursor", "aShowHideWallpaper", "aSmoothScale"}) {
    auto* b = new QToolButton(bar);
    // The leading 'a' is swapped for 'b', so "aHostSettings" becomes "bHostSettings".
    b->setObjectName(QString::fromUtf8(name).replace(0, 1, "b"));
    b->setDefaultAction(Action(name));
    b->setAutoRaise(true);
    b->setIconSize(QSize(24, 24));
    row->addWidget(b);
  }
  bar->adjustSize();
  // Hidden until the pointer reaches the top-left corner (see MaybeShowToolbar).
  bar->hide();
  panOptions = bar;
}

void TDesktopViewerForm::ShowToolbar() {
  const bool borderless = FFullScreen;
  QAction* full = Action("aFullScreen");
  // The checked states are copied from the view and the link, since these can change without going
  // through the actions.
  full->setChecked(borderless);
  full->setToolTip(QString::fromUtf8(borderless ? kHintToWindowed : kHintToFullScreen));
  Action("aSmoothScale")->setChecked(myUI.SmoothScale());
  Action("aMapKeyboard")->setChecked(myUI.MapKeys());
  Action("aExactMouseCursor")->setChecked(myUI.ExactCursor());
  panOptions->adjustSize();
  panOptions->move(10, 10);
  panOptions->show();
  panOptions->raise();
}

void TDesktopViewerForm::OpenSettings() {
  panOptions->hide();
  panSettings->adjustSize();
  const QSize box = Scroll->size(), panel = panSettings->size();
  // Centred in the scroll box, shifted 10 pixels right and down, and clamped at 0. For example, a
  // box of 800 × 600 and a panel of 400 × 300 give (210, 160).
  panSettings->move(std::max(0, (box.width() - panel.width()) / 2 + 10),
                    std::max(0, (box.height() - panel.height()) / 2 + 10));
  panSettings->Reset();
  panSettings->show();
  panSettings->raise();
}

void TDesktopViewerForm::HidePanels() {
  panOptions->hide();
  panSettings->hide();
}

void TDesktopViewerForm::SendShutdown() {
  TPxPDesktopControl* m = myUI.Module();
  TAbsGateClient* c = m ? m->Client() : nullptr;
  // Nothing is sent without a module, a gateway client and a user name.
  if (!c || myUI.UserName().empty())
    return;
  auto call = std::make_unique<TPxFunctionInfo>(u"shutdown");
  call->setAsInteger(u"t", 3);
  c->SendToUser(nullptr, myUI.UserName(), std::move(call));
}

// ---------------------------------------------------------------- views

bool TDesktopViewerForm::RemoteFits() const {
  const QScreen* s = QGuiApplication::primaryScreen();
  // The remote must be strictly smaller than the primary screen in both directions; no screen
  // counts as not fitting.
  return s && myUI.ScreenWidth() < s->geometry().width() && myUI.ScreenHeight() < s->geometry().height();
}

void TDesktopViewerForm::SetScaled(bool scaled) {
  FScaled = scaled;
  // Without a screen size the bars stay off, even for a 1:1 view.
  const bool have = myUI.HaveScreen();
  Scroll->setWidgetResizable(scaled);
  if (!scaled && have) {
    // At 1:1 the control takes the remote size and the scroll area scrolls it.
    pImage->resize(myUI.ScreenWidth(), myUI.ScreenHeight());
    Scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    Scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  } else {
    Scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    Scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  }
}

void TDesktopViewerForm::InitScreen() {
  FFullScreen = false;
  Scroll->horizontalScrollBar()->setValue(0);
  Scroll->verticalScrollBar()->setValue(0);
  if (windowFlags() & Qt::FramelessWindowHint)
    setWindowFlag(Qt::FramelessWindowHint, false);
  showNormal();
  SetScaled(FScaled);
  const QScreen* s = QGuiApplication::primaryScreen();
  if (myUI.HaveScreen() && s) {
    const QRect screen = s->geometry();
    const int rw = myUI.ScreenWidth(), rh = myUI.ScreenHeight();
    // Thickness of the window frame, subtracted when the window has to fill the screen.
    const QSize frame = frameGeometry().size() - size();
    // For example, with a 1920 × 1080 screen and a 16 × 39 frame, a 2560 × 1440 remote gives 1904
    // × 1041, while a 1280 × 720 remote keeps its own size.
    const int w = rw < screen.width() ? rw : screen.width() - frame.width();
    const int h = rh < screen.height() ? rh : screen.height() - frame.height();
    resize(w, h);
    // Only the height decides here: a remote as tall as the screen gets a maximised window,
    // otherwise the window is centred including its frame.
    if (rh < screen.height()) {
      move(screen.x() + (screen.width() - w - frame.width()) / 2,
           screen.y() + (screen.height() - h - frame.height()) / 2);
    } else {
      // Without a window manager maximising is only a hint: take the screen
      // ourselves.
      move(screen.topLeft());
      showMaximized();
    }
  }
  raise();
  activateWindow();
  // Drops are taken again once a screen is shown; OnClosed turns them off.
  setAcceptDrops(true);
}

void TDesktopViewerForm::FullScreen() {
  FFullScreen = true;
  Scroll->horizontalScrollBar()->setValue(0);
  Scroll->verticalScrollBar()->setValue(0);
  if (!(windowFlags() & Qt::FramelessWindowHint))
    setWindowFlag(Qt::FramelessWindowHint, true);
  showNormal();
  if (const QScreen* s = QGuiApplication::primaryScreen())
    setGeometry(s->geometry());
  // Smaller than the screen at 1:1, the picture sits in the middle (the scroll
  // box centres it).
  SetScaled(FScaled);
  raise();
  activateWindow();
  setAcceptDrops(true);
}

void TDesktopViewerForm::ToggleFullScreen() {
  const bool wasFull = FFullScreen;
  // A remote that fits shows at 1:1 in full screen and scaled in a window. One that does not fit
  // is scaled in both.
  if (RemoteFits()) {
    if (!wasFull) {
      FScaled = false;
      FullScreen();
    } else {
      FScaled = true;
      InitScreen();
    }
  } else {
    FScaled = true;
    if (!wasFull)
      FullScreen();
    else
      InitScreen();
  }
  // Keeps the button in step, since the view also changes through the keyboard shortcuts.
  Action("aFullScreen")->setChecked(FFullScreen);
}

void TDesktopViewerForm::ShowStatus(const QString& text, const QColor& color) {
  // A style sheet, so the application's own sheet cannot override the status colours.
  sStatus->setStyleSheet(QStringLiteral("QLabel#sStatus { background-color: %1; color: %2; }")
                             .arg(kStatusBackground.name(), color.name()));
  sStatus->setText(text);
  sStatus->show();
  sStatus->raise();
  PlaceStatus();
}

void TDesktopViewerForm::PlaceStatus() {
  const QSize box = Scroll->size();
  // Centred in the scroll box and clamped at 0, so a box smaller than the label shows the label's
  // top-left part.
  sStatus->move(std::max(0, (box.width() - sStatus->width()) / 2), std::max(0, (box.height() - sStatus->height()) / 2));
}

void TDesktopViewerForm::SmallWindow() {
  FFullScreen = false;
  if (windowFlags() & Qt::FramelessWindowHint)
    setWindowFlag(Qt::FramelessWindowHint, false);
  showNormal();
  // Back to the waiting size, with the borderless and full-screen state undone.
  resize(kWaitingWidth, kWaitingHeight);
  // Keep the status readable: a window left partly off the screen comes back onto it.
  if (const QScreen* s = QGuiApplication::primaryScreen()) {
    const QRect screen = s->availableGeometry();
    QRect r = frameGeometry();
    // Moves the frame inside the available area. Right and bottom are checked before left and top,
    // so a window larger than the area keeps its top-left edge visible.
    if (r.right() > screen.right())
      r.moveRight(screen.right());
    if (r.bottom() > screen.bottom())
      r.moveBottom(screen.bottom());
    if (r.left() < screen.left())
      r.moveLeft(screen.left());
    if (r.top() < screen.top())
      r.moveTop(screen.top());
    move(r.topLeft());
  }
  Scroll->horizontalScrollBar()->setValue(0);
  Scroll->verticalScrollBar()->setValue(0);
}

void TDesktopViewerForm::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  PlaceStatus();
  // A shown toolbar stays centred horizontally at its current y.
  if (panOptions->isVisible())
    panOptions->move(std::max(0, (Scroll->width() - panOptions->width()) / 2), panOptions->y());
}

// ---------------------------------------------------------------- link events

void TDesktopViewerForm::OnOpen() {
  // Scaled and small while waiting for the first screen.
  SetScaled(true);
  setWindowTitle(RID() + QString::fromUtf8(kTitleSuffix));
  ShowStatus(QString::fromUtf8(kOpening), Qt::white);
  SmallWindow();
  raise();
  activateWindow();
  setAcceptDrops(true);
}

void TDesktopViewerForm::OnData() {
  // Only the first screen after an open, while the status still shows, sizes the window; later
  // data changes nothing here.
  if (!sStatus->isVisible() || !myUI.HaveScreen())
    return;
  setWindowTitle(RID() + QString::fromUtf8(kTitleSuffix));
  sStatus->hide();
  InitScreen();
  pImage->setFocus();
  DesktopTimer->start();
}

void TDesktopViewerForm::OnClosed(const char* suffix, const QString& text) {
  DesktopTimer->stop();
  SetScaled(false);
  setWindowTitle(windowTitle() + QString::fromUtf8(suffix));
  ShowStatus(text, Qt::red);
  SmallWindow();
  QApplication::beep();
  // No files can be dropped on a closed session.
  setAcceptDrops(false);
}

// ---------------------------------------------------------------- input

bool TDesktopViewerForm::Controlling() const {
  return myUI.ControlMode() != pxpNoControl;
}

bool TDesktopViewerForm::event(QEvent* e) {
  // When the window is deactivated, FocusLost resets held keys, buttons and the pointer.
  if (e->type() == QEvent::WindowDeactivate)
    FocusLost();
  return QWidget::event(e);
}

bool TDesktopViewerForm::eventFilter(QObject* watched, QEvent* e) {
  switch (e->type()) {
    case QEvent::ShortcutOverride:
      // Every key belongs to the remote desktop, none to local shortcuts.
      e->accept();
      return true;
    case QEvent::KeyPress:
      // Key events are always consumed, since KeyDown and KeyUp return true, so none reach local
      // widgets.
      return KeyDown(static_cast<QKeyEvent&>(*e));
    case QEvent::KeyRelease:
      return KeyUp(static_cast<QKeyEvent&>(*e));
    case QEvent::Wheel: {
      auto& w = static_cast<QWheelEvent&>(*e);
      // Only the vertical wheel is sent, in Qt's angle units (120 per notch), and without the
      // Controlling check that keys get.
      myUI.SendMouseWheel(w.angleDelta().y(), ShiftStateOf(w.modifiers(), w.buttons()));
      return true;
    }
    case QEvent::MouseMove:
      // Over the scroll box outside the picture.
      if (watched == Scroll->viewport() && Controlling()) {
        const QPoint at = static_cast<QMouseEvent&>(*e).position().toPoint();
        MaybeShowToolbar(at.x(), at.y());
      }
      // Not consumed, so the viewport's own handling still runs.
      return false;
    default:
      return false;
  }
}

bool TDesktopViewerForm::KeyDown(QKeyEvent& e) {
  const int vk = VirtualKeyOf(e);
  // The Win keys are tracked so that Win+W and Win+S can act as local view shortcuts.
  if (vk == kVkLWin)
    LWinDown = true;
  if (vk == kVkRWin)
    RWinDown = true;
  if ((LWinDown || RWinDown) && (vk == kVkW || vk == kVkS)) {
    // Holding a shortcut toggles the view only once.
    if (e.isAutoRepeat())
      return true;
    // Win+W switches to 1:1 and toggles between full screen and window. Win+S switches to scaled:
    // a window when the remote fits or the view was full screen, otherwise full screen.
    if (vk == kVkW) {
      FScaled = false;
      if (FFullScreen)
        InitScreen();
      else
        FullScreen();
    } else {
      FScaled = true;
      if (RemoteFits() || FFullScreen)
        InitScreen();
      else
        FullScreen();
    }
    return true;
  }
  // A key code of 0 means the key has no code; it is not sent, but the press is still consumed.
  if (vk && Controlling())
    myUI.SendKeyDown(vk, ShiftStateOf(e.modifiers(), QApplication::mouseButtons()));
  return true;
}

bool TDesktopViewerForm::KeyUp(QKeyEvent& e) {
  // A held key repeats as press and release pairs here; the host repeats on its
  // own.
  if (e.isAutoRepeat())
    return true;
  const int vk = VirtualKeyOf(e);
  // The release of a shortcut key is swallowed like its press, and the Win flag stays set for a
  // next shortcut.
  if ((LWinDown || RWinDown) && (vk == kVkW || vk == kVkS))
    return true;
  if (vk == kVkLWin)
    LWinDown = false;
  if (vk == kVkRWin)
    RWinDown = false;
  if (vk && Controlling())
    myUI.SendKeyUp(vk, ShiftStateOf(e.modifiers(), QApplication::mouseButtons()));
  return true;
}

void TDesktopViewerForm::PictureMouseDown(QMouseEvent& e) {
  // While controlling, held buttons are recorded and the overlays closed; otherwise a left press
  // starts dragging the window.
  if (Controlling()) {
    if (e.button() == Qt::LeftButton)
      LMouseDown = true;
    if (e.button() == Qt::RightButton)
      RMouseDown = true;
    HidePanels();
  } else if (e.button() == Qt::LeftButton) {
    // Press position in control coordinates; it anchors the drag.
    LMouseX = e.position().toPoint().x();
    LMouseY = e.position().toPoint().y();
    LMouseD = true;
  }
}

void TDesktopViewerForm::PictureMouseMove(QMouseEvent& e) {
  const QPoint at = e.position().toPoint();
  if (Controlling()) {
    // No toolbar handling while a button is held.
    if (e.buttons() != Qt::NoButton)
      return;
    // Converted into the scroll box's coordinates, where the toolbar is placed.
    const QPoint inBox = at + pImage->pos();
    // Moving more than 15 pixels right of or below the toolbar closes it along with the settings
    // panel.
    if (panOptions->isVisible() && (inBox.x() > panOptions->x() + panOptions->width() + 15 ||
                                    inBox.y() > panOptions->y() + panOptions->height() + 15)) {
      HidePanels();
      raise();
      return;
    }
    MaybeShowToolbar(inBox.x(), inBox.y());
  } else if (LMouseD) {
    // Moves the window by the pointer's offset from the press point, so that point stays under the
    // pointer. For example, pressed at (100, 50) and now at (110, 45), the window moves 10 right
    // and 5 up.
    move(pos() + QPoint(at.x() - LMouseX, at.y() - LMouseY));
  }
}

void TDesktopViewerForm::MaybeShowToolbar(int x, int y) {
  if (panOptions->isVisible() || panSettings->isVisible())
    return;
  // Counts the top-left 5 × 5 pixels, or the top two rows as far as the toolbar is wide. With a
  // toolbar 300 wide, (120, 1) counts and (120, 3) does not.
  const bool corner = (x < 5 && y < 5) || (y < 2 && x < panOptions->sizeHint().width());
  // In at least one direction, the picture's edge must be within 5 pixels of the box's edge; a
  // scaled picture sits at 0.
  const bool pictureAtEdge = std::abs(pImage->x()) <= 5 || std::abs(pImage->y()) <= 5;
  if (corner && pictureAtEdge)
    ShowToolbar();
}

void TDesktopViewerForm::PictureMouseUp(QMouseEvent& e) {
  if (e.button() == Qt::LeftButton)
    LMouseDown = LMouseD = false;
  if (e.button() == Qt::RightButton)
    RMouseDown = false;
}

void TDesktopViewerForm::FocusLost() {
  myUI.Deactivated();
  // Tracked keys and buttons are forgotten, since their releases would go to another window.
  LWinDown = RWinDown = LMouseDown = LMouseD = RMouseDown = false;
  // The local arrow is shown while the window is not active.
  pImage->setPointer({TPxViewerPointerKind::Arrow, 0});
}

void TDesktopViewerForm::CheckForeground() {
  // A controlling session whose window is no longer active gets FocusLost, checked on each timer
  // tick.
  if (myUI.InControl() && !isActiveWindow())
    FocusLost();
}

void TDesktopViewerForm::hideEvent(QHideEvent* e) {
  // A hidden window is treated like one that lost focus.
  QWidget::hideEvent(e);
  FocusLost();
}

// ---------------------------------------------------------------- closing and
// drops

void TDesktopViewerForm::closeEvent(QCloseEvent* e) {
  DesktopTimer->stop();
  // False means the link cannot close yet; the close is then retried every kCloseRetryMs until it
  // can.
  if (myUI.CloseAndClear()) {
    e->accept();
    return;
  }
  // A notification is still running in the link: try again once it has ended.
  e->ignore();
  QTimer::singleShot(kCloseRetryMs, this, [this] { close(); });
}

void TDesktopViewerForm::dragEnterEvent(QDragEnterEvent* e) {
  // A drag is accepted only when a hand-off is set and the drag carries URLs.
  if (OnFilesDropped && e->mimeData()->hasUrls())
    e->acceptProposedAction();
}

void TDesktopViewerForm::dropEvent(QDropEvent* e) {
  if (!OnFilesDropped)
    return;
  QStringList paths;
  for (const QUrl& url : e->mimeData()->urls()) {
    // Only local files are handed on; other URLs are skipped, and a drop with no local files is
    // not accepted.
    if (url.isLocalFile())
      paths << url.toLocalFile();
  }
  if (paths.isEmpty())
    return;
  e->acceptProposedAction();
  OnFilesDropped(myUI.UserName(), paths);
}

}  // namespace px
