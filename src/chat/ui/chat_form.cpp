/*
 * Runs a frameless chat window with a box for the local user's typing, a scrolling column of boxes
 * for the other users and a read-only log above them. Gateway notifications reach the myUI
 * handlers, which copy what they need and pass it to the GUI thread through OnGui, ending in
 * RoomOpen, RoomClosed, UserJoined, UserLeft or Message. FReady is set only by RoomOpen and
 * cleared by RoomClosed, and it gates joins, messages and file drops. Local keys go through
 * HandleKey to TypeChar, TypeBackspace, TypeEnter or PasteText, which edit FMe and send either
 * each keystroke or, with typing hidden, marker characters and whole lines. Finished lines of
 * every user go to WriteLog, which groups consecutive lines under one header tracked by FLastUser.
 */
#include "chat/ui/chat_form.h"

#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSplitter>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextEdit>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include "chat/chat_text.h"
#include "chat/ui/chat_history.h"
#include "chat/ui/frame_grip.h"
#include "chat/ui/user_chat_field.h"
#include "desktop/control/desktop_control.h"
#include "gateway/gate_client.h"

namespace px::ui {
namespace {

// Every visible text of the window.
namespace text {
const QString kCaption = QStringLiteral("گفتگو");
const QString kClose = QStringLiteral("X");
const QString kMinimise = QStringLiteral("_");
const QString kToTop = QStringLiteral("To Top");
const QString kNormal = QStringLiteral("Normal");
const QString kDesktop = QStringLiteral("Desktop");
const QString kFiles = QStringLiteral("Send Files");
const QString kClearHistory = QStringLiteral("تاریخچه");
const QString kHideHistory = QStringLiteral("Hide History");
const QString kShowHistory = QStringLiteral("Show History");
const QString kHideTyping = QStringLiteral("Hide my Typing");
const QString kShowTyping = QStringLiteral("Show my Typing");
const QString kLockBoxes = QStringLiteral("Lock Chat Boxes");
const QString kUnlockBoxes = QStringLiteral("Unlock Boxes");
const QString kCopy = QStringLiteral("Copy");
const QString kPaste = QStringLiteral("Paste");
const QString kSaveHistory = QStringLiteral("Save History");
const QString kLoadHistory = QStringLiteral("Load History");
const QString kCopyLog = QStringLiteral("Copy to Clipboard");
// Shared by the save and load dialogs, which both add the hst suffix when none is typed.
const QString kHistoryFilter = QStringLiteral("History(*.hst)");
const QString kJoined = QStringLiteral("has JOINED the Chat.");
const QString kLeft = QStringLiteral("has LEFT the Chat.");
const QString kTyping = QStringLiteral("Typing ...");
const QString kInit = QStringLiteral("(Init) ");
const QString kClosed = QStringLiteral("(Closed) ");
const QString kDisconnected = QStringLiteral("(DISCONNECTED) ");
const QString kCaptionTail = QStringLiteral(" - Chat");
const QString kTitleHead = QStringLiteral("Chat - ");
}  // namespace text

// CursorTick swaps the own box between this and kBlankCursor while the window is active, which
// makes it blink.
const QString kMyCursor = QStringLiteral("|");
const QString kBlankCursor = QStringLiteral("  ");
// Shown in another user's box while nothing marks them as typing hidden.
const QString kOtherCursor = QStringLiteral("~");
// dropEvent skips any local path longer than this many UTF-16 units.
constexpr int kMaxDroppedPath = 1024;

// PxText is taken as UTF-16 code units here, so both conversions keep the length in code units and
// neither reads up to a terminator.
QString Q(const PxText& t) { return QString::fromUtf16(t.data(), static_cast<qsizetype>(t.size())); }
PxText P(const QString& s) { return PxText(reinterpret_cast<const char16_t*>(s.utf16()), s.size()); }

// Buttons never take focus, so key presses keep reaching the form and HandleKey instead of a
// clicked button.
QPushButton* Button(const QString& caption, QWidget* parent) {
  auto* b = new QPushButton(caption, parent);
  b->setFocusPolicy(Qt::NoFocus);
  return b;
}

}  // namespace

// An accepted close destroys the form because of WA_DeleteOnClose. StrongFocus lets the window
// itself receive key presses.
TrdChatForm::TrdChatForm(QWidget* parent) : QWidget(parent, Qt::Window | Qt::FramelessWindowHint) {
  setAttribute(Qt::WA_DeleteOnClose);
  setFocusPolicy(Qt::StrongFocus);
  BuildWindow();

  // A notice that arrives after the room is already open is ignored, so "(Init)" never overwrites
  // a live title.
  myUI.OnInit = [this](TPxPChatUI*) {
    OnGui([this] {
      if (!FReady) RoomOpen(text::kInit);
    });
  };
  myUI.OnOpen = [this](TPxPChatUI*) { OnGui([this] { RoomOpen(QString()); }); };
  myUI.OnClose = [this](TPxPChatUI*) { OnGui([this] { RoomClosed(text::kClosed, false); }); };
  myUI.OnError = [this](TPxPChatUI*) { OnGui([this] { RoomClosed(text::kDisconnected, true); }); };
  // May come from a gateway thread after the link let go: only ask for the
  // close.
  myUI.OnLogOut = [this](TPxPChatUI*) {
    // Queued without waiting: unlike OnGui, the notifying thread never blocks on the GUI thread
    // here.
    QMetaObject::invokeMethod(
        this, [this] { close(); }, Qt::QueuedConnection);
  };
  myUI.OnUserJoined = [this](TPxPChatUI* ui) {
    // The name is read on the notifying thread while ui is valid, and only the copied QString
    // crosses into the GUI lambda.
    const QString user = Q(ui->Recv_User());
    OnGui([this, user] { UserJoined(user); });
  };
  myUI.OnUserLeft = [this](TPxPChatUI* ui) {
    const QString user = Q(ui->Recv_User());
    OnGui([this, user] { UserLeft(user); });
  };
  myUI.OnMessage = [this](TPxPChatUI* ui) {
    // Both strings are copied before handing over, for the same reason as in OnUserJoined.
    const QString user = Q(ui->Recv_User()), message = Q(ui->Recv_Message());
    OnGui([this, user, message] { Message(user, message); });
  };
}

TrdChatForm::~TrdChatForm() {
  // Notifications still running may reach this window's handlers: they end while it is whole.
  myUI.setModule(nullptr);
  // The timer must stop before FOthers and the boxes go, so CursorTick cannot run against a
  // half-destroyed form.
  pTimer->stop();
  FOthers.clear();
}

void TrdChatForm::BuildWindow() {
  setWindowTitle(text::kCaption);
  resize(600, 560);
  setMinimumSize(260, 240);

  // A 3x3 grid: the outer ring holds the resize grips and the centre cell holds the whole window
  // body.
  auto* grid = new QGridLayout(this);
  grid->setContentsMargins(0, 0, 0, 0);
  grid->setSpacing(0);
  // Border strips and corner grips (the window has no frame of its own). A
  // right-to-left layout mirrors the columns, so the side a grip resizes is
  // mirrored with them.
  const bool rtl = layoutDirection() == Qt::RightToLeft;
  const Qt::Edges left = rtl ? Qt::RightEdge : Qt::LeftEdge, right = rtl ? Qt::LeftEdge : Qt::RightEdge;
  grid->addWidget(new FrameGrip(Qt::TopEdge | left, this), 0, 0);
  grid->addWidget(new FrameGrip(Qt::TopEdge, this), 0, 1);
  grid->addWidget(new FrameGrip(Qt::TopEdge | right, this), 0, 2);
  grid->addWidget(new FrameGrip(left, this), 1, 0);
  grid->addWidget(new FrameGrip(right, this), 1, 2);
  grid->addWidget(new FrameGrip(Qt::BottomEdge | left, this), 2, 0);
  grid->addWidget(new FrameGrip(Qt::BottomEdge, this), 2, 1);
  grid->addWidget(new FrameGrip(Qt::BottomEdge | right, this), 2, 2);

  auto* body = new QWidget(this);
  grid->addWidget(body, 1, 1);
  auto* column = new QVBoxLayout(body);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(2);

  // The title bar stands in for the missing system frame. Its colour comes from kHeaderColor, and
  // its label text is bold and white.
  pTitle = new QWidget(body);
  pTitle->setObjectName("chatTitle");
  pTitle->setAttribute(Qt::WA_StyledBackground);
  pTitle->setStyleSheet(QStringLiteral("QWidget#chatTitle { background: %1; } QLabel { color: "
                                       "white; font-weight: bold; }")
                            .arg(ColorOf(kHeaderColor).name()));
  auto* titleRow = new QHBoxLayout(pTitle);
  titleRow->setContentsMargins(6, 2, 2, 2);
  cTitle = new QLabel(text::kCaption, pTitle);
  titleRow->addWidget(cTitle, 1);
  btnOnTop = Button(text::kToTop, pTitle);
  auto* btnMin = Button(text::kMinimise, pTitle);
  auto* btnClose = Button(text::kClose, pTitle);
  btnMin->setObjectName("btnMinimise");
  btnClose->setObjectName("btnClose");
  titleRow->addWidget(btnOnTop);
  titleRow->addWidget(btnMin);
  titleRow->addWidget(btnClose);
  column->addWidget(pTitle);
  // The window is dragged from both the bar and its label, because the label covers most of the
  // bar.
  auto* drag = new TitleDrag(this);
  drag->Watch(pTitle);
  drag->Watch(cTitle);

  splitter = new QSplitter(Qt::Vertical, body);
  splitter->setChildrenCollapsible(false);
  mChatLog = new QTextEdit(splitter);
  mChatLog->setObjectName("mChatLog");
  mChatLog->setReadOnly(true);
  // The scroll bar is always shown, so the text width does not jump when the log first overflows.
  mChatLog->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  QFont logFont(QStringLiteral("Vazir UI"));
  logFont.setPixelSize(17);
  mChatLog->setFont(logFont);
  mChatLog->document()->setDefaultFont(logFont);
  // Right-clicks open ShowHistoryMenu instead of the editor's own menu.
  mChatLog->setContextMenuPolicy(Qt::CustomContextMenu);
  // Both the editor and its viewport are filtered, because key presses may reach either, and
  // eventFilter sends them to HandleKey.
  mChatLog->installEventFilter(this);
  mChatLog->viewport()->installEventFilter(this);
  connect(mChatLog, &QWidget::customContextMenuRequested, this, &TrdChatForm::ShowHistoryMenu);

  auto* lower = new QWidget(splitter);
  auto* lowerColumn = new QVBoxLayout(lower);
  lowerColumn->setContentsMargins(0, 0, 0, 0);
  lowerColumn->setSpacing(2);
  auto* buttons = new QHBoxLayout();
  btnDesktop = Button(text::kDesktop, lower);
  // Stays hidden until setDesktopControl supplies a module.
  btnDesktop->hide();
  btnFiles = Button(text::kFiles, lower);
  // Stays hidden until setFileTrans supplies a sender.
  btnFiles->hide();
  btnClearHistory = Button(text::kClearHistory, lower);
  btnHideHistory = Button(text::kHideHistory, lower);
  btnHideTyping = Button(text::kHideTyping, lower);
  btnLockChatBoxes = Button(text::kLockBoxes, lower);
  for (auto* b : {btnDesktop, btnFiles, btnClearHistory, btnHideHistory, btnHideTyping, btnLockChatBoxes})
    buttons->addWidget(b);
  buttons->addStretch(1);
  lowerColumn->addLayout(buttons);

  myBox = new QWidget(lower);
  auto* myBoxLayout = new QVBoxLayout(myBox);
  myBoxLayout->setContentsMargins(0, 0, 0, 0);
  lowerColumn->addWidget(myBox);

  pBox = new QScrollArea(lower);
  pBox->setWidgetResizable(true);
  pBox->setFocusPolicy(Qt::NoFocus);
  // Has no parent at creation; setWidget below makes the scroll area its owner.
  auto* boxes = new QWidget();
  boxes->setObjectName("pBox");
  boxes->setAttribute(Qt::WA_StyledBackground);
  boxes->setStyleSheet(QStringLiteral("QWidget#pBox { background: %1; }").arg(ColorOf(kOthersBackColor).name()));
  pBoxLayout = new QVBoxLayout(boxes);
  pBoxLayout->setContentsMargins(2, 2, 2, 2);
  pBoxLayout->setSpacing(2);
  // This trailing stretch keeps the boxes packed at the top. EnsureBox inserts above it, and
  // OtherBoxes skips it because it has no widget.
  pBoxLayout->addStretch(1);
  pBox->setWidget(boxes);
  lowerColumn->addWidget(pBox, 1);
  splitter->addWidget(mChatLog);
  splitter->addWidget(lower);
  splitter->setSizes({300, 240});
  column->addWidget(splitter, 1);

  pTimer = new QTimer(this);
  // 500 ms per blink step of the own cursor.
  pTimer->setInterval(500);
  connect(pTimer, &QTimer::timeout, this, &TrdChatForm::CursorTick);

  connect(btnClose, &QPushButton::clicked, this, &QWidget::close);
  connect(btnMin, &QPushButton::clicked, this, &QWidget::showMinimized);
  connect(btnOnTop, &QPushButton::clicked, this, &TrdChatForm::ToggleOnTop);
  connect(btnLockChatBoxes, &QPushButton::clicked, this, &TrdChatForm::ToggleLockBoxes);
  connect(btnHideTyping, &QPushButton::clicked, this, &TrdChatForm::ToggleHideTyping);
  connect(btnHideHistory, &QPushButton::clicked, this, &TrdChatForm::ToggleHideHistory);
  connect(btnClearHistory, &QPushButton::clicked, this, &TrdChatForm::ClearHistory);
  connect(btnDesktop, &QPushButton::clicked, this, [this] {
    // Nothing opens when there is no module or the room name is empty.
    if (PDesktopControl && !myUI.UserName().empty()) PDesktopControl->Open(myUI.UserName());
  });
  connect(btnFiles, &QPushButton::clicked, this, &TrdChatForm::PickFilesToSend);
}

void TrdChatForm::OnGui(const std::function<void()>& fn) {
  // On the GUI thread the call runs inline. A blocking queued call from that same thread would
  // deadlock.
  if (QThread::currentThread() == thread()) return fn();
  // From any other thread the caller waits until the GUI thread has run fn, so the values fn
  // captures stay valid throughout.
  QMetaObject::invokeMethod(this, fn, Qt::BlockingQueuedConnection);
}

void TrdChatForm::setDesktopControl(TPxPDesktopControl* module) {
  PDesktopControl = module;
  // Passing null both clears the module and hides the button.
  btnDesktop->setVisible(module != nullptr);
}

void TrdChatForm::setFileTrans(std::function<void(const QStringList&)> sendFiles) {
  PFileTrans = std::move(sendFiles);
  // An empty function hides the button, and PickFilesToSend and dropEvent then do nothing.
  btnFiles->setVisible(static_cast<bool>(PFileTrans));
}

TRdUserChatField* TrdChatForm::BoxOf(const QString& user) const {
  // Exact, case-sensitive key lookup, while own-name checks elsewhere ignore case.
  auto it = FOthers.find(user);
  return it == FOthers.end() ? nullptr : it->second;
}

QList<TRdUserChatField*> TrdChatForm::OtherBoxes() const {
  QList<TRdUserChatField*> out;
  // Walks the layout, so the result is in on-screen order. The stretch item yields no widget and
  // is dropped by the cast.
  for (int i = 0; i < pBoxLayout->count(); ++i)
    if (auto* box = qobject_cast<TRdUserChatField*>(pBoxLayout->itemAt(i)->widget())) out.push_back(box);
  return out;
}

// ---------------------------------------------------------------- room

void TrdChatForm::RoomOpen(const QString& prefix) {
  btnDesktop->setVisible(PDesktopControl != nullptr);
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect s = screen->geometry();
    // Bottom-right of the primary screen, 40 px above its bottom edge. For example, 1920x1080 with
    // a 600x560 window gives (1320, 480).
    move(s.width() - width(), s.height() - height() - 40);
  }
  const QString room = Q(myUI.UserName());
  setWindowTitle(prefix + room + text::kCaptionTail);
  cTitle->setText(prefix + text::kTitleHead + room);
  // A fresh room restarts both log grouping and the colour rotation.
  FLastUser.clear();
  FLastColor = 0;
  // The own box is created once and reused by every later RoomOpen.
  if (!FMe) {
    FMe = new TRdUserChatField(myBox);
    myBox->layout()->addWidget(FMe);
    FMe->UpdateEvents([this](QLabel* l, const QPoint& p) { ShowBoxMenu(l, p); });
  }
  FMe->setTitleColor(kHeaderColor);
  // White, given as 0x00BBGGRR like the other colours.
  FMe->setBackColor(0xFFFFFF);
  FMe->setPrefix(QString());
  FMe->setCursor(kMyCursor);
  FMe->setText(QString());
  TPxPChat* m = myUI.Module();
  TAbsGateClient* c = m ? m->Client() : nullptr;
  // The name comes from the gateway login. It is empty when there is no module or client, and then
  // no incoming name matches it.
  FMe->setUser(c ? Q(c->LoginUserName()) : QString());
  FMe->UpdateSize();
  pTimer->start();
  setAcceptDrops(true);
  // Set last, after the own box is ready, because UserJoined and Message rely on FMe once FReady
  // is true.
  FReady = true;
}

