/*
 * Builds the frameless transfer window and drives it from the notifications of its
 * TPxPFileTransferUI link. The constructor lays out a draggable title bar, a send page with three
 * bars, a receive page with two, and a drop panel, then binds the link's callbacks. Init and open
 * call Connected, which resets both pages and marks the window ready; close and error call
 * Disconnected, which paints the bars maroon and, on error, unlinks the module. Each progress
 * notification reads the link's Send_/Recv_ getters again and rewrites every label and bar.
 * Closing asks the link to CloseAndClear and waits for its log-out when that fails.
 */
#include "filetransfer/ui/file_transfer_form.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMimeData>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QTabWidget>
#include <QUrl>
#include <QVBoxLayout>

#include "filetransfer/ui/explorer_paths.h"
#include "filetransfer/ui/file_browser_form.h"
#include "filetransfer/ui/progress_text.h"
#include "filetransfer/ui/window_texts.h"
#include "uikit/pictures.h"

namespace px::ui {
namespace {

// kWidth is used both for the fixed size and for placing the window against the right edge of the
// screen in MoveToCorner.
constexpr int kWidth = 273, kHeight = 256, kTitleHeight = 28;
// Dropped paths longer than this are skipped without a beep in SendDropped.
constexpr int kMaxDroppedPath = 1024;
// 0x00BBGGRR 12704960 as a Qt colour.
const char* const kTitleColour = "#c0dcc1";
const char* const kNavy = "#000080";
const char* const kTeal = "#008080";
const char* const kGreen = "#008000";
const char* const kMaroon = "#800000";
const char* const kSilver = "#c0c0c0";

// T converts the UTF-8 texts of window_texts.h; Q converts the link's UTF-16 PxText values.
QString T(const char* utf8) {
  return QString::fromUtf8(utf8);
}
QString Q(const PxText& t) {
  return QString::fromStdU16String(t);
}

// The shared button padding leaves no room for a letter on these small square buttons.
void MakeSmall(QPushButton* b, int w, int h) {
  b->setFixedSize(w, h);
  b->setFocusPolicy(Qt::NoFocus);
  b->setStyleSheet(QStringLiteral("padding: 0px; min-height: 0px; font-weight: bold;"));
}

QLabel* SmallLabel(const QString& text, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  // Plain text keeps file and folder names that look like markup from being rendered as rich text.
  l->setTextFormat(Qt::PlainText);
  l->setMinimumWidth(0);
  return l;
}

}  // namespace

// Frameless, so the title bar built below stands in for the system one; WA_DeleteOnClose frees the
// window once closeEvent accepts.
TrdFileTransfer::TrdFileTransfer(QWidget* parent) : QWidget(parent, Qt::Window | Qt::FramelessWindowHint) {
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowTitle(T(texts::kTransferCaption));
  setFixedSize(kWidth, kHeight);
  setAcceptDrops(true);
  setObjectName(QStringLiteral("fileTransfer"));
  // Default for the replaceable OpenFolder hook: hands the folder to the desktop as a local file
  // URL.
  OpenFolder = [](const QString& folder) { QDesktopServices::openUrl(QUrl::fromLocalFile(folder)); };

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);

  titleBar_ = new QWidget(this);
  titleBar_->setFixedHeight(kTitleHeight);
  titleBar_->setAttribute(Qt::WA_StyledBackground);
  titleBar_->setStyleSheet(QStringLiteral("background: %1;").arg(kTitleColour));
  // The title bar and its two labels send their mouse events to eventFilter, which moves the
  // window.
  titleBar_->installEventFilter(this);
  auto* titleRow = new QHBoxLayout(titleBar_);
  titleRow->setContentsMargins(6, 0, 2, 0);
  titleRow->setSpacing(4);
  title_ = SmallLabel(T(texts::kNotReady), titleBar_);
  title_->setStyleSheet(QStringLiteral("font-weight: bold;"));
  user_ = SmallLabel(T(texts::kNoUser), titleBar_);
  for (QLabel* l : {title_, user_})
    l->installEventFilter(this);
  auto* minimise = new QPushButton(T(texts::kMinimise), titleBar_);
  auto* close = new QPushButton(T(texts::kClose), titleBar_);
  for (QPushButton* b : {minimise, close})
    MakeSmall(b, 22, 22);
  minimise->setObjectName(QStringLiteral("minimise"));
  close->setObjectName(QStringLiteral("close"));
  connect(minimise, &QPushButton::clicked, this, &QWidget::showMinimized);
  connect(close, &QPushButton::clicked, this, &QWidget::close);
  titleRow->addWidget(title_);
  titleRow->addStretch(1);
  titleRow->addWidget(user_);
  titleRow->addWidget(minimise);
  titleRow->addWidget(close);
  outer->addWidget(titleBar_);

