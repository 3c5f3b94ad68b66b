// pexaldo-view: logs in to a gateway as "CTRL#<HID>", opens the desktop of a host by its RID,
// writes every picture it receives into a folder (or shows it in the remote desktop window)
// and can replay scripted input.
#include <unistd.h>

#include <QApplication>
#include <QEventLoop>
#include <QFile>
#include <QImage>
#include <QTimer>
#include <QImageWriter>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>

#include "apps/common/app_common.h"
#include "apps/view/view_script.h"
#include "clientlib/rem_funcs.h"
#include "desktop/control/desktop_control.h"
#include "desktop/control/desktop_control_ui.h"
#include "desktop/input/clipboard_text.h"
#include "desktop/saver/desktop_saver.h"
#include "desktop/viewer_qt/desktop_viewer_form.h"
#include "platform/clipboard.h"
#include "secrets/ansi_codepage.h"
#include "uikit/look.h"
#include "uikit/qt_event_sync.h"

namespace px::apps {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The option values that AddViewOptions fills in. Run checks how they combine before any login.
struct ViewOptions {
  CommonOptions common;
  std::string rid;
  std::string saveDir;
  bool png = false;
  int frames = 0;  // 0: until a signal
  std::string scriptFile;
  bool exitAfterScript = false;
  std::string statsFile;
  // The picture pixel whose colour is added to each stats line.
  std::optional<std::pair<int, int>> probe;
  bool loginName = false;
  int accessTimeoutSec = 60;
  int resumeTimeoutSec = 60;
  bool window = false;
  bool drawOnly = false;
  // These three forms are offered to the host by default, and the --no- switches turn them off.
  bool tiles = true;
  bool lossy = true;
  bool moves = true;
  TPxPDesktopControlMode controlMode = pxpFullControl;
};

// from_chars must consume the whole text. For example, "90" with max 3600 gives 90, while "",
// "12a", "0", "-3", "5000" and out-of-range values throw EUsage.
int PositiveInt(const std::string& v, const std::string& what, int max) {
  int n = 0;
  const auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || p != v.data() + v.size() || n < 1 || n > max) {
    throw EUsage(what + " wants a number 1.." + std::to_string(max) + ", got \"" + v + "\"");
  }
  return n;
}

void AddViewOptions(OptionTable& t, ViewOptions& o) {
  AddCommonOptions(t, o.common);
  // The text is stored as typed once it parses as a positive 32-bit number, so "007" passes and
  // stays "007".
  t.Value("--rid", "N", "the host's remote ID", [&o](const std::string& v) {
    std::int32_t n = 0;
    const auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec != std::errc() || p != v.data() + v.size() || n <= 0) throw EUsage("--rid wants a positive number, got \"" + v + "\"");
    o.rid = v;
  });
  t.Value("--save", "DIR", "folder for the pictures [SAVE beside the program]",
          [&o](const std::string& v) { o.saveDir = v; });
  t.Flag("--png", "also write each picture losslessly as DIR/<host name>.png", [&o] { o.png = true; });
  t.Value("--frames", "N", "exit after N saved pictures", [&o](const std::string& v) {
    o.frames = PositiveInt(v, "--frames", 1000000000);
  });
  t.Value("--script", "FILE", "replay this input script after the first picture",
          [&o](const std::string& v) { o.scriptFile = v; });
  t.Flag("--exit-after-script", "exit when the script has ended", [&o] { o.exitAfterScript = true; });
  t.Value("--stats", "FILE", "one line per update: <steady µs> <screen bytes> <cursor bytes> [0xRRGGBB]",
          [&o](const std::string& v) { o.statsFile = v; });
  t.Value("--probe", "X,Y", "add this picture pixel to each --stats line", [&o](const std::string& v) {
    // The text is split at the first comma. "10,20" gives (10, 20); "10, 20" and "-1,5" are
    // rejected because from_chars skips no spaces and each number must be at least 0.
    const auto comma = v.find(',');
    int x = -1, y = -1;
    bool ok = comma != std::string::npos;
    if (ok) {
      const auto a = std::from_chars(v.data(), v.data() + comma, x);
      const auto b = std::from_chars(v.data() + comma + 1, v.data() + v.size(), y);
      ok = a.ec == std::errc() && a.ptr == v.data() + comma && b.ec == std::errc() &&
           b.ptr == v.data() + v.size() && x >= 0 && y >= 0;
    }
    if (!ok) throw EUsage("--probe wants X,Y (two numbers >= 0), got \"" + v + "\"");
    o.probe = std::make_pair(x, y);
  });
  t.Value("--access-timeout", "S", "seconds to wait for the host to let us in [60]", [&o](const std::string& v) {
    o.accessTimeoutSec = PositiveInt(v, "--access-timeout", 3600);
  });
  t.Value("--resume-timeout", "S", "seconds to get the session back after losing the gateway [60]",
          [&o](const std::string& v) { o.resumeTimeoutSec = PositiveInt(v, "--resume-timeout", 3600); });
  t.Flag("--login-name", "print the login name this viewer uses and exit", [&o] { o.loginName = true; });
  t.Flag("--window", "show the remote desktop window (pictures are saved only with --save)",
         [&o] { o.window = true; });
  t.Flag("--draw-only", "draw each picture in memory only (for --stats and --probe); write no files",
         [&o] { o.drawOnly = true; });
  t.Flag("--no-tiles", "do not ask the host for tiles: get the block streams every host sends",
         [&o] { o.tiles = false; });
  t.Flag("--no-lossy", "do not offer the host to send changing photos as JPEG: tiles stay exact throughout",
         [&o] { o.lossy = false; });
  t.Flag("--no-moves", "do not offer the host to send scrolled rows as moves: scrolling comes as tiles",
         [&o] { o.moves = false; });
  t.Value("--control", "MODE", "none, manual, auto or full: when local input takes control [full]",
          [&o](const std::string& v) {
            static const std::pair<const char*, TPxPDesktopControlMode> kModes[] = {
                {"none", pxpNoControl}, {"manual", pxpManualControl}, {"auto", pxpAutoControl}, {"full", pxpFullControl}};
            // Mode names must match exactly, with case.
            for (const auto& [name, mode] : kModes) {
              if (v == name) {
                o.controlMode = mode;
                return;
              }
            }
            throw EUsage("--control wants none, manual, auto or full, got \"" + v + "\"");
          });
}