void TrdChatForm::RoomClosed(const QString& prefix, bool unlink) {
  const QString room = Q(myUI.UserName());
  setWindowTitle(prefix + room + text::kCaptionTail);
  cTitle->setText(prefix + text::kTitleHead + room);
  const QList<TRdUserChatField*> boxes = OtherBoxes();
  // UserLeft writes each user's pending text and a "left" notice to the log and deletes the box.
  // Going in reverse removes from the bottom up.
  for (auto it = boxes.rbegin(); it != boxes.rend(); ++it) UserLeft((*it)->User());
  // Cleared again in case a map entry had no box in the layout.
  FOthers.clear();
  FOtherCnt = 0;
  if (FMe) {
    FMe->setPrefix(QString());
    FMe->setText(QString());
    FMe->setCursor(kBlankCursor);
  }
  pTimer->stop();
  setAcceptDrops(false);
  FReady = false;
  // Only on error does the form drop the module, so later keys beep in HandleKey.
  if (unlink) myUI.setModule(nullptr);
  // A minimised window closes outright rather than staying behind unseen.
  if (isMinimized()) close();
}

void TrdChatForm::MoveBoxUp(TRdUserChatField* box) {
  // A locked layout keeps every box where it is.
  if (FLockBoxes) return;
  const int at = pBoxLayout->indexOf(box);
  // Moves the box to the first earlier slot whose box has no text. For example, with order
  // A(empty), B(text), C, box C goes to index 0 and A shifts down. A box not in the layout gets -1
  // from indexOf and does not move.
  for (int i = 0; i < at; ++i) {
    auto* other = qobject_cast<TRdUserChatField*>(pBoxLayout->itemAt(i)->widget());
    if (other && other->Text().isEmpty()) {
      pBoxLayout->removeWidget(box);
      pBoxLayout->insertWidget(i, box);
      return;
    }
  }
}

