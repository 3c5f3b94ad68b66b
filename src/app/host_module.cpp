/*
 * Runs the host side of the program, built around one gateway client shared by the desktop host,
 * desktop control, file transfer and chat modules. The constructor sets options and wires every
 * client and module callback to log lines, status events or access questions, then ties the 5 s
 * timer to CheckClient. Start runs CheckClient, which restarts the client through Stop and
 * StartClient whenever it is not active. FRunning guards both, so repeated calls are harmless. A
 * client error deactivates the client and restarts the timer, so the next check logs in again.
 * Access requests open a non-blocking question whose answer reaches the module's answer callback.
 */
#include "app/host_module.h"

#include <sys/resource.h>
#include <sys/utsname.h>
#include <zlib.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QScreen>
#include <QStorageInfo>
#include <QTextStream>

#include "app/app_settings.h"
#include "app/client_lib.h"
#include "app/desktop_saver_session.h"
#include "app/event_log.h"
#include "app/incoming_connection_dialog.h"
#include "app/session_windows.h"
#include "app/status_events.h"
#include "values/shown_text.h"
#include "values/values.h"

namespace px::app {

namespace {

// Persian status and question texts; the %1 to %3 markers are filled by QString::arg.
struct Texts {
  static constexpr const char* Connecting = "در حال تلاش برای برقراری اتصال ...";
  static constexpr const char* Connected = "اتصال با سرویس دهنده برقرار است.";
  static constexpr const char* Failed = "برقراری ارتباط با سرویس دهنده با خطا مواجه شد.";
  static constexpr const char* Request = "درخواست ریموت به سیستم شما ...";
  static constexpr const char* Question =
      "از سیستم %1 [%2] %3 درخواست دارند روی سیستم شما ریموت شوند.\r\n"
      "در صورتی که میخواهید بر روی سیستم شما ریموت شوند کلید «بلی» را انتخاب کنید.";
  static constexpr const char* Title = "درخواست ریموت از %1";
  static constexpr const char* Receiving = "دریافت فایل %1 در مسیر %2";
  static constexpr const char* Sending = "ارسال فایل %1 از مسیر %2";
};

// Builds a QString from the UTF-16 buffer and length of a PxText; it does not depend on a
// terminating zero.
QString Q(const PxText& t) {
  return QString::fromUtf16(t.data(), static_cast<qsizetype>(t.size()));
}

void Log(const QString& line) {
  TEventLog::Instance().Log(line);
}
void Trace(const QString& line) {
  TEventLog::Instance().Trace(line);
}

// Any open failure gives an empty string, so missing system files leave their report sections
// empty rather than failing.
QString ReadText(const QString& file) {
  QFile f(file);
  return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

}  // namespace

QString QuestionText(const QString& displayName, const QString& displayText, const QString& organization) {
  // One pass, so a "%2" inside a name stays as typed.
  return QString(Texts::Question).arg(displayName, displayText, organization);
}

QString QuestionTitle(const QString& displayName, const QString& displayText, const QString& organization) {
  // Joins the three parts with single spaces into one %1, so empty parts leave extra spaces, as in
  // "Ali  Acme" when the display text is empty.
  return QString(Texts::Title).arg(displayName + " " + displayText + " " + organization);
}

THostModule::THostModule(TPxEventSync& sync, QObject* parent) : QObject(parent) {
  PClient.setUserVisible(true);
  PClient.setUserNotify(true);
  PClient.setGwStoreParams(true);
  PClient.setEventSync(&sync);
  PClient.setAutoSyncEvents(true);
  PClient.setDataEncrypt(16);
  PClient.setDataForceEncrypt(true);
  PClient.setRetryFirstLogin(3);
  PClient.setRetryOtherCalls(10);
  PClient.setMultiThreaded(true);
  PClient.setGate_Timeout(300);

  PDesktop.setGwStoreParams(true);
  PDesktop.setGSendScreenInBlocks(rdBlocks4);
  PDesktop.setGSendScreenRefineBlocks(rdBlocks4);
  PDesktop.setGUseMirrorDriver(true);
  PDesktop.setGUseMouseDriver(true);
  PDesktop.setGCaptureLayeredWindows(true);
  PDesktop.setGCaptureAllMonitors(true);
  PDesktop.setGColorLimit(rdColor21bit);
  PDesktop.setGColorLowLimit(rd_ColorHigh21bit);
  // Both the desktop module and the client write their log lines to the same application event
  // log.
  PDesktop.OnLog = [](const std::string& line) { Log(QString::fromStdString(line)); };
  PClient.OnLog = [](const std::string& line) { Log(QString::fromStdString(line)); };
  // Files copied on this desktop by a viewer go to that viewer.
  PDesktop.OnSendFile = [this](const PxText& user, const PxText& file) { SendCopiedFile(PFileTrans, user, file); };
  // The four modules are attached to the one PClient; the destructor detaches them again in
  // reverse.
  PDesktop.setClient(&PClient);
  PDesktopControl.setClient(&PClient);

  PClient.OnLogIn = [](TAbsGateClient*) { Log("Logged in."); };
  PClient.OnLogOut = [](TAbsGateClient*) {
    Log("LOGGED OUT.");
    Log("HOST IS NOT ACCESSIBLE ANYMORE.");
  };
  PClient.OnStart = [](TAbsGateClient*, TPxValue*) {
    PostStatus(Texts::Connected, siOk, kColorGreen, 0);
    Log("HOST READY.");
  };
  // The FStopping check keeps teardown errors out of the log and status bar. The disconnect is
  // wrapped so a throwing client cannot stop the retry being scheduled.
  PClient.OnError = [this](TAbsGateClient*, const PxText& msg) {
    if (FStopping)
      return;
    Log("ERROR: " + Q(msg));
    Log("Disconnecting ...");
    PostStatus(Texts::Failed, siCancel, kColorRed, 0);
    try {
      PClient.setActive(false);
      PClient.Disconnect();
    } catch (...) {
    }
    Log("STARTING A NEW LOGIN ATTEMPT in 5 seconds ...");
    // FRunning is still true here. The next CheckClient sees the client inactive, calls Stop,
    // which clears FRunning, and then StartClient logs in again.
    timCheckSvc.start();
  };
  // Unlike OnError, this only disconnects: it neither deactivates the client nor restarts the
  // timer itself.
  PClient.OnFatalError = [this](TAbsGateClient*, const PxText& msg) {
    if (FStopping)
      return;
    Log("Fatal error: " + Q(msg));
    Log("Host is not connected anymore.");
    PostStatus(Texts::Failed, siCancel, kColorRed, 0);
    try {
      PClient.Disconnect();
    } catch (...) {
    }
  };
  PClient.OnParams = [this](TAbsGateClient*, TPxValue* data) {
    Trace("HOST.PClientParams::Data=" + (data ? QString::fromStdString(data->asJSON()) : QString("null")));
    // Turns full-screen capture on only when it is off and the host's screen rectangle has zero
    // width.
    if (!PDesktop.GFullScreen() && PDesktop.ScreenRect().width == 0)
      PDesktop.setGFullScreen(true);
  };
  PClient.OnUserLoggedIn = [this](TAbsGateClient*, const PxText& u) {
    Trace("HOST.PClientUserLoggedIn::RID=" + RidOf(u));
  };
  PClient.OnUserLoggedOut = [this](TAbsGateClient*, const PxText& u) {
    Trace("HOST.PClientUserLoggedOut::RID=" + RidOf(u));
  };
  // A factory: each call returns a handler tagged with one event name, so the four group events
  // share one trace format.
  auto groupTrace = [this](const char* what) {
    return [this, what](TAbsGateClient*, const PxText& g, const PxText& u) {
      Trace(QString("HOST.PClient_%1::Group=").arg(what) + Q(ShownText(g)) + "  ;RID=" + RidOf(u));
    };
  };
  PClient.On_JoinedUsersGroup = groupTrace("JoinedUsersGroup");
  PClient.On_LeftUsersGroup = groupTrace("LeftUsersGroup");
  PClient.On_UserJoinedMyGroup = groupTrace("UserJoinedMyGroup");
  PClient.On_UserLeftMyGroup = groupTrace("UserLeftMyGroup");
  // Both directions go through ConnState; the flag tells the incoming (get) channel from the
  // outgoing (put) one.
  PClient.OnStatusGet = [this](TAbsGateClient*, TPxPHttpConnStatus s) { ConnState(true, s); };
  PClient.OnStatusPut = [this](TAbsGateClient*, TPxPHttpConnStatus s) { ConnState(false, s); };

  PFileTrans.setBeTheHost(true);
  PFileTrans.setGwStoreParams(true);
  PFileTrans.OnLog = [](const std::string& line) { Log(QString::fromStdString(line)); };
  // File sessions ask with addToMyGroup false; desktop requests below pass true.
  PFileTrans.OnQueryAccessLater = [this](TPxPModule*, const PxText& user, TPxAccessAnswer answer) {
    QueryAccessLater(user, std::move(answer), false);
  };
  PFileTrans.OnUserJoined = [this](TPxPModule*, const PxText& u) { Log("PFileTransUserJoined: " + RidOf(u)); };
  PFileTrans.OnUserLeft = [this](TPxPModule*, const PxText& u) { Log("PFileTransUserLeft: " + RidOf(u)); };
  PFileTrans.On_FileRecvStart = [this](TPxPFileTransfer*, const PxText& u, const PxText& name, const PxText& path,
                                       std::int64_t size) {
    Log("Receiving FILE(s) from RID = " + RidOf(u) + "; file =" + Q(ShownText(name)) + "; path = " + Q(ShownText(path)) +
        "; size =" + QString::number(size));
    // The status line uses escaped names and paths with no hide delay; the log line also holds the
    // caller's RID and the size.
    PostStatus(QString(Texts::Receiving).arg(Q(ShownText(name)), Q(ShownText(path))), siDownload, kColorGreen, 0);
  };
  PFileTrans.On_FileSendStart = [this](TPxPFileTransfer*, const PxText& u, const PxText& name, const PxText& path,
                                       std::int64_t size) {
    Log("Sending FILE(s) to RID " + RidOf(u) + ": file =" + Q(ShownText(name)) + "; path =" + Q(ShownText(path)) +
        "; size =" + QString::number(size));
    PostStatus(QString(Texts::Sending).arg(Q(ShownText(name)), Q(ShownText(path))), siUpload, kColorRed, 0);
  };
  PFileTrans.setClient(&PClient);

  PChat.setBeTheHost(true);
  PChat.setGwStoreParams(true);
  PChat.OnUserJoined = [this](TPxPModule*, const PxText& u) { Log("PChatUserJoined: " + RidOf(u)); };
  PChat.OnUserLeft = [this](TPxPModule*, const PxText& u) { Log("PChatUserLeft " + RidOf(u)); };
  PChat.On_ChatClose = [this](TPxPChat*, const PxText& u) { Log("PChat_ChatClose: " + RidOf(u)); };
  PChat.setClient(&PClient);

  // Desktop access, once allowed, also adds the caller to this host's group before the answer is
  // given.
  PDesktop.OnQueryAccessLater = [this](TPxPModule*, const PxText& user, TPxAccessAnswer answer) {
    QueryAccessLater(user, std::move(answer), true);
  };
  PDesktop.OnUserJoined = [this](TPxPModule*, const PxText& u) { Log("DESKTOP session Open: " + RidOf(u)); };
  PDesktop.OnUserLeft = [this](TPxPModule*, const PxText& u) { Log("DESKTOP session Close: " + RidOf(u)); };
  PDesktopControl.OnNewUI = [this](TPxPDesktopControl*, const PxText& u) {
    Log("Receiving DESKTOP from user " + RidOf(u));
    // Parented to this module, so the destructor's findChildren finds every saver; the saver is
    // bound to the user and PDesktopControl.
    auto* saver = new TDesktopSaverSession(DesktopPictureFolder(), this);
    saver->UI().setUserName(u);
    saver->UI().setModule(&PDesktopControl);
  };

  // One interval serves both the periodic check and the retry after OnError.
  timCheckSvc.setInterval(5000);
  connect(&timCheckSvc, &QTimer::timeout, this, &THostModule::CheckClient);
}

THostModule::~THostModule() {
  // The client closes when it goes; its errors from now on are not news.
  FStopping = true;
  timCheckSvc.stop();
  // Pictures of pushed desktops hold links into PDesktopControl: they go first. Then no
  // connection thread may reach a module while its members are being destroyed.
  qDeleteAll(findChildren<TDesktopSaverSession*>());
  PClient.Stop();
  PDesktop.OnSendFile = nullptr;
  PDesktopControl.setClient(nullptr);
  PDesktop.setClient(nullptr);
  PChat.setClient(nullptr);
  PFileTrans.setClient(nullptr);
}

// Maps a gateway user to the numeric remote ID known to the client library and returns it as
// decimal text.
QString THostModule::RidOf(const PxText& user) {
  return QString::number(TClientLib::Instance().FindRID(user));
}

void THostModule::Start() {
  CheckClient();
}

void THostModule::CheckClient() {
  // Stopping first keeps the timer from firing again while a slow login runs inside StartClient;
  // it restarts on every path.
  timCheckSvc.stop();
  if (!PClient.Active()) {
    Stop();
    StartClient();
  }
  timCheckSvc.start();
}

// Each step is wrapped separately so a throwing setActive still lets Stop run. FRunning is cleared
// even if both threw.
void THostModule::Stop() {
  timCheckSvc.stop();
  if (!FRunning)
    return;
  try {
    PClient.setActive(false);
  } catch (...) {
  }
  try {
    PClient.Stop();
  } catch (...) {
  }
  FRunning = false;
}

void THostModule::StartClient() {
  if (FRunning)
    return;
  try {
    PostStatus(Texts::Connecting, siUpdate, kColorBlue, 0);
    TEventLog& log = TEventLog::Instance();
    // The event log folder is set and logging enabled on every start, before the first log line of
    // the attempt.
    log.setFolder(TOptions::Instance().Path().Log());
    log.setActive(true);
    Log("Creating host Modules ...");
    TClientLib::Instance().InitClient(PClient, cfHost);
    // The file inbox is prepared anew on each start and handed to the file transfer module.
    PFileTrans.setFileInboxPath(PrepareInbox());
    if (FMyPriority == 0) {
      // Raising needs privileges most desktop users lack; then the priority stays as it is.
      setpriority(PRIO_PROCESS, 0, -10);
    } else if (FMyPriority > 0) {
      // FMyPriority 1 sets nice 0 (normal); any value above 1 sets 19, the lowest priority.
      setpriority(PRIO_PROCESS, 0, FMyPriority == 1 ? 0 : 19);
    }
    Log("MAKING FIRST LOGIN ATTEMPT ...");
    PClient.setActive(true);
    FRunning = true;
  } catch (const std::exception& e) {
    // A failure is only logged. FRunning stays false, so the next timer tick tries again.
    TEventLog::Instance().LogError(QString("Error ") + typeid(e).name() + ": " + e.what());
  }
}

void THostModule::ConnState(bool get, TPxPHttpConnStatus status) {
  // Maps the connection status to 1 (closed or error), 2 (open) or 3 (anything else).
  const int state = status == pxcClosed || status == pxcError ? 1 : status == pxcOpen ? 2 : 3;
  if (get) {
    // The value 0 goes in the other slot; the main window shows only values 1 to 3, so 0 leaves
    // that direction's picture alone.
    PostState(0, state);
  } else {
    PostState(state, 0);
  }
  // Only closed and open change the status text. An error status changes only the state picture.
  if (status == pxcClosed)
    PostStatus(Texts::Failed, siCancel, kColorRed, 0);
  if (status == pxcOpen)
    PostStatus(Texts::Connected, siOk, kColorGreen, 0);
}

void THostModule::DescribeCaller(const PxText& user, QString& name, QString& text, QString& organization) {
  // What the caller says about itself is shown escaped: it cannot pose as someone else.
  if (const auto info = PDesktop.GetRemoteUserInfo(user)) {
    name = Q(ShownText(info->asText(u"DisplayName")));
    text = Q(ShownText(info->asText(u"DisplayText")));
    organization = Q(ShownText(info->asText(u"Organization")));
  }
  // Viewers do not publish their description: name them by their computer's ID so the
  // local user knows who asks.
  if (name.isEmpty() && text.isEmpty())
    name = RidOf(user);
}

void THostModule::QueryAccessLater(const PxText& user, TPxAccessAnswer answer, bool addToMyGroup) {
  QString name, text, organization;
  DescribeCaller(user, name, text, organization);
  // The request text hides itself after 10 seconds, while the question window stays until
  // answered.
  PostStatus(Texts::Request, siSecurityWarning, kColorRed, 10);
  // Not modal: those already watching are served while the local user decides.
  auto* form = new TIncomingConnectionAlertForm();
  // The form deletes itself once closed, after its finished signal has been handled.
  form->setAttribute(Qt::WA_DeleteOnClose);
  form->setTitle(QuestionTitle(name, text, organization));
  form->setText(QuestionText(name, text, organization));
  // The lambda keeps its own copies of user and answer, so the answer can be given after
  // QueryAccessLater returns. Every close of the form calls answer once, with true only for
  // Accepted.
  connect(form, &QDialog::finished, this, [this, user, answer, addToMyGroup](int result) {
    const bool allow = result == QDialog::Accepted;
    if (allow && addToMyGroup)
      PClient.AddUserToMyGroup(nullptr, user, u"myGroup");
    answer(allow);
  });
  // The form is not parented to the module; closing it when the module is destroyed keeps it from
  // outliving its question.
  connect(this, &QObject::destroyed, form, &QWidget::close);
  form->show();
  form->raise();
  form->activateWindow();
}

QString THostModule::GetSysInfo() {
  // Runs once per process: a second call returns an empty string and writes nothing.
  if (FSysInfoDone)
    return {};
  FSysInfoDone = true;
  QString report;
  QTextStream out(&report);
  out << "[Operating system]\n" << ReadText("/etc/os-release");
  utsname u{};
  if (uname(&u) == 0) {
    out << "\n[Kernel]\n" << u.sysname << " " << u.release << " " << u.version << " " << u.machine << "\n";
  }
  out << "\n[Computer]\nName=" << QString::fromStdString(ComputerName())
      << "\nUser=" << QString::fromStdString(LocalUserName()) << "\n";
  out << "\n[CPU]\n";
  QStringList models;
  for (const QString& line : ReadText("/proc/cpuinfo").split('\n')) {
    if (line.startsWith("model name"))
      models << line.section(':', 1).trimmed();
  }
  // Count is the number of "model name" lines. For eight such lines it prints Count=8 and the
  // first line's model.
  out << "Count=" << models.size() << "\n";
  if (!models.isEmpty())
    out << "Model=" << models.first() << "\n";
  out << "\n[Memory]\n";
  for (const QString& line : ReadText("/proc/meminfo").split('\n')) {
    if (line.startsWith("MemTotal") || line.startsWith("MemAvailable") || line.startsWith("SwapTotal")) {
      out << line.simplified() << "\n";
    }
  }
  out << "\n[Disks]\n";
  for (const QStorageInfo& s : QStorageInfo::mountedVolumes()) {
    if (!s.isValid() || !s.isReady())
      continue;
    out << s.rootPath() << " " << s.fileSystemType() << " total=" << s.bytesTotal() << " free=" << s.bytesFree()
        << "\n";
  }
  out << "\n[Displays]\n";
  for (const QScreen* screen : QGuiApplication::screens()) {
    const QRect g = screen->geometry();
    out << screen->name() << " " << g.width() << "x" << g.height() << "+" << g.x() << "+" << g.y()
        << " depth=" << screen->depth() << "\n";
  }
  out.flush();

  const QByteArray text = report.toUtf8();
  // compressBound gives the worst-case output size. compress2 then lowers size to the real length,
  // and the buffer is cut to it.
  uLongf size = compressBound(static_cast<uLong>(text.size()));
  QByteArray packed(static_cast<qsizetype>(size), '\0');
  if (compress2(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(text.constData()),
                static_cast<uLong>(text.size()), Z_BEST_COMPRESSION) != Z_OK) {
    // On a zlib failure packed is empty, so rz.txt is written with zero bytes and still counts as
    // a successful write.
    packed.clear();
  } else {
    packed.resize(static_cast<qsizetype>(size));
  }

  // The current folder is tried first. A folder counts only if both files open and are written in
  // full; otherwise the user data folder is tried.
  for (const QString& dir : {QDir::currentPath(), TOptions::Instance().Path().LocalAppData()}) {
    QFile re(QDir(dir).filePath("re.txt")), rz(QDir(dir).filePath("rz.txt"));
    if (re.open(QIODevice::WriteOnly | QIODevice::Truncate) && re.write(text) == text.size() &&
        rz.open(QIODevice::WriteOnly | QIODevice::Truncate) && rz.write(packed) == packed.size()) {
      return QDir(dir).absolutePath();
    }
  }
  return {};
}

}  // namespace px::app