  tabs_ = new QTabWidget(this);
  tabs_->setDocumentMode(true);
  // The send page gets three bars and the receive page two; SendProgress indexes bars and sizes
  // 0..2 and RecvProgress 0..1, so these colour lists fix how many rows exist.
  BuildPage(send_, texts::kSendPage, texts::kFrom, {kNavy, kTeal, kGreen});
  BuildPage(recv_, texts::kRecvPage, texts::kTo, {kNavy, kGreen});
  outer->addWidget(tabs_, 1);

  auto* dropPanel = new QWidget(this);
  dropPanel->setObjectName(QStringLiteral("dropPanel"));
  dropPanel->setAttribute(Qt::WA_StyledBackground);
  dropPanel->setStyleSheet(QStringLiteral("#dropPanel { border-top: 1px solid #a0a0a0; }"));
  auto* dropRow = new QHBoxLayout(dropPanel);
  dropRow->setContentsMargins(4, 3, 4, 3);
  dropText_ = SmallLabel(T(texts::kDropHint), dropPanel);
  dropText_->setWordWrap(true);
  browserButton_ = new QPushButton(Picture(QStringLiteral("file-box")), T(texts::kFileBox), dropPanel);
  // Stays disabled until setWithExplorer(true).
  browserButton_->setEnabled(false);
  connect(browserButton_, &QPushButton::clicked, this, &TrdFileTransfer::OpenBrowser);
  dropRow->addWidget(dropText_, 1);
  dropRow->addWidget(browserButton_);
  outer->addWidget(dropPanel);

  // Init only counts when the window is not ready yet, so an init after an open does not reset the
  // pages a second time.
  myUI.OnInit = [this](TPxPFileTransferUI*) {
    if (!FReady)
      Connected(true);
  };
  myUI.OnOpen = [this](TPxPFileTransferUI*) { Connected(false); };
  myUI.OnClose = [this](TPxPFileTransferUI*) { Disconnected(false); };
  // An error disconnect also unlinks the module (see Disconnected); a plain close keeps it.
  myUI.OnError = [this](TPxPFileTransferUI*) { Disconnected(true); };
  // The log-out that ends a deferred detach comes on a gateway thread: only ask for the close.
  myUI.OnLogOut = [this](TPxPFileTransferUI*) {
    // The queued call carries this as its context, so Qt drops it if the window is destroyed
    // before the event loop runs it.
    QMetaObject::invokeMethod(this, [this] { this->close(); }, Qt::QueuedConnection);
  };
  auto send = [this](TPxPFileTransferUI*) { SendProgress(); };
  // Every send progress notification redraws the same way; only the start also clears the
  // cancelled flag.
  myUI.OnSend = myUI.OnSendUpdate = myUI.OnSendStop = send;
  // Clearing the flag before redrawing lets the new file name replace the "Cancelled" text left by
  // the previous transfer.
  myUI.OnSendStart = [this](TPxPFileTransferUI*) {
    send_.cancelled = false;
    SendProgress();
  };
  auto recv = [this](TPxPFileTransferUI*) { RecvProgress(); };
  myUI.OnRecv = myUI.OnRecvStop = recv;
  myUI.OnRecvStart = [this](TPxPFileTransferUI*) {
    recv_.cancelled = false;
    RecvProgress();
  };
  myUI.OnSendCancel = [this](TPxPFileTransferUI*) { Cancelled(send_); };
  myUI.OnRecvCancel = [this](TPxPFileTransferUI*) { Cancelled(recv_); };

  MoveToCorner();
}