TRdUserChatField* TrdChatForm::EnsureBox(const QString& user) {
  // A known user's box is only moved up, so the "joined" notice is written once per box.
  if (TRdUserChatField* box = BoxOf(user)) {
    MoveBoxUp(box);
    return box;
  }
  ++FOtherCnt;
  auto* box = new TRdUserChatField(pBox->widget());
  box->UpdateEvents([this](QLabel* l, const QPoint& p) { ShowBoxMenu(l, p); });
  // count() - 1 places the box just above the trailing stretch.
  pBoxLayout->insertWidget(pBoxLayout->count() - 1, box);  // above the stretch
  FOthers[user] = box;
  box->setTitleColor(kTitleColors[FLastColor]);
  // Colours rotate through kTitleColors. With four colours, the fifth user to join gets the first
  // colour again.
  FLastColor = (FLastColor + 1) % static_cast<int>(std::size(kTitleColors));
  box->setBackColor(kOthersBackColor);
  box->setText(QString());
  box->setCursor(kOtherCursor);
  box->setUser(user);
  box->UpdateSize();
  MoveBoxUp(box);
  WriteLog(Style::Notice, user, text::kJoined, box->TitleColor());
  return box;
}

void TrdChatForm::UserJoined(const QString& user) {
  // Joins before RoomOpen are dropped. The own name is compared ignoring case, so the local user
  // never gets an "other" box.
  if (!FReady || !FMe || user.compare(FMe->User(), Qt::CaseInsensitive) == 0) return;
  EnsureBox(user);
}