void PrintUsage(std::ostream& out, const OptionTable& t) {
  out << "Usage: pexaldo-view --rid N [--save DIR] [options]\n"
         "       pexaldo-view --login-name [--machine-id TEXT]\n"
         "Opens the desktop of the host with remote ID N through a Pexaldo gateway and writes every\n"
         "picture to DIR/<host name>.jpg. Prints \"saving to DIR\", then \"picture N\" per picture;\n"
         "before the first, \"updates as tiles\" (\", lossy while photos move\" unless --no-lossy,\n"
         "then \", scrolled rows as moves\" unless --no-moves)\n"
         "or \"updates as block streams\" (see --no-tiles).\n"
         "When the gateway is lost it says \"reconnecting\" and asks the host again until the next\n"
         "picture (\"reconnected after N ms\"), or ends with status 1 after --resume-timeout.\n\n"
         "Script lines (after the first picture; '#' comments):\n"
         "  move X Y | click X Y [left|right|middle] | down X Y [button] | up X Y [button]\n"
         "  wheel N | key VK | keydown VK | keyup VK | type TEXT | special NAME | sleep MS\n"
         "  wait-frame | clipboard-set TEXT | control-start | control-stop | frame-rate ORDINAL\n\n"
         "Options:\n";
  t.PrintHelp(out);
}

fs::path DefaultSaveDir() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  // The current directory is used when the program's own path cannot be read.
  return (ec ? fs::current_path() : exe.parent_path()) / "SAVE";
}

// Plain text as the clipboard's two text formats (13: UTF-16LE, 1: Windows-1252).
std::vector<platform::TPxClipboardFormat> TextFormats(const std::string& utf8) {
  const PxText text = utf8DecodeStrict(utf8);
  std::string wide;
  // Each UTF-16 unit is written low byte first. For example, u'é' (0x00E9) becomes the bytes E9
  // 00.
  for (char16_t u : text) {
    wide.push_back(static_cast<char>(u & 0xFF));
    wide.push_back(static_cast<char>(u >> 8));
  }
  // Two zero bytes end the UTF-16 text, and a single zero byte ends the narrow text below.
  wide.append(2, '\0');
  std::string narrow = secrets::ToAnsi(text);
  narrow.push_back('\0');
  return {{"", 13, wide}, {"", 1, narrow}};
}