TrdFileTransfer::~TrdFileTransfer() {
  // Notifications still running may reach this window's handlers: they end while it is whole.
  myUI.setModule(nullptr);
  // BeforeClose is cleared first so the browser's close callback cannot write MyBrowser during
  // destruction, and setUI(nullptr) detaches it from myUI, which dies with this window.
  if (MyBrowser) {
    MyBrowser->BeforeClose = nullptr;
    MyBrowser->setUI(nullptr, {});
    delete MyBrowser.data();
  }
}

void TrdFileTransfer::BuildPage(Page& page,
                                const char* title,
                                const char* folderCaption,
                                const std::vector<const char*>& colours) {
  page.widget = new QWidget(tabs_);
  auto* col = new QVBoxLayout(page.widget);
  col->setContentsMargins(5, 3, 5, 3);
  col->setSpacing(2);

  auto* nameRow = new QHBoxLayout;
  page.file = SmallLabel(T(texts::kNoName), page.widget);
  page.file->setObjectName(QStringLiteral("fileName"));
  page.file->setStyleSheet(QStringLiteral("font-weight: bold;"));
  page.cancel = new QPushButton(T(texts::kCancel), page.widget);
  page.cancel->setObjectName(QStringLiteral("cancel"));
  MakeSmall(page.cancel, 22, 20);
  nameRow->addWidget(page.file, 1);
  nameRow->addWidget(page.cancel);
  col->addLayout(nameRow);

  auto* folderRow = new QHBoxLayout;
  folderRow->addWidget(SmallLabel(T(folderCaption), page.widget));
  page.folder = SmallLabel(T(texts::kNoName), page.widget);
  page.folder->setObjectName(QStringLiteral("folder"));
  page.folder->setCursor(Qt::PointingHandCursor);
  page.folder->setStyleSheet(QStringLiteral("color: #0000c0; text-decoration: underline;"));
  page.folder->installEventFilter(this);
  folderRow->addWidget(page.folder, 1);
  col->addLayout(folderRow);

  for (const char* colour : colours) {
    auto* row = new QHBoxLayout;
    auto* bar = new QProgressBar(page.widget);
    bar->setRange(0, kBarMax);
    bar->setValue(0);
    bar->setTextVisible(false);
    bar->setFixedHeight(11);
    // The bar's own colour is kept as a property so SetBarColours(nullptr) can restore it after a
    // maroon or silver state colour.
    bar->setProperty("ownColour", QString::fromLatin1(colour));
    auto* size = SmallLabel(T(texts::kNoSize), page.widget);
    size->setFixedWidth(105);
    size->setAlignment(Qt::AlignCenter);
    row->addWidget(bar, 1);
    row->addWidget(size);
    col->addLayout(row);
    page.bars.push_back(bar);
    page.sizes.push_back(size);
  }
  SetBarColours(page, nullptr);
  page.speed = SmallLabel(T(texts::kSpeedNotReady), page.widget);
  page.speed->setObjectName(QStringLiteral("speed"));
  page.time = SmallLabel({}, page.widget);
  page.time->setObjectName(QStringLiteral("time"));
  col->addWidget(page.speed);
  col->addWidget(page.time);
  col->addStretch(1);
  tabs_->addTab(page.widget, T(title));

  // Which page is being built is decided by its address; the lambda captures only the bool, not
  // the Page.
  const bool sending = &page == &send_;
  connect(page.cancel, &QPushButton::clicked, this, [this, sending] { sending ? CancelSend() : CancelReceive(); });
}

// With nullptr each bar gets its own chunk colour and a grey frame; with a state colour every
// bar's chunk and frame both take it.
void TrdFileTransfer::SetBarColours(Page& page, const char* colour) {
  for (QProgressBar* bar : page.bars) {
    const QString c = colour ? QString::fromLatin1(colour) : bar->property("ownColour").toString();
    // A state colour (closed, done) also draws the frame, so an empty bar shows it too.
    const QString frame = colour ? c : QStringLiteral("#808080");
    bar->setStyleSheet(QStringLiteral("QProgressBar { border: 1px solid %2; border-radius: 3px; background: "
                                      "#ffffff; } QProgressBar::chunk { background: %1; border-radius: 2px; }")
                           .arg(c, frame));
  }
}