void TrdChatForm::UserLeft(const QString& user) {
  TRdUserChatField* box = BoxOf(user);
  if (!box) return;  // never joined here: nothing to take away
  --FOtherCnt;
  // Any unfinished line is written to the log before the "left" notice, so it is not lost with the
  // box.
  if (!box->Text().isEmpty()) WriteLog(Style::Other, user, box->Text(), box->TitleColor());
  WriteLog(Style::Notice, user, text::kLeft, kLeaveColor);
  FOthers.erase(user);
  pBoxLayout->removeWidget(box);
  delete box;
}

void TrdChatForm::Message(const QString& user, const QString& message) {
  if (!FReady || !FMe || user.compare(FMe->User(), Qt::CaseInsensitive) == 0) return;
  const PxText raw = P(message);
  // An unknown user in any valid message gets a box through EnsureBox, even with no join notice
  // before it.
  const chat::TextKind kind = chat::Classify(raw);
  if (kind == chat::TextKind::Invalid) {
    qWarning("chat: a control character from %s was dropped", qPrintable(user));
    return;
  }
  TRdUserChatField* box = EnsureBox(user);
  // A minimised window is never the one in front (some platforms keep it "active").
  const bool behind = !isActiveWindow() || isMinimized();
  if (isMinimized()) {
    showNormal();
    raise();
    activateWindow();
    QApplication::beep();
  }
  switch (kind) {
    case chat::TextKind::TypingHidden:
      // Hidden typing shows only the marker in the cursor slot, with no characters.
      box->setCursor(text::kTyping);
      break;
    case chat::TextKind::TypingErased:
      box->setCursor(kOtherCursor);
      break;
    case chat::TextKind::Backspace: {
      QString t = box->Text();
      // chop on an empty string would do nothing, but the check spares the needless reassignment.
      if (!t.isEmpty()) t.chop(1);
      box->setText(t);
      break;
    }
    case chat::TextKind::Enter:
      // An Enter on an empty line is not logged.
      if (!box->Text().isEmpty()) {
        WriteLog(Style::Other, user, box->Text(), box->TitleColor());
        if (behind) Alert(user, box->Text());
        box->NewLine();
      }
      break;
    case chat::TextKind::Key:
      // The raw message is appended as sent, so one Key message may add several characters.
      box->setText(box->Text() + message);
      break;
    case chat::TextKind::Line: {
      // A whole line first writes any keystrokes already shown to the log. The box then shows the
      // line cut with "...", while the log and the alert get it uncut.
      box->setCursor(kOtherCursor);
      if (!box->Text().isEmpty()) {
        WriteLog(Style::Other, user, box->Text(), box->TitleColor());
        box->NewLine();
      }
      box->setText(Q(chat::CutLine(chat::ShownLine(raw), u"...")));
      const QString whole = Q(chat::ShownLine(raw, true));
      WriteLog(Style::Other, user, whole, box->TitleColor());
      if (behind) Alert(user, whole);
      box->NewLine();
      break;
    }
    case chat::TextKind::Invalid:
      break;
  }
  box->UpdateSize();
}