// Writes the picture losslessly: "<name>.png.new", flushed, then renamed over "<name>.png".
void WritePng(const MemorySurface& bmp, const fs::path& target) {
  // This QImage constructor wraps the surface's pixels without copying, so bmp must stay unchanged
  // until writing ends. The stride is computed in qsizetype.
  const QImage picture(reinterpret_cast<const uchar*>(bmp.Pixels().data()), bmp.Width(), bmp.Height(),
                       static_cast<qsizetype>(bmp.Width()) * 4, QImage::Format_RGB32);
  fs::path temp = target;
  temp += ".new";
  QFile file(QString::fromStdString(temp.string()));
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
    throw EPxSaverError("cannot write " + temp.string() + ": " + file.errorString().toStdString());
  }
  QImageWriter writer(&file, "png");
  // Short-circuiting means flush runs only after a successful write and fsync only after a flush,
  // so the data is on disk before the rename. The error text is read before close.
  const bool ok = writer.write(picture) && file.flush() && fsync(file.handle()) == 0;
  const std::string why = writer.errorString().toStdString();
  file.close();
  std::error_code ec;
  if (!ok) {
    fs::remove(temp, ec);
    throw EPxSaverError("cannot write " + temp.string() + ": " + why);
  }
  // On the same file system a POSIX rename replaces the target in one step, so readers see either
  // the old picture or the new one.
  fs::rename(temp, target, ec);
  if (ec) {
    fs::remove(temp, ec);
    throw EPxSaverError("cannot replace " + target.string() + ": " + ec.message());
  }
}

// The saver deletes its last picture when destroyed; this program leaves the picture for
// whoever reads the folder, so its saver lives until the process ends.
TrdDesktopSaver& LastingSaver() {
  // The saver is allocated once and never deleted, so its destructor never runs.
  static TrdDesktopSaver* saver = new TrdDesktopSaver;
  return *saver;
}

// Runs one viewing session, from gateway login through the main loop to logout. Event handlers set
// flags and counters, and the main loop in Run acts on them.
class Viewer {
 public:
  explicit Viewer(ViewOptions& o) : O(o) {}
  int Run(const std::string& hid, std::vector<view::ScriptCommand> script);

 private:
  // One turn of the main loop: the gateway's events, and the window's in window mode.
  void LoopStep(std::chrono::milliseconds step);
  bool LogIn(GatewayLogin& login);
  // The link the session runs through: the window's, or our own headless one.
  TPxPDesktopControlUI& UI() { return FForm ? FForm->UI() : FUI; }
  void OpenWindow();
  void OnPicture();
  void WriteStats(Clock::time_point at);
  void RunScript();
  // Every command ran and the last wait is over.
  bool ScriptDone() const {
    // For example, with FPictures at 3 and FWaitPicture at 4, the script is not done even after
    // its last command.
    return FNext >= FScript.size() && Clock::now() >= FSleepUntil && FPictures >= FWaitPicture;
  }
  bool Step(const view::ScriptCommand& c);
  // Only the first reason is kept; the main loop prints it and exits with status 1.
  void Fail(const std::string& why) {
    if (FFailure.empty()) FFailure = why;
  }
  // The gateway was lost (a connection failed, or the client gave up): say so once and
  // keep asking the host until a picture comes again, within the resume timeout.
  void LostGateway(const std::string& why);
  void KeepSessionAlive(GatewayLogin& login);

  ViewOptions& O;
  TPxEventLoop FLoop;
  std::unique_ptr<ui::QtEventSync> FQtSync;
  TDesktopViewerForm* FForm = nullptr;  // frees itself when closed
  bool FWindowClosed = false;
  bool FLoginRefused = false;
  TPxHttpGateClient FCli;
  TPxPDesktopControl FCtl;
  TPxPDesktopControlUI FUI;
  // A reference to the process-wide saver, so the last picture stays on disk after exit.
  TrdDesktopSaver& FSaver = LastingSaver();
  MemorySurface FBitmap;  // the picture with --draw-only
  std::shared_ptr<platform::Clipboard> FClipboard;
  std::string FClipboardError;
  PxText FHost;
  // The saver's image name for the host, with the extension changed to ".png".
  fs::path FPngFile;

  // The number of pictures counted by OnPicture. Frame limits, script waits and the ScriptDone
  // test all read it.
  int FPictures = 0;
  // Ensures the line about the update form is printed once, at the first picture.
  bool FFormTold = false;
  // The last picture size; a change asks DrawScreen for a full redraw.
  int FLastW = 0, FLastH = 0;
  bool FOpened = false, FStopping = false;
  std::string FFailure;
  std::uint64_t FGetErrorsSeen = 0;  // the client's GetConnectionErrors when last looked
  bool FReconnecting = false, FHostGone = false;
  // FLostAt marks the first loss of the current outage; FLastReopen marks the last Reopen sent.
  Clock::time_point FLostAt{}, FLastReopen{};