// Puts back the placeholders; kNoName in the folder label is what the folder-click handlers treat
// as nothing to open.
void TrdFileTransfer::ResetPage(Page& page) {
  page.file->setText(T(texts::kNoName));
  page.folder->setText(T(texts::kNoName));
  for (QLabel* l : page.sizes)
    l->setText(T(texts::kNoSize));
  for (QProgressBar* b : page.bars)
    b->setValue(0);
  SetBarColours(page, nullptr);
  page.speed->setText(T(texts::kNoSpeed));
  page.time->setText(T(texts::kNoTime));
}

void TrdFileTransfer::setWithExplorer(bool v) {
  FBrowser = v;
  browserButton_->setEnabled(v);
}

QString TrdFileTransfer::RemoteId() const {
  // Until setRemoteId is called with a non-empty text, the link's user name is shown instead.
  return rid_.isEmpty() ? Q(myUI.UserName()) : rid_;
}

void TrdFileTransfer::MoveToCorner() {
  if (const QScreen* s = QGuiApplication::primaryScreen()) {
    const QRect r = s->availableGeometry();
    // availableGeometry().right() is inclusive, hence the +1: on a 1920-wide screen from x 0 it is
    // 1919, so the window starts at 1919 - 273 + 1 = 1647 and ends on the last column.
    move(r.right() - kWidth + 1, r.top());
  }
}

// Opens the file box first when both AutoExplore and WithExplorer are on; init adds the "(Init) "
// prefix to the title label.
void TrdFileTransfer::Connected(bool init) {
  if (FAutoBrowse && FBrowser)
    OpenBrowser();
  setWindowTitle(RemoteId() + T(texts::kFilesSuffix));
  user_->setText(RemoteId());
  title_->setText((init ? T(texts::kInitPrefix) : QString()) + T(texts::kFiles));
  ResetPage(send_);
  ResetPage(recv_);
  // A minimised or maximised window is left where it is instead of being pulled to the front.
  if (!(windowState() & (Qt::WindowMinimized | Qt::WindowMaximized))) {
    raise();
    activateWindow();
  }
  MoveToCorner();
  FReady = true;
}

// The file box is closed, and both pages keep their last numbers but show the state in the speed
// label with maroon bars.
void TrdFileTransfer::Disconnected(bool error) {
  if (MyBrowser)
    MyBrowser->close();
  const QString state = T(error ? texts::kDisconnected : texts::kClosed);
  user_->setText(RemoteId());
  title_->setText(QStringLiteral("(") + state + QStringLiteral(")"));
  for (Page* p : {&send_, &recv_}) {
    SetBarColours(*p, kMaroon);
    p->speed->setText(state);
    p->time->setText(T(texts::kNoTime));
  }
  FReady = false;
  // Without a module, later drops only beep in SendDropped.
  if (error)
    myUI.setModule(nullptr);
  // A minimised window closes itself on disconnect; a visible one stays to show the state.
  if (isMinimized())
    close();
}

void TrdFileTransfer::SendProgress() {
  const TPxPFileTransferUI& u = myUI;
  // A new transfer brings its page forward and drops the silver or maroon left by the last one.
  if (u.Send_FirstTime()) {
    tabs_->setCurrentWidget(send_.widget);
    SetBarColours(send_, nullptr);
  }
  QString name = Q(u.Send_FileName());
  // With two or more files the count leads the name, e.g. "[3] a.txt".
  if (u.Send_FileCount() >= 2)
    name = QStringLiteral("[%1] ").arg(u.Send_FileCount()) + name;
  // After a cancel the name label keeps "Cancelled" until the next start notification clears the
  // flag.
  if (!send_.cancelled)
    send_.file->setText(name);
  send_.folder->setText(Q(u.Send_FromFolder()));
  // Rows are: the current file's bytes out, bytes prepared of the total, bytes complete of the
  // total.
  send_.sizes[0]->setText(KBPair(u.Send_FileOut(), u.Send_FileSize()));
  send_.sizes[1]->setText(KBPair(u.Send_BytesPrepared(), u.Send_BytesTotal()));
  send_.sizes[2]->setText(KBPair(u.Send_BytesComplete(), u.Send_BytesTotal()));
  send_.bars[0]->setValue(BarPosition(u.Send_FileOut(), u.Send_FileSize()));
  send_.bars[1]->setValue(BarPosition(u.Send_BytesPrepared(), u.Send_BytesTotal()));
  send_.bars[2]->setValue(BarPosition(u.Send_BytesComplete(), u.Send_BytesTotal()));
  const QString speed = T(texts::kSpeed).arg(WholeNumber(static_cast<double>(u.Send_KBit())));
  // In progress while files remain or the totals differ; speed and ETA stay blank until a byte has
  // completed. With no files left and 500 of 500 bytes done, the else branch shows silver bars and
  // the total time.
  if (u.Send_FileCount() > 0 || u.Send_BytesComplete() != u.Send_BytesTotal()) {
    const bool some = u.Send_BytesComplete() > 0;
    send_.speed->setText(some ? speed : QString());
    send_.time->setText(some ? T(texts::kEta) + Q(u.Send_ETA()) : QString());
  } else {
    SetBarColours(send_, kSilver);
    send_.speed->setText(speed);
    send_.time->setText(T(texts::kDone) + Q(u.Send_TotalTime()));
  }
}

