/*
 * Configures the viewer gateway client in the constructor (event sync, encryption, retries,
 * timeout) and attaches the desktop host, desktop control, file transfer and chat modules to it.
 * It also installs callbacks that trace gateway events, open session windows, and track joined
 * remote users in FRemoteList by RID. CheckClient runs at once and then every 5 s, restarting the
 * client whenever it is inactive. Start switches the event log on, configures the client through
 * TClientLib as cfControl and begins the login. RemoteDesktop validates the typed ID, resolves the
 * host and records it in FRequested so that OnQueryAccess lets it in; NewDesktopUI then applies
 * FOptions to each new window.
 */
#include "app/control_module.h"

#include <QApplication>
#include <stdexcept>

#include "app/app_settings.h"
#include "app/event_log.h"
#include "app/notice.h"
#include "app/session_windows.h"
#include "app/status_events.h"
#include "desktop/viewer_qt/desktop_viewer_form.h"

namespace px::app {

namespace {

struct Texts {
  static constexpr const char* NoId = "هیچ شناسهای را برای ریموت شدن وارد نکردهاید.";
  static constexpr const char* OwnId = "شما نمیتوانید به خودتان ریموت شوید.";
  static constexpr const char* Trying = "تلاش برای برقراری ارتباط ریموت با شناسه وارد شده ...";
};

// Log writes to the dated daily file and Trace to the dated trace file; both do so only after
// Start has switched the event log on.
void Log(const QString& line) {
  TEventLog::Instance().Log(line);
}
void Trace(const QString& line) {
  TEventLog::Instance().Trace(line);
}
// Copies the PxText's UTF-16 code units into a QString of the same length.
QString Q(const PxText& t) {
  return QString::fromUtf16(t.data(), static_cast<qsizetype>(t.size()));
}

// The whole text as a 32-bit decimal number, as typed (spaces included).
std::int32_t ToInteger(const QString& text) {
  // For example, "42" gives 42; " 42" and "42 " fail the trimmed check; "", "4a" and "3000000000"
  // (beyond int) fail toInt. Each failure throws std::invalid_argument quoting the text.
  bool ok = false;
  const int v = text.toInt(&ok, 10);
  if (!ok || text.trimmed() != text || text.isEmpty()) {
    throw std::invalid_argument("'" + text.toStdString() + "' is not a valid integer value");
  }
  return v;
}

}  // namespace

// NewDesktopUI casts the integer entries to the desktop enumerations, so their numbers must stay
// valid values of those enumerations.
void FillViewerOptions(TPxRecord& o) {
  o.setAsBoolean(u"KeyMapping", true);
  o.setAsBoolean(u"SmoothView", true);
  o.setAsBoolean(u"ForceCursor", true);
  o.setAsBoolean(u"CaptureLayeredWindows", true);
  o.setAsBoolean(u"UseMirrorDriver", true);
  o.setAsBoolean(u"UseMouseDriver", true);
  o.setAsBoolean(u"CaptureAllMonitors", true);
  o.setAsInteger(u"ColorLimit", 8);
  o.setAsInteger(u"FrameRate", 0);
  o.setAsInteger(u"SendScreenInBlocks", 0);
  o.setAsInteger(u"SendScreenRefineBlocks", 0);
  o.setAsInteger(u"SendScreenRefineDelay", 0);
  o.setAsInteger(u"SendScreenSizeLimit", 0);
  o.setAsInteger(u"ColorReducePercent", 0);
}

TControlModule::TControlModule(TPxEventSync& sync, QObject* parent) : QObject(parent) {
  PClient.setUserNotify(true);
  // Callbacks are delivered on the main thread through sync, which lets the handlers below touch
  // widgets and the module's members.
  PClient.setEventSync(&sync);
  PClient.setAutoSyncEvents(true);
  PClient.setDataEncrypt(16);
  PClient.setDataForceEncrypt(true);
  PClient.setRetryFirstLogin(3);
  PClient.setRetryOtherCalls(10);
  PClient.setMultiThreaded(true);
  PClient.setGate_Timeout(300);

  // The host module here allows neither viewing nor control, for ordinary users or super users.
  PDesktopHost.setGAllowView(false);
  PDesktopHost.setGAllowView_Super(false);
  PDesktopHost.setGAllowControl(false);
  PDesktopHost.setGAllowControl_Super(false);
  PDesktopHost.setGSendScreenInBlocks(rdBlocks4);
  PDesktopHost.setGSendScreenRefineBlocks(rdBlocks4);
  PDesktopHost.setGUseMirrorDriver(true);
  PDesktopHost.setGUseMouseDriver(true);
  PDesktopHost.setGColorLimit(rdColor21bit);
  PDesktopHost.setGColorLowLimit(rd_ColorHigh21bit);
  // Files that the host module hands out are sent over this module's file transfer.
  PDesktopHost.OnSendFile = [this](const PxText& user, const PxText& file) { SendCopiedFile(PFileTrans, user, file); };
  PDesktopHost.setClient(&PClient);
  PDesktopControl.setClient(&PClient);
  PFileTrans.setGAllowBrowse(false);
  PFileTrans.setGAllowBrowse_Super(false);
  PFileTrans.setClient(&PClient);
  PChat.setClient(&PClient);

  // Any gateway error drops the connection and beeps.
  PClient.OnError = [this](TAbsGateClient*, const PxText&) {
    PClient.Disconnect();
    QApplication::beep();
  };
  // Fatal errors are handled the same way.
  PClient.OnFatalError = PClient.OnError;
  PClient.OnParams = [](TAbsGateClient*, TPxValue* data) {
    Trace("CTRL.PClientParams::Data=" + (data ? QString::fromStdString(data->asJSON()) : QString("null")));
  };
  // Builds one tracing handler per group event, each labelled with its event's name.
  auto groupTrace = [](const char* what) {
    return [what](TAbsGateClient*, const PxText& g, const PxText& u) {
      Trace(QString("CTRL.PClient_%1::Group=").arg(what) + Q(g) + "  ;User=" + Q(u));
    };
  };
  PClient.On_JoinedUsersGroup = groupTrace("JoinedUsersGroup");
  PClient.On_LeftUsersGroup = groupTrace("LeftUsersGroup");
  PClient.On_UserJoinedMyGroup = groupTrace("UserJoinedMyGroup");
  PClient.On_UserLeftMyGroup = groupTrace("UserLeftMyGroup");

  PDesktopControl.OnNewUI = [this](TPxPDesktopControl*, const PxText& user) { NewDesktopUI(user); };
  PFileTrans.OnNewUI = [this](TPxPFileTransfer*, const PxText& user) {
    OpenFileTransferWindow(PFileTrans, user, QString::number(TClientLib::Instance().FindRID(user)),
                           FOptions.asBoolean(u"WithExplorer"));
  };
  PChat.OnNewUI = [this](TPxPChat*, const PxText& room) { OpenChatWindow(PChat, PDesktopControl, PFileTrans, room); };
  PDesktopControl.OnQueryAccess = [this](TPxPModule*, const PxText& user, bool& allow) {
    // Only a host this computer asked for may show it a desktop.
    allow = allow && FRequested.count(user) > 0;
    Trace(QString("Client::PDesktopControlQueryAccess; RID=%1, Allow=%2")
              .arg(TClientLib::Instance().FindRID(user))
              .arg(allow ? -1 : 0));
  };
  PDesktopControl.OnUserJoined = [this](TPxPModule*, const PxText& user) {
    TClientInfo info;
    info.RID = TClientLib::Instance().FindRID(user);
    info.HID = Q(user);
    // Keyed by RID, so a later user with the same RID replaces the entry.
    FRemoteList[info.RID] = info;
  };
  PDesktopControl.OnUserLeft = [this](TPxPModule*, const PxText& user) {
    // Erases by the RID looked up now; nothing is removed when that RID has no entry.
    FRemoteList.erase(TClientLib::Instance().FindRID(user));
  };
  PDesktopControl.On_DesktopOpen = [](TPxPDesktopControl*, const PxText& user) {
    Trace(QString("Client::PDesktopControl_DesktopOpen; RID=%1").arg(TClientLib::Instance().FindRID(user)));
  };
  PDesktopControl.On_DesktopClose = [](TPxPDesktopControl*, const PxText& user) {
    Trace(QString("Client::PDesktopControl_DesktopClose; RID=%1").arg(TClientLib::Instance().FindRID(user)));
  };

  FillViewerOptions(FOptions);
  timCheckSvc.setInterval(5000);
  connect(&timCheckSvc, &QTimer::timeout, this, &TControlModule::CheckClient);
  // The first start happens at once; later checks come from the 5 s timer that CheckClient starts.
  CheckClient();
}

TControlModule::~TControlModule() {
  timCheckSvc.stop();
  // The error handlers are cleared first so that deactivating the client below cannot disconnect
  // or beep during teardown.
  PClient.OnError = PClient.OnFatalError = nullptr;
  // Exceptions are swallowed because a destructor must not throw.
  try {
    PClient.setActive(false);
    PClient.Stop();
  } catch (...) {
  }
  // The modules are detached from PClient while it still exists.
  PDesktopHost.OnSendFile = nullptr;
  PChat.setClient(nullptr);
  PFileTrans.setClient(nullptr);
  PDesktopControl.setClient(nullptr);
  PDesktopHost.setClient(nullptr);
}

void TControlModule::CheckClient() {
  timCheckSvc.stop();
  // Stop first clears FRunning, since otherwise Start would return at once. For example, a client
  // that dropped after login (inactive, FRunning true) logs in anew.
  if (!PClient.Active()) {
    Stop();
    Start();
  }
  timCheckSvc.start();
}

void TControlModule::Stop() {
  // Stopping the timer here also ends the periodic check when Stop is called from outside; only
  // CheckClient starts it again.
  timCheckSvc.stop();
  if (!FRunning)
    return;
  // Each step has its own try, so a failing deactivation does not skip PClient.Stop.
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

void TControlModule::Start() {
  if (FRunning)
    return;
  try {
    TEventLog& log = TEventLog::Instance();
    // The event log gets its folder and is switched on here, so nothing is logged before the first
    // Start.
    log.setFolder(TOptions::Instance().Path().Log());
    log.setActive(true);
    Log("Creating Control Modules ...");
    // Throws for a bad "p" switch, a missing machine identity or an unreadable device key. The
    // catch below leaves FRunning false, so the next CheckClient tries again.
    TClientLib::Instance().InitClient(PClient, cfControl);
    // The program's own folder is seldom writable: received files go to the user's inbox.
    PFileTrans.setFileInboxPath(PrepareInbox());
    PFileTrans.setClient(&PClient);
    Log("MAKING FIRST LOGIN ATTEMPT ...");
    PClient.setActive(true);
    // Set only after the login began without an exception.
    FRunning = true;
  } catch (const std::exception& e) {
    // Written to the undated error file, with the exception's implementation-defined type name.
    TEventLog::Instance().LogError(QString("Error ") + typeid(e).name() + ": " + e.what());
  }
}

void TControlModule::RemoteDesktop(const QString& typed) {
  // ErrorNotice aborts the call (px::ui::EAbort), so the lines below run only for a non-blank ID.
  if (typed.trimmed().isEmpty())
    ErrorNotice(Texts::NoId);
  TClientLib& lib = TClientLib::Instance();
  // ToInteger throws for padded or non-numeric text even after the blank check, for example " 42".
  if (lib.RID() == ToInteger(typed))
    ErrorNotice(Texts::OwnId);
  // FindHID parses the same text and gives the host's HID, from which the host client's login name
  // is formed.
  const PxText target = LoginNameFor(cfHost, lib.FindHID(typed.toStdString()));
  PostStatus(Texts::Trying, siControlCursor, kColorBlue, 10);
  // Recorded before the desktop is opened, so the OnQueryAccess answer for this host finds it.
  FRequested.insert(target);
  // The changes between Begin and End(target) are addressed to that host.
  PDesktopControl.ChgDesktop_Begin();
  if (FOptions.asBoolean(u"HideDesktop"))
    PDesktopControl.Send_HideDesktop(target);
  PDesktopControl.ChgDesktop_End(target);
  PDesktopControl.Open(target);
}

void TControlModule::NewDesktopUI(const PxText& user) {
  TDesktopViewerForm* window = CreateRemoteDesktopWindow();
  // Files dropped on the window go to that host over PFileTrans.
  window->OnFilesDropped = [this](const PxText& to, const QStringList& paths) {
    SendLocalFiles(PFileTrans, to, paths);
  };
  TPxPDesktopControlUI& ui = window->UI();
  const TPxRecord& o = FOptions;
  ui.setMapKeys(o.asBoolean(u"KeyMapping"));
  ui.setSmoothScale(o.asBoolean(u"SmoothView"));
  ui.setExactCursor(o.asBoolean(u"ForceCursor"));
  ui.ChgDesktop_CaptureLayeredWindows(o.asBoolean(u"CaptureLayeredWindows"));
  ui.ChgDesktop_UseMirrorDriver(o.asBoolean(u"UseMirrorDriver"));
  ui.ChgDesktop_UseMouseDriver(o.asBoolean(u"UseMouseDriver"));
  ui.ChgDesktop_CaptureAllMonitors(o.asBoolean(u"CaptureAllMonitors"));
  // Integers stored in FOptions are cast back to the desktop enumerations.
  ui.ChgDesktop_ColorLimit(static_cast<TrdColorLimit>(o.asInteger(u"ColorLimit")));
  ui.ChgDesktop_FrameRate(static_cast<TrdFrameRate>(o.asInteger(u"FrameRate")));
  ui.ChgDesktop_SendScreenInBlocks(static_cast<TrdScreenBlocks>(o.asInteger(u"SendScreenInBlocks")));
  ui.ChgDesktop_SendScreenRefineBlocks(static_cast<TrdScreenBlocks>(o.asInteger(u"SendScreenRefineBlocks")));
  ui.ChgDesktop_SendScreenRefineDelay(o.asInteger(u"SendScreenRefineDelay"));
  ui.ChgDesktop_SendScreenSizeLimit(static_cast<TrdScreenLimit>(o.asInteger(u"SendScreenSizeLimit")));
  ui.ChgDesktop_ColorReducePercent(o.asInteger(u"ColorReducePercent"));
  // Full control is requested whatever the options say.
  ui.setControlMode(pxpFullControl);
  ui.setUserName(user);
  window->setRID(QString::number(TClientLib::Instance().FindRID(user)));
  // The link is attached only after all its settings and the user name are in place.
  ui.setModule(&PDesktopControl);
  window->show();
  // A window that is minimised or maximised is shown without being raised or activated.
  if (window->windowState() == Qt::WindowNoState) {
    window->raise();
    window->activateWindow();
  }
}

}  // namespace px::app