  std::ofstream FStats;
  // The size of one desktop-data update waiting for its stats line. The line is written when a
  // picture follows, or when the next update arrives first.
  struct Pending {
    Clock::time_point at;
    std::size_t screen = 0, cursor = 0;
  };
  std::optional<Pending> FPending;

  std::vector<view::ScriptCommand> FScript;
  std::size_t FNext = 0;
  bool FScriptStarted = false;
  // The script waits until this time has passed and FPictures reaches FWaitPicture.
  Clock::time_point FSleepUntil{};
  int FWaitPicture = 0;
};

int Viewer::Run(const std::string& hid, std::vector<view::ScriptCommand> script) {
  FScript = std::move(script);
  const std::string display = DisplayName(O.common);
  if (!display.empty()) {
    try {
      FClipboard = platform::Clipboard::Create(platform::DesktopSession::Create(display));
    } catch (const std::exception& e) {
      FClipboardError = e.what();
    }
  } else {
    FClipboardError = "no X display";
  }
  // The script is checked before login: a clipboard-set line with no local clipboard ends the run
  // with status 2.
  for (const auto& c : FScript) {
    if (!FClipboard && c.op == view::ScriptOp::ClipboardSet) {
      std::cerr << "pexaldo-view: script line " << c.line << ": no local clipboard (" << FClipboardError << ")\n";
      return 2;
    }
  }

  // The window shows the pictures; it saves them only when asked to.
  const bool saving = !O.drawOnly && (!O.window || !O.saveDir.empty());
  // dir is worked out even when nothing is saved, because FPngFile below is built from it.
  const fs::path dir = O.saveDir.empty() ? DefaultSaveDir() : fs::path(O.saveDir);
  if (saving) {
    try {
      FSaver.setToFolder(dir);
      FSaver.setQuality(80);
    } catch (const std::exception& e) {
      std::cerr << "pexaldo-view: " << e.what() << "\n";
      return 1;
    }
  }
  if (!O.statsFile.empty()) {
    FStats.open(O.statsFile, std::ios::out | std::ios::trunc);
    if (!FStats) {
      std::cerr << "pexaldo-view: cannot write " << O.statsFile << "\n";
      return 1;
    }
  }

  InstallStopSignals();
  GatewayLogin login(FCli, FLoop, cfControl, hid, O.common);
  if (O.window) {
    FQtSync = std::make_unique<ui::QtEventSync>();
    FCli.setEventSync(FQtSync.get());
    // The previous fatal-error handler still runs first. The flag lets LogIn stop waiting at once
    // in window mode.
    FCli.OnFatalError = [this, fatal = FCli.OnFatalError](TAbsGateClient* c, const PxText& m) {
      if (fatal) fatal(c, m);
      FLoginRefused = true;
    };
  }
  FCli.OnUserLoggedOut = [this](TAbsGateClient*, const PxText& user) {
    // Marking the host as gone lets the later OnClose handler name this as the reason.
    if (equalsFolded(user, FHost)) FHostGone = true;
  };
  FCli.OnRowsRefused = [this](TAbsGateClient*, const PxText& why) {
    // This failure is reported only before the session opens.
    if (!FOpened) Fail("the host is not reachable at the gateway (" + toUtf8(why) + ")");
  };
  if (!LogIn(login)) {
    if (StopRequested()) return 0;
    std::cerr << "pexaldo-view: cannot log in to the gateway at " << login.Where() << ": " << login.Error() << "\n";
    return 1;
  }
  TRemFuncs funcs(FCli, std::chrono::seconds(O.common.timeoutSec));
  std::string hostHid;
  try {
    hostHid = FindHIDFor(funcs, O.rid, FCli.Connected() || FCli.Active());
  } catch (const std::exception& e) {
    std::cerr << "pexaldo-view: cannot look up RID " << O.rid << ": " << e.what() << "\n";
    login.LogOut();
    return 1;
  }
  // An empty HID means the gateway knows no host for this RID.
  if (hostHid.empty()) {
    std::cerr << "pexaldo-view: unknown RID " << O.rid << "\n";
    login.LogOut();
    return 1;
  }
  // FHost is the host's login name; the access check, close, stats filter and saver all use it.
  FHost = LoginNameFor(cfHost, hostHid);
  FPngFile = dir / TrdDesktopSaver::ImageName(FHost);
  FPngFile.replace_extension(".png");
  if (O.window) OpenWindow();
  // The link is taken after OpenWindow, so in window mode UI() returns the window's link and not
  // FUI.
  TPxPDesktopControlUI& link = UI();

  // Only the host we asked for may show us a desktop.
  FCtl.OnQueryAccess = [this](TPxPModule*, const PxText& user, bool& ok) { ok = equalsFolded(user, FHost); };
  if (FClipboard) FCtl.setClipboard(FClipboard);
  FCtl.setTileForm(O.tiles);
  FCtl.setLossyForm(O.lossy);
  FCtl.setMoveForm(O.moves);
  FCtl.OnLog = [](const std::string& line) { std::cerr << "pexaldo-view: " << line << std::endl; };
  FCtl.setClient(&FCli);
  link.setControlMode(O.controlMode);
  link.setUserName(FHost);
  link.setModule(&FCtl);
  // In the window the session's end shows there and the program goes on until it is closed.
  auto chain = [](TPxDesktopUIEvent& event, std::function<void()> also) {
    event = [first = std::move(event), also = std::move(also)](TPxPDesktopControlUI* ui) {
      if (first) first(ui);
      also();
    };
  };
  chain(link.OnOpen, [this] { FOpened = true; });
  chain(link.OnData, [this] { OnPicture(); });
  chain(link.OnClose, [this] {
    if (FStopping) return;
    // The reasons are checked in order: the host leaving the gateway, then a close after opening,
    // then a refusal before any open.
    const char* why = FHostGone  ? "the host has left the gateway (it logged out or was lost)"
                      : FOpened ? "the host closed the desktop"
                                : "the host refused access";
    if (FForm) std::cerr << "pexaldo-view: " << why << std::endl;
    else Fail(why);
  });
  chain(link.OnLogOut, [this] {
    if (!FStopping && !FForm) Fail("logged out of the gateway");
  });
  // Every link error goes to LostGateway with the login's error text, which may be empty.
  chain(link.OnError, [this, &login] {
    if (!FStopping) LostGateway(login.Error());
  });
  FCtl.On_DesktopData = [this](TPxPDesktopControl*, const PxText& user, const std::string& screen,
                               const std::string& cursor) {
    if (!FStats.is_open() || !equalsFolded(user, FHost)) return;
    // A second update arriving while one is pending means the first drew no picture, so its line
    // is written with its own arrival time.
    if (FPending) WriteStats(FPending->at);  // that update changed nothing to draw
    FPending = Pending{Clock::now(), screen.size(), cursor.size()};
  };

  if (saving) std::cout << "saving to " << dir.string() << std::endl;
  if (FForm) {
    FForm->show();
    std::cout << "window " << FForm->winId() << std::endl;
  }
  link.Open();
  // The access deadline counts from the Open request.
  const auto accessUntil = Clock::now() + std::chrono::seconds(O.accessTimeoutSec);
  int status = 0;
  for (;;) {
    if (StopRequested() || FWindowClosed) break;
    LoopStep(std::chrono::milliseconds(10));
    if (!FFailure.empty()) {
      std::cerr << "pexaldo-view: " << FFailure << "\n";
      status = 1;
      break;
    }
    // This deadline only applies until the first open or picture.
    if (FPictures == 0 && !FOpened && Clock::now() >= accessUntil) {
      std::cerr << "pexaldo-view: the host did not let us in within " << O.accessTimeoutSec << " s\n";
      status = 1;
      break;
    }
    KeepSessionAlive(login);
    if (O.frames > 0 && FPictures >= O.frames) break;
    // Each turn resumes the script after a sleep or a wait-frame.
    if (FScriptStarted) RunScript();
    if (O.exitAfterScript && FPictures > 0 && ScriptDone()) break;
  }
  FStopping = true;
  // What the script sent last may still be queued: let it reach the gateway before logging out.
  if (status == 0) {
    const auto until = Clock::now() + std::chrono::seconds(5);
    while (!FCli.Flushed() && Clock::now() < until) LoopStep(std::chrono::milliseconds(5));
  }
  // An update still pending at exit gets its line with the time it arrived.
  if (FPending) WriteStats(FPending->at);
  FCtl.Close(FHost);
  if (FForm) {
    // The window detaches its link and goes; its events must not reach us any more.
    TDesktopViewerForm* form = FForm;
    FForm = nullptr;
    // The handlers are cleared before the form is deleted, so events raised while it goes down no
    // longer reach this Viewer.
    form->UI().OnOpen = form->UI().OnData = form->UI().OnClose = form->UI().OnError = form->UI().OnLogOut = nullptr;
    form->UI().setModule(nullptr);
    delete form;
  } else if (!O.window) {
    FUI.setModule(nullptr);
  }
  FCtl.setClient(nullptr);
  login.LogOut();
  return status;
}