void TrdFileTransfer::RecvProgress() {
  const TPxPFileTransferUI& u = myUI;
  if (u.Recv_FirstTime()) {
    tabs_->setCurrentWidget(recv_.widget);
    SetBarColours(recv_, nullptr);
  }
  QString name = Q(u.Recv_FileName());
  if (u.Recv_FileCount() >= 2)
    name = QStringLiteral("[%1] ").arg(u.Recv_FileCount()) + name;
  if (!recv_.cancelled)
    recv_.file->setText(name);
  // An empty target folder means the module's inbox: the label shows INBOX, and a finished
  // transfer opens the inbox path.
  recvToInbox_ = u.Recv_ToFolder().empty();
  recv_.folder->setText(recvToInbox_ ? T(texts::kInbox) : Q(u.Recv_ToFolder()));
  recv_.sizes[0]->setText(KBPair(u.Recv_FileIn(), u.Recv_FileSize()));
  recv_.sizes[1]->setText(KBPair(u.Recv_BytesComplete(), u.Recv_BytesTotal()));
  recv_.bars[0]->setValue(BarPosition(u.Recv_FileIn(), u.Recv_FileSize()));
  recv_.bars[1]->setValue(BarPosition(u.Recv_BytesComplete(), u.Recv_BytesTotal()));
  const QString speed = T(texts::kSpeed).arg(WholeNumber(static_cast<double>(u.Recv_KBit())));
  if (u.Recv_FileCount() > 0 || u.Recv_BytesComplete() != u.Recv_BytesTotal()) {
    const bool some = u.Recv_BytesComplete() > 0;
    recv_.speed->setText(some ? speed : QString());
    recv_.time->setText(some ? T(texts::kEta) + Q(u.Recv_ETA()) : QString());
  } else {
    SetBarColours(recv_, kSilver);
    recv_.speed->setText(speed);
    recv_.time->setText(T(texts::kDone) + Q(u.Recv_TotalTime()));
    if (recvToInbox_ && myUI.Module() && OpenFolder)
      OpenFolder(Q(myUI.Module()->FileInboxPath()));
  }
}

// Called from the link's cancel notification for that page.
void TrdFileTransfer::Cancelled(Page& page) {
  // Kept until the next transfer starts: the progress events after a cancel still name it.
  page.cancelled = true;
  page.file->setText(T(texts::kCancelled));
}

// Nothing to cancel without a current file name; a send is named by its full source path, a fetch
// by the file name alone.
void TrdFileTransfer::CancelSend() {
  const PxText name = myUI.Send_FileName();
  if (name.empty())
    return;
  myUI.Cancel_Send(JoinPath(myUI.Send_FromFolder(), name), u"");
}

void TrdFileTransfer::CancelReceive() {
  const PxText name = myUI.Recv_FileName();
  if (name.empty())
    return;
  myUI.Cancel_Fetch(name, u"");
}

// The folder is read back from the label, so placeholder or empty text means no click target.
void TrdFileTransfer::OpenSourceFolder() {
  const QString folder = send_.folder->text();
  if (folder != T(texts::kNoName) && !folder.isEmpty() && OpenFolder)
    OpenFolder(folder);
}