void TrdChatForm::Alert(const QString& user, const QString& line) {
  // Checked again because a queued call can arrive after the window was activated.
  if (isActiveWindow()) return;
  // A caller-supplied OnNotify replaces the desktop notification entirely.
  if (OnNotify) return OnNotify(user, line);
  QDBusMessage call = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("/org/freedesktop/Notifications"),
      QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
  // Arguments follow the desktop notifications Notify call: app name, replaces-id 0, icon,
  // summary, body cut to 200 characters, no actions, no hints and timeout -1 for the server
  // default.
  call << QStringLiteral("Pexaldo") << 0u << QStringLiteral("im-user") << user << line.left(200) << QStringList()
       << QVariantMap() << -1;
  // No session bus or no notification service: the window itself is all there
  // is.
  QDBusConnection::sessionBus().call(call, QDBus::NoBlock);
}

// ---------------------------------------------------------------- log

void TrdChatForm::WriteLog(Style style, const QString& user, const QString& line, int color) {
  QTextCursor c(mChatLog->document());
  c.movePosition(QTextCursor::End);
  // The whole entry is one edit block, so it is a single undo step and one layout update.
  c.beginEditBlock();
  QTextBlockFormat block;
  block.setTextIndent(0);
  auto addLine = [&](const QString& s, int bgr, bool bold) {
    // The first line of an empty document reuses its existing empty block instead of leaving a
    // blank first line.
    if (!mChatLog->document()->isEmpty())
      c.insertBlock(block);
    else
      c.setBlockFormat(block);
    QTextCharFormat f;
    f.setForeground(ColorOf(bgr));
    f.setFontWeight(bold ? QFont::Bold : QFont::Normal);
    c.insertText(s, f);
  };
  if (style == Style::Notice) {
    // A notice breaks grouping, so the next message repeats its user header.
    FLastUser.clear();
    addLine(user + QLatin1Char(' ') + line, color, false);
  } else {
    // The "user:" header is written only when the speaker changes. For example, A says "hi" and
    // then "yo", which gives "A:", "   hi", "   yo".
    if (user != FLastUser) {
      FLastUser = user;
      addLine(user + QLatin1Char(':'), kHeaderColor, false);
    }
    // Only other users' lines are bold. Own lines use the caller's colour, which is 0 (black) from
    // every own-line caller.
    addLine(QStringLiteral("   ") + line, color, style == Style::Other);
  }
  c.endEditBlock();
  // The log follows the newest line after every write.
  mChatLog->verticalScrollBar()->setValue(mChatLog->verticalScrollBar()->maximum());
}