// For example, a first call with "" prints "reconnecting: lost the gateway" and starts the clock.
// Later calls with "" print nothing. A later call with a reason prints again but keeps FLostAt.
void Viewer::LostGateway(const std::string& why) {
  // Each error the client gives up with is said; the time counts from the first.
  if (FReconnecting && why.empty()) return;
  if (!FReconnecting) FLostAt = FLastReopen = Clock::now();
  FReconnecting = true;
  std::cerr << "pexaldo-view: reconnecting: lost the gateway" << (why.empty() ? "" : " (" + why + ")") << std::endl;
}

void Viewer::KeepSessionAlive(GatewayLogin& login) {
  // A change in the client's connection error count starts or continues the reconnecting state.
  if (const std::uint64_t errors = FCli.GetConnectionErrors(); errors != FGetErrorsSeen) {
    FGetErrorsSeen = errors;
    LostGateway("");
  }
  if (!FReconnecting || FStopping) return;
  login.KeepAlive();
  const auto now = Clock::now();
  // For example, with a 60 s resume timeout the run fails 60 s after the first loss, however many
  // Reopen calls were sent.
  if (now - FLostAt > std::chrono::seconds(O.resumeTimeoutSec)) {
    Fail("the session could not be restored within " + std::to_string(O.resumeTimeoutSec) + " s" +
         (login.Error().empty() ? "" : " (" + login.Error() + ")"));
    return;
  }
  // Until the host is back at the gateway our request may be refused: ask again.
  if (FCli.Active() && now - FLastReopen >= std::chrono::seconds(1)) {
    FLastReopen = now;
    FCtl.Reopen();
  }
}