void TrdFileTransfer::OpenTargetFolder() {
  const QString folder = recv_.folder->text();
  if (folder == T(texts::kNoName) || folder.isEmpty() || !OpenFolder)
    return;
  // The INBOX label is resolved to the module's inbox path; without a linked module the click does
  // nothing.
  if (folder == T(texts::kInbox)) {
    if (TPxPFileTransfer* m = myUI.Module())
      OpenFolder(Q(m->FileInboxPath()));
    return;
  }
  OpenFolder(folder);
}

// Nothing without WithExplorer. The browser is a parentless top-level window; its BeforeClose
// unlinks it and clears MyBrowser so the next call builds a new one, and the QPointer also clears
// if it is deleted.
void TrdFileTransfer::OpenBrowser() {
  if (!FBrowser)
    return;
  if (!MyBrowser) {
    MyBrowser = new TrdFileBrowser(nullptr);
    MyBrowser->BeforeClose = [this](TrdFileBrowser* b) {
      b->setUI(nullptr, {});
      MyBrowser = nullptr;
    };
    MyBrowser->setUI(&myUI, RemoteId());
    MyBrowser->show();
  }
  MyBrowser->raise();
  MyBrowser->activateWindow();
}

// Each local URL is sent on its own; non-local, empty and overlong paths are skipped, and a Send
// that throws beeps and moves on to the rest. True whenever a module is linked, even if nothing
// was sent.
bool TrdFileTransfer::SendDropped(const QList<QUrl>& urls) {
  if (!myUI.Module()) {
    QApplication::beep();
    return false;
  }
  for (const QUrl& url : urls) {
    if (!url.isLocalFile())
      continue;
    const QString path = url.toLocalFile();
    if (path.isEmpty() || path.size() > kMaxDroppedPath)
      continue;
    try {
      myUI.Send(path.toStdU16String(), u"");
    } catch (const std::exception&) {
      QApplication::beep();  // a name that cannot be a path here
    }
  }
  return true;
}

// Only URL drags are accepted, so any other drag shows the no-drop cursor.
void TrdFileTransfer::dragEnterEvent(QDragEnterEvent* event) {
  if (event->mimeData()->hasUrls())
    event->acceptProposedAction();
}

void TrdFileTransfer::dragMoveEvent(QDragMoveEvent* event) {
  if (event->mimeData()->hasUrls())
    event->acceptProposedAction();
}

// The drop is accepted before sending, so the source sees it taken even when SendDropped only
// beeps.
void TrdFileTransfer::dropEvent(QDropEvent* event) {
  if (!event->mimeData()->hasUrls())
    return;
  event->acceptProposedAction();
  SendDropped(event->mimeData()->urls());
}

// Folder labels open on mouse release and swallow it. For the title bar, dragFrom_ is the cursor's
// offset from the window's top-left: press at (1700, 10) with the window at (1647, 0) gives (53,
// 10); moving to (1600, 200) puts the window at (1547, 190).
bool TrdFileTransfer::eventFilter(QObject* watched, QEvent* event) {
  if (watched == send_.folder || watched == recv_.folder) {
    if (event->type() == QEvent::MouseButtonRelease) {
      watched == send_.folder ? OpenSourceFolder() : OpenTargetFolder();
      return true;
    }
    return false;
  }
  // The title bar (and its labels) moves the borderless window.
  const QEvent::Type type = event->type();
  if (type != QEvent::MouseButtonPress && type != QEvent::MouseMove && type != QEvent::MouseButtonRelease)
    return QWidget::eventFilter(watched, event);
  auto* me = static_cast<QMouseEvent*>(event);
  if (type == QEvent::MouseButtonPress && me->button() == Qt::LeftButton) {
    dragging_ = true;
    dragFrom_ = me->globalPosition().toPoint() - frameGeometry().topLeft();
  } else if (type == QEvent::MouseMove && dragging_) {
    move(me->globalPosition().toPoint() - dragFrom_);
  } else if (type == QEvent::MouseButtonRelease) {
    dragging_ = false;
  }
  // Mouse events are still passed on after the move handling, not consumed.
  return QWidget::eventFilter(watched, event);
}

void TrdFileTransfer::closeEvent(QCloseEvent* event) {
  // The file box is closed whether or not the window itself may close now.
  if (MyBrowser)
    MyBrowser->close();
  if (!myUI.CloseAndClear()) {
    event->ignore();  // the link's log-out notification closes the window again
    return;
  }
  event->accept();
}

}  // namespace px::ui