void TrdChatForm::ClearHistory() {
  // Without this, the first line after clearing would lack its header if the same user spoke last.
  FLastUser.clear();
  mChatLog->clear();
}

// ---------------------------------------------------------------- local keys

bool TrdChatForm::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::KeyPress && (watched == mChatLog || watched == mChatLog->viewport())) {
    HandleKey(static_cast<QKeyEvent*>(event));
    // Returning true keeps the read-only editor from also handling the key.
    return true;
  }
  return QWidget::eventFilter(watched, event);
}

void TrdChatForm::keyPressEvent(QKeyEvent* e) { HandleKey(e); }

void TrdChatForm::HandleKey(QKeyEvent* e) {
  // Accepted even when ignored, so no key press reaches the parent.
  e->accept();
  if (e->key() == Qt::Key_Shift || e->key() == Qt::Key_Control || e->key() == Qt::Key_Alt || e->key() == Qt::Key_Meta ||
      e->key() == Qt::Key_AltGr)
    return;  // a modifier alone types nothing
  // Keys without a link or own box only beep.
  if (!myUI.Module() || !FMe) return QApplication::beep();
  // Focus moves off the log, so later keys come straight to keyPressEvent.
  if (mChatLog->hasFocus()) setFocus();
  if (e->matches(QKeySequence::Paste) || (e->modifiers() & Qt::ControlModifier && e->key() == Qt::Key_V)) {
    return PasteText(QApplication::clipboard()->text());
  }
  switch (e->key()) {
    case Qt::Key_Backspace:
      return TypeBackspace();
    case Qt::Key_Return:
    case Qt::Key_Enter:
      return TypeEnter();
    default:
      break;
  }
  // All other Ctrl combinations send nothing.
  if (e->modifiers() & Qt::ControlModifier) return;
  // Each character in the event's text is typed separately, and control codes below 32 and DEL are
  // dropped.
  for (QChar c : e->text())
    if (c.unicode() > 31 && c.unicode() != 127) TypeChar(c);
}