void Viewer::LoopStep(std::chrono::milliseconds step) {
  if (!O.window) return RunLoopStep(FLoop, step);
  // Sleeps until the window or a gateway event needs the main thread, at most step.
  QEventLoop loop;
  QTimer::singleShot(step, &loop, &QEventLoop::quit);
  loop.exec();
}

bool Viewer::LogIn(GatewayLogin& login) {
  if (!O.window) return login.LogIn();
  // In window mode the login is driven by Qt events. It ends on activation, a fatal error, a stop,
  // or after timeoutSec.
  FCli.setActive(true);
  const auto until = Clock::now() + std::chrono::seconds(O.common.timeoutSec);
  while (!FCli.Active()) {
    if (FLoginRefused || StopRequested()) return false;
    if (Clock::now() >= until) return false;
    LoopStep(std::chrono::milliseconds(20));
  }
  return true;
}

void Viewer::OpenWindow() {
  FForm = new TDesktopViewerForm;
  FForm->setRID(QString::fromStdString(O.rid));
  // Closing the window deletes the form. The pointer is then cleared and the main loop ends on its
  // next turn.
  QObject::connect(FForm, &QObject::destroyed, [this] {
    FForm = nullptr;
    FWindowClosed = true;
  });
}

void Viewer::OnPicture() {
  if (FStopping) return;
  if (!FFormTold) {
    FFormTold = true;
    // The host's forms are checked at the first picture, after it has answered the offers.
    if (!FCtl.HostSendsTiles(FHost))
      std::cout << "updates as block streams" << std::endl;
    else
      std::cout << "updates as tiles" << (FCtl.HostSendsLossy(FHost) ? ", lossy while photos move" : "")
                << (FCtl.HostSendsMoves(FHost) ? ", scrolled rows as moves" : "") << std::endl;
  }
  // For example, a picture 2350 ms after the first loss ends the reconnecting state and prints
  // "reconnected after 2350 ms".
  if (FReconnecting) {
    FReconnecting = false;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - FLostAt).count();
    std::cerr << "pexaldo-view: reconnected after " << ms << " ms" << std::endl;
  }
  TPxPDesktopControlUI& link = UI();
  const int w = link.ScreenWidth(), h = link.ScreenHeight();
  // Headless draw-only mode draws into FBitmap for the probe. A size change asks for a full
  // redraw.
  if (O.drawOnly && !O.window) {
    if (w <= 0 || h <= 0) return;
    const bool resized = w != FLastW || h != FLastH;
    FLastW = w;
    FLastH = h;
    FBitmap.Resize(w, h);
    link.DrawScreen(FBitmap, w, h, nullptr, resized);
  }
  // Draw-only mode, and a window without --save, only count and announce pictures; nothing is
  // written.
  if (O.drawOnly || (O.window && O.saveDir.empty())) {
    if (w <= 0 || h <= 0) return;
    if (FPending) WriteStats(Clock::now());
    ++FPictures;
    std::cout << "picture " << FPictures << std::endl;
    if (!FScriptStarted && !FScript.empty()) {
      FScriptStarted = true;
      // The script starts from the next event turn, not inside this data callback.
      QTimer::singleShot(0, [this] { RunScript(); });
    }
    return;
  }
  if (w <= 0 || h <= 0) return;
  // A new size makes the saver draw the whole picture rather than only the changes.
  const bool full = w != FLastW || h != FLastH;
  FLastW = w;
  FLastH = h;
  try {
    FSaver.SaveScreen(FHost, w, h, [&](DrawingSurface& s, int sw, int sh) { link.DrawScreen(s, sw, sh, nullptr, full); });
    if (O.png) WritePng(FSaver.Bitmap(), FPngFile);
  } catch (const std::exception& e) {
    // A picture that cannot be written ends the run with status 1.
    Fail(e.what());
    return;
  }
  if (FPending) WriteStats(Clock::now());
  ++FPictures;
  std::cout << "picture " << FPictures << std::endl;
  if (!FScriptStarted && !FScript.empty()) {
    FScriptStarted = true;
    if (O.window) QTimer::singleShot(0, [this] { RunScript(); });
    else FLoop.post([this] { RunScript(); });
  }
}