void TrdChatForm::SendText(const QString& t) { myUI.Send(P(t)); }

void TrdChatForm::TypeChar(QChar ch) {
  FMe->setText(FMe->Text() + ch);
  if (FHideTyping) {
    // With typing hidden, only the first character of a line sends the marker. The rest stays
    // local until the line is sent whole.
    if (FMe->Text().size() == 1) SendText(QString(QChar(chat::kTypingHidden)));
  } else {
    SendText(QString(ch));
  }
}

void TrdChatForm::TypeBackspace() {
  if (FMe->Text().isEmpty()) return;
  QString t = FMe->Text();
  t.chop(1);
  FMe->setText(t);
  if (FHideTyping) {
    // With typing hidden, only erasing the last character sends the erased marker.
    if (t.isEmpty()) SendText(QString(QChar(chat::kTypingErased)));
  } else {
    SendText(QString(QChar(chat::kBackspace)));
  }
}

namespace {
// A whole line must not read as a keystroke: one character goes with a space
// after it.
QString WholeLine(const QString& line) { return line.size() == 1 ? line + QLatin1Char(' ') : line; }
}  // namespace

void TrdChatForm::TypeEnter() {
  const QString own = FMe->User();
  if (!FMe->Text().isEmpty()) {
    // Own lines are logged in colour 0.
    WriteLog(Style::Own, own, FMe->Text(), 0);
    // Hidden typing sends the finished line whole, so "a" goes out as "a " through WholeLine.
    if (FHideTyping) SendText(WholeLine(FMe->Text()));
  }
  FMe->NewLine();
  // Visible typing always sends the Enter character, even for an empty line.
  if (!FHideTyping) SendText(QString(QChar(chat::kEnter)));
}

void TrdChatForm::PasteText(const QString& clip) {
  QString t = clip;
  // One trailing LF and then one CR are stripped, so "x\r\n" becomes "x". Inner line breaks stay.
  if (t.endsWith(QLatin1Char('\n'))) t.chop(1);
  if (t.endsWith(QLatin1Char('\r'))) t.chop(1);
  if (t.isEmpty()) return;
  const QString own = FMe->User();
  // An unfinished line is written to the log and closed first, so the pasted text gets a line of
  // its own.
  if (!FMe->Text().isEmpty()) {
    WriteLog(Style::Own, own, FMe->Text(), 0);
    if (FHideTyping) SendText(WholeLine(FMe->Text()));
    FMe->NewLine();
  }
  // The same padding as WholeLine, since a single character would otherwise be read as a
  // keystroke.
  if (t.size() == 1) t += QLatin1Char(' ');
  FMe->setText(Q(chat::CutLine(P(t), u" ...")));
  FMe->NewLine();
  WriteLog(Style::Own, own, t, 0);
  // A paste is always sent whole, whatever FHideTyping says.
  SendText(t);
}

// ---------------------------------------------------------------- switches

void TrdChatForm::ToggleOnTop() {
  FOnTop = !FOnTop;
  const bool wasVisible = isVisible();
  setWindowFlag(Qt::WindowStaysOnTopHint, FOnTop);
  if (wasVisible) show();  // changing the flags hides the window
  btnOnTop->setText(FOnTop ? text::kNormal : text::kToTop);
  // Dropping is switched on again after the flag change while a room is open.
  if (FReady) setAcceptDrops(true);
}

void TrdChatForm::ToggleLockBoxes() {
  FLockBoxes = !FLockBoxes;
  btnLockChatBoxes->setText(FLockBoxes ? text::kUnlockBoxes : text::kLockBoxes);
}

void TrdChatForm::ToggleHideTyping() {
  FHideTyping = !FHideTyping;
  // FHideTyping is already flipped. Going hidden, the peer has seen every keystroke and needs only
  // Enter. Going visible, the peer has seen just the marker and needs the whole line.
  if (FMe && !FMe->Text().isEmpty()) {
    WriteLog(Style::Own, FMe->User(), FMe->Text(), 0);
    if (FHideTyping) {
      FMe->NewLine();
      SendText(QString(QChar(chat::kEnter)));
    } else {
      SendText(WholeLine(FMe->Text()));
      FMe->NewLine();
    }
  }
  btnHideTyping->setText(FHideTyping ? text::kShowTyping : text::kHideTyping);
}

void TrdChatForm::ToggleHideHistory() {
  FHideHistory = !FHideHistory;
  mChatLog->setVisible(!FHideHistory);
  btnHideHistory->setText(FHideHistory ? text::kShowHistory : text::kHideHistory);
}

void TrdChatForm::CursorTick() {
  if (!FMe) return;
  // Alternates between the two cursors while the window is active. An inactive window always shows
  // the blank cursor.
  FMe->setCursor(isActiveWindow() && FMe->Cursor() != kMyCursor ? kMyCursor : kBlankCursor);
}

// ---------------------------------------------------------------- menus,
// history, files

void TrdChatForm::ShowHistoryMenu(const QPoint& pos) {
  QMenu menu(this);
  menu.addAction(text::kSaveHistory, this, &TrdChatForm::SaveHistoryAsked);
  menu.addAction(text::kLoadHistory, this, &TrdChatForm::LoadHistoryAsked);
  menu.addAction(text::kCopyLog, this, [this] { QApplication::clipboard()->setText(mChatLog->toPlainText()); });
  // pos is in viewport coordinates and must be mapped to global ones for exec.
  menu.exec(mChatLog->viewport()->mapToGlobal(pos));
}

void TrdChatForm::ShowBoxMenu(QLabel* label, const QPoint& globalPos) {
  QMenu menu(this);
  menu.addAction(text::kCopy, this, [label] { QApplication::clipboard()->setText(label->text()); });
  menu.addAction(text::kPaste, this, [this] {
    const QString clip = QApplication::clipboard()->text();
    if (clip.isEmpty() || !myUI.Module() || !FMe) return;
    // As if typed, character by character.
    for (int i = 0; i < clip.size(); ++i) {
      const QChar c = clip[i];
      if (c == QLatin1Char('\r') || c == QLatin1Char('\n')) {
        if (c == QLatin1Char('\r') && i + 1 < clip.size() && clip[i + 1] == QLatin1Char('\n')) ++i;
        TypeEnter();
      } else if (c == QChar(chat::kBackspace)) {
        TypeBackspace();
      } else if (c.unicode() > 31 && c.unicode() != 127) {
        TypeChar(c);
      }
    }
  });
  menu.exec(globalPos);
}

void TrdChatForm::SaveHistory(const QString& path) { WriteHistoryFile(*mChatLog->document(), path); }

void TrdChatForm::LoadHistory(const QString& path) {
  ReadHistoryFile(*mChatLog->document(), path);
  // A loaded log ends with an unknown speaker, so the next line starts with its header.
  FLastUser.clear();
}

void TrdChatForm::SaveHistoryAsked() {
  QFileDialog dialog(this, text::kSaveHistory, QStringLiteral("."), text::kHistoryFilter);
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  dialog.setDefaultSuffix(QStringLiteral("hst"));
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return;
  // Write errors come back as exceptions and are shown as a warning, not passed on.
  try {
    SaveHistory(dialog.selectedFiles().first());
  } catch (const std::exception& e) {
    QMessageBox::warning(this, text::kSaveHistory, QString::fromStdString(e.what()));
  }
}

void TrdChatForm::LoadHistoryAsked() {
  QFileDialog dialog(this, text::kLoadHistory, QStringLiteral("."), text::kHistoryFilter);
  dialog.setAcceptMode(QFileDialog::AcceptOpen);
  dialog.setFileMode(QFileDialog::ExistingFile);
  dialog.setDefaultSuffix(QStringLiteral("hst"));
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return;
  // A refused file leaves the log as it was and says why.
  try {
    LoadHistory(dialog.selectedFiles().first());
  } catch (const std::exception& e) {
    QMessageBox::warning(this, text::kLoadHistory, QString::fromStdString(e.what()));
  }
}

void TrdChatForm::PickFilesToSend() {
  if (!PFileTrans) return;
  const QStringList files = QFileDialog::getOpenFileNames(this, text::kFiles);
  if (!files.isEmpty()) PFileTrans(files);
}

void TrdChatForm::dragEnterEvent(QDragEnterEvent* e) {
  // Drags are taken only with a room open, a sender set and URLs in the data.
  if (FReady && PFileTrans && e->mimeData()->hasUrls()) e->acceptProposedAction();
}

void TrdChatForm::dropEvent(QDropEvent* e) {
  if (!PFileTrans) return;  // nobody to send them to
  QStringList files;
  for (const QUrl& url : e->mimeData()->urls()) {
    const QString path = url.toLocalFile();
    // Non-local URLs give an empty path and are skipped, as are overlong paths.
    if (!path.isEmpty() && path.size() <= kMaxDroppedPath) files.push_back(path);
  }
  // Nothing is accepted if every URL was skipped.
  if (files.isEmpty()) return;
  e->acceptProposedAction();
  PFileTrans(files);
}

// ---------------------------------------------------------------- closing

void TrdChatForm::closeEvent(QCloseEvent* e) {
  // Only once the link has let go; otherwise its final log-out closes the
  // window again.
  if (!myUI.CloseAndClear()) return e->ignore();
  // The timer stops only once the close is certain.
  pTimer->stop();
  e->accept();
}

}  // namespace px::ui