void Viewer::WriteStats(Clock::time_point at) {
  const Pending p = *FPending;
  FPending.reset();
  // The steady clock's epoch is arbitrary, so the values can only be compared within one run.
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(at.time_since_epoch()).count();
  FStats << us << ' ' << p.screen << ' ' << p.cursor;
  if (O.probe) {
    const MemorySurface& bmp = O.drawOnly ? FBitmap : FSaver.Bitmap();
    const auto [x, y] = *O.probe;
    // A probe outside the current picture writes " -" instead of a colour.
    if (x < bmp.Width() && y < bmp.Height()) {
      char hex[16];
      // Only the low 24 bits are printed, as six hex digits. For example, 0xFF336699 prints "
      // 0x336699".
      std::snprintf(hex, sizeof hex, " 0x%06X", bmp.Pixel(x, y) & 0xFFFFFFu);
      FStats << hex;
    } else {
      FStats << " -";
    }
  }
  FStats << '\n' << std::flush;
}

void Viewer::RunScript() {
  // Commands run back to back until one has to wait, the script fails, or a stop is requested.
  while (FNext < FScript.size() && FFailure.empty() && !StopRequested()) {
    if (Clock::now() < FSleepUntil) return;
    if (FPictures < FWaitPicture) return;
    if (!Step(FScript[FNext])) return;
  }
}

// Runs one command; false when it has to wait (the command is then done, the wait pending).
bool Viewer::Step(const view::ScriptCommand& c) {
  using view::ScriptOp;
  TPxPDesktopControlUI& link = UI();
  // FNext moves on before the command runs, so a sleep or wait-frame is not run again when
  // RunScript resumes.
  ++FNext;
  const auto button = c.button == view::ScriptButton::Right    ? platform::TPxMouseButton::Right
                      : c.button == view::ScriptButton::Middle ? platform::TPxMouseButton::Middle
                                                               : platform::TPxMouseButton::Left;
  // The button's held flag for the down event; the up event is sent with no buttons held.
  const TPxShiftState held = c.button == view::ScriptButton::Right    ? ssRight
                             : c.button == view::ScriptButton::Middle ? ssMiddle
                                                                      : ssLeft;
  switch (c.op) {
    case ScriptOp::Move:
      link.SendMouseMove(c.x, c.y, 0);
      break;
    case ScriptOp::Click:
      link.SendMouseMove(c.x, c.y, 0);
      link.SendMouseDown(c.x, c.y, held, button);
      link.SendMouseUp(c.x, c.y, 0, button);
      break;
    case ScriptOp::Down:
      link.SendMouseMove(c.x, c.y, 0);
      link.SendMouseDown(c.x, c.y, held, button);
      break;
    case ScriptOp::Up:
      link.SendMouseUp(c.x, c.y, 0, button);
      break;
    case ScriptOp::Wheel:
      link.SendMouseWheel(c.value, 0);
      break;
    case ScriptOp::Key:
      link.SendKeyDown(c.value, 0);
      link.SendKeyUp(c.value, 0);
      break;
    case ScriptOp::KeyDown:
      link.SendKeyDown(c.value, 0);
      break;
    case ScriptOp::KeyUp:
      link.SendKeyUp(c.value, 0);
      break;
    case ScriptOp::Type: {
      // The text is sent as a "key" function message straight to the host, bypassing the link's
      // key events.
      auto m = std::make_unique<TPxFunctionInfo>(u"key");
      m->setAsWideString(u"p", utf8DecodeStrict(c.text));
      FCli.SendToUser(nullptr, FHost, std::move(m));
      break;
    }
    case ScriptOp::Special:
      link.Send_SpecialKey(c.text);
      break;
    case ScriptOp::Sleep:
      // For example, "sleep 250" holds the script until 250 ms from now.
      FSleepUntil = Clock::now() + std::chrono::milliseconds(c.value);
      return false;
    case ScriptOp::WaitFrame:
      // For example, with 5 pictures counted, the script waits for the 6th.
      FWaitPicture = FPictures + 1;
      return false;
    case ScriptOp::ClipboardSet:
      try {
        FClipboard->Write(TextFormats(c.text));
      } catch (const std::exception& e) {
        Fail("script line " + std::to_string(c.line) + ": cannot set the clipboard: " + e.what());
        // Returning false stops the script, and the main loop exits on FFailure.
        return false;
      }
      break;
    case ScriptOp::ControlStart:
      link.ControlStart();
      break;
    case ScriptOp::ControlStop:
      link.ControlStop();
      break;
    case ScriptOp::FrameRate:
      link.ChgDesktop_Begin();
      // The script's number is cast directly to the frame-rate value and sent between Begin and
      // End.
      link.ChgDesktop_FrameRate(static_cast<TrdFrameRate>(c.value));
      link.ChgDesktop_End();
      break;
  }
  return true;
}

// Usage and script errors exit with status 2, other start-up errors with 1. A failed session also
// returns 1.
int Run(int argc, char** argv) {
  ViewOptions o;
  OptionTable table;
  AddViewOptions(table, o);
  std::string hid;
  std::vector<view::ScriptCommand> script;
  try {
    table.Parse(argc, argv);
    if (o.common.help) {
      PrintUsage(std::cout, table);
      return 0;
    }
    hid = ResolveHid(o.common);
    if (o.loginName) {
      std::cout << toUtf8(LoginNameFor(cfControl, hid)) << std::endl;
      return 0;
    }
    if (o.rid.empty()) throw EUsage("--rid is required");
    if (o.probe && o.statsFile.empty()) throw EUsage("--probe needs --stats");
    if (o.exitAfterScript && o.scriptFile.empty()) throw EUsage("--exit-after-script needs --script");
    if (o.probe && o.window && o.saveDir.empty()) throw EUsage("--probe with --window needs --save");
    if (o.drawOnly && (o.window || !o.saveDir.empty() || o.png)) throw EUsage("--draw-only goes without --window, --save and --png");
    if (!o.scriptFile.empty()) {
      try {
        script = view::LoadScript(o.scriptFile);
      } catch (const view::EScriptError&) {
        // Script errors are rethrown as they are so they print without the --help hint.
        throw;
      } catch (const std::exception& e) {
        throw EUsage(e.what());
      }
    }
  } catch (const EUsage& e) {
    std::cerr << "pexaldo-view: " << e.what() << "\nTry pexaldo-view --help.\n";
    return 2;
  } catch (const view::EScriptError& e) {
    std::cerr << "pexaldo-view: " << e.what() << "\n";
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "pexaldo-view: " << e.what() << "\n";
    return 1;
  }
  std::unique_ptr<QApplication> app;
  if (o.window) {
    const std::string display = DisplayName(o.common);
    if (display.empty()) {
      std::cerr << "pexaldo-view: --window needs an X display (--display or DISPLAY)\n";
      return 2;
    }
    // Setting DISPLAY makes Qt open the same X display that the options name.
    setenv("DISPLAY", display.c_str(), 1);
    // QApplication keeps the argc and argv references for its whole life, so they are static.
    static int qtArgc = 1;
    static char* qtArgv[] = {argv[0], nullptr};
    app = std::make_unique<QApplication>(qtArgc, qtArgv);
    ui::SetUpLook(*app);
  }
  Viewer viewer(o);
  return viewer.Run(hid, std::move(script));
}

}  // namespace
}  // namespace px::apps

int main(int argc, char** argv) { return px::apps::Run(argc, argv); }
