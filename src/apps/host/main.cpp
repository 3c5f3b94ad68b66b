// pexaldo-host: logs in to a gateway as "HOST#<HID>" and serves this X display's desktop and
// its files to the viewers it lets in (by name with --allow / --allow-view, or by asking on
// the terminal).
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <iostream>
#include <set>

#include "apps/common/app_common.h"
#include "chat/chat.h"
#include "clientlib/rem_funcs.h"
#include "desktop/host/desktop_host.h"
#include "filetransfer/file_transfer.h"
#include "filetransfer/native_names.h"

namespace px::apps {
namespace {

constexpr auto kAskTimeout = std::chrono::seconds(60);

std::filesystem::path ProgramDir() {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::current_path(ec) : exe.parent_path();
}

void PrintUsage(std::ostream& out, const OptionTable& t) {
  out << "Usage: pexaldo-host [options]\n"
         "Serves the desktop of an X display through a Pexaldo gateway. Prints \"RID: <number>\"\n"
         "once logged in, then \"viewer joined: NAME\" / \"viewer left: NAME\". It also hosts a chat room\n"
         "(\"PChatUserJoined: NAME\", \"PChatUserLeft NAME\", \"PChat_ChatClose: NAME\").\n"
         "Without --allow/--allow-view every viewer is asked for on the terminal, for the desktop\n"
         "and for files alike. Files received go to --inbox unless --upload-anywhere lets the\n"
         "viewer choose; deleting, moving, renaming, making folders and opening files are off\n"
         "unless switched on below (viewers named with --allow-view may only browse and download).\n\nOptions:\n";
  t.PrintHelp(out);
}

// Asks on the terminal; no answer within kAskTimeout, end of input or a stop signal mean no.
// The gateway client waits meanwhile (the question blocks the main thread).
bool AskOnTerminal(const std::string& user, const char* what) {
  std::cerr << "allow " << user << what << "? [y/N] " << std::flush;
  std::string answer;
  const auto until = std::chrono::steady_clock::now() + kAskTimeout;
  for (;;) {
    if (StopRequested() || std::chrono::steady_clock::now() >= until) break;
    pollfd p{STDIN_FILENO, POLLIN, 0};
    const int r = poll(&p, 1, 100);
    if (r < 0 && errno != EINTR) break;
    if (r <= 0) continue;
    char c;
    const ssize_t n = read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') break;
    if (answer.size() < 16) answer.push_back(c);
  }
  while (!answer.empty() && (answer.back() == '\r' || answer.back() == ' ')) answer.pop_back();
  const bool yes = answer == "y" || answer == "Y" || answer == "yes" || answer == "YES" || answer == "Yes";
  std::cerr << (yes ? "allowed" : "refused") << "\n";
  return yes;
}

int Run(int argc, char** argv) {
  CommonOptions common;
  std::vector<PxText> allow, allowView;
  bool mirror = false;
  OptionTable table;
  AddCommonOptions(table, common);
  table.Value("--allow", "NAME", "this viewer login name may view and control (repeatable)",
              [&](const std::string& v) { allow.push_back(fromUtf8(v)); });
  table.Value("--allow-view", "NAME", "this viewer login name may view only (repeatable)",
              [&](const std::string& v) { allowView.push_back(fromUtf8(v)); });
  table.Flag("--mirror", "capture in mirror mode (changed areas from the X server)", [&] { mirror = true; });
  std::string inbox;
  table.Value("--inbox", "DIR", "folder for received files [Inbox beside the program]", [&](const std::string& v) {
    if (v.empty()) throw EUsage("--inbox needs a folder");
    inbox = v;
  });
  // The file rights a viewer may get; each switch sets the normal and the super setting.
  std::array<bool, frCount> rights{};
  for (int r = 0; r < frCount; ++r) rights[r] = kFileRights[r].defaultValue;
  const struct {
    const char* name;
    TPxFileRight right;
    bool value;
    const char* help;
  } switches[] = {
      {"--no-browse", frBrowse, false, "viewers may not list folders"},
      {"--no-download", frDownload, false, "viewers may not fetch files"},
      {"--no-upload", frUpload, false, "viewers may not send files"},
      {"--upload-anywhere", frUploadAnywhere, true, "viewers may choose the folder their files go to"},
      {"--allow-delete", frFileDelete, true, "viewers may delete files and folders (folders go to the trash)"},
      {"--allow-move", frFileMove, true, "viewers may move files and folders"},
      {"--allow-rename", frFileRename, true, "viewers may rename files and folders"},
      {"--allow-mkdir", frFolderCreate, true, "viewers may make folders"},
      {"--allow-run", frShellExecute, true, "viewers may open files with the desktop's handler"},
  };
  for (const auto& sw : switches) {
    table.Flag(sw.name, sw.help, [&rights, &sw] {
      rights[sw.right] = sw.value;
      // One switch covers the file and the folder form of a command.
      if (sw.right == frFileDelete) rights[frFolderDelete] = sw.value;
      if (sw.right == frFileMove) rights[frFolderMove] = sw.value;
      if (sw.right == frFileRename) rights[frFolderRename] = sw.value;
    });
  }

  std::string hid, display;
  try {
    table.Parse(argc, argv);
    if (common.help) {
      PrintUsage(std::cout, table);
      return 0;
    }
    hid = ResolveHid(common);
  } catch (const EUsage& e) {
    std::cerr << "pexaldo-host: " << e.what() << "\nTry pexaldo-host --help.\n";
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "pexaldo-host: " << e.what() << "\n";
    return 1;
  }
  display = DisplayName(common);
  if (display.empty()) {
    std::cerr << "pexaldo-host: no X display: set DISPLAY or use --display\n";
    return 1;
  }

  InstallStopSignals();
  TPxEventLoop loop;
  TPxHttpGateClient cli;
  // Who may do what comes from this command line only: nothing is loaded from or stored at
  // the gateway.
  common.settings.StoreParams = false;
  GatewayLogin login(cli, loop, cfHost, hid, common);
  cli.OnResume = [](TAbsGateClient*) { std::cerr << "gateway session restored" << std::endl; };
  const bool byName = !allow.empty() || !allowView.empty();
  if (byName) {
    // Super users may view and control, plain users only view; everyone else is no user.
    std::vector<PxText> users = allow;
    users.insert(users.end(), allowView.begin(), allowView.end());
    cli.setGRestrictAccess(true);
    cli.setGUsers(users);
    cli.setGSuperUsers(allow);
  }

  TPxPDesktopHost desk;
  desk.setDisplayName(display);
  desk.setAccessControl(true);
  desk.setGAllowView(true);
  desk.setGAllowView_Super(true);
  desk.setGAllowControl(!byName);
  desk.setGAllowControl_Super(true);
  // Full colour: an exact picture is what a single viewer on a fast link expects; viewers may
  // lower it ("chgdesk").
  desk.setGColorLimit(rdColor32bit);
  desk.setGUseMirrorDriver(mirror);
  desk.OnLog = [](const std::string& line) { std::cerr << line << "\n"; };
  desk.OnQueryAccess = [&](TPxPModule*, const PxText& user, bool& ok) {
    ok = byName ? (cli.IsUser(user) || cli.IsSuperUser(user)) : AskOnTerminal(toUtf8(user), "");
  };
  desk.OnUserJoined = [](TPxPModule*, const PxText& user) {
    std::cout << "viewer joined: " << toUtf8(user) << std::endl;
  };
  desk.OnUserLeft = [](TPxPModule*, const PxText& user) {
    std::cout << "viewer left: " << toUtf8(user) << std::endl;
  };
  desk.setClient(&cli);

  std::error_code ec;
  const std::filesystem::path inboxDir = inbox.empty() ? ProgramDir() / "Inbox" : std::filesystem::absolute(inbox, ec);
  std::filesystem::create_directories(inboxDir, ec);
  if (ec || !std::filesystem::is_directory(inboxDir)) {
    std::cerr << "pexaldo-host: cannot use the inbox " << inboxDir.string() << "\n";
    return 1;
  }
  TPxPFileTransfer files;
  files.setBeTheHost(true);
  files.setFileInboxPath(TextOf(inboxDir));
  files.setAccessControl(true);
  for (int r = 0; r < frCount; ++r) {
    // Named view-only viewers browse and download; everything else is for the full ones.
    const bool readOnly = r == frBrowse || r == frDownload;
    files.setRight(static_cast<TPxFileRight>(r), false, rights[r] && (readOnly || !byName));
    files.setRight(static_cast<TPxFileRight>(r), true, rights[r]);
  }
  files.OnLog = [](const std::string& line) { std::cerr << line << "\n"; };
  files.OnQueryAccess = [&](TPxPModule*, const PxText& user, bool& ok) {
    ok = byName ? (cli.IsUser(user) || cli.IsSuperUser(user)) : AskOnTerminal(toUtf8(user), " (files)");
  };
  files.OnUserJoined = [](TPxPModule*, const PxText& user) {
    std::cout << "files joined: " << toUtf8(user) << std::endl;
  };
  files.OnUserLeft = [](TPxPModule*, const PxText& user) { std::cout << "files left: " << toUtf8(user) << std::endl; };
  // Files copied on the desktop (Ctrl+Alt+C from the viewer) go to that viewer.
  desk.OnSendFile = [&files](const PxText& user, const PxText& file) {
    try {
      files.Send(user, file, u"");
    } catch (const std::exception& e) {
      std::cerr << "FILES: " << toUtf8(file) << ": " << e.what() << "\n";
    }
  };
  files.setClient(&cli);

  // The chat room of this host: whoever may use the host may join (the chat module's own rules).
  TPxPChat chat;
  chat.setBeTheHost(true);
  chat.OnLog = [](const std::string& line) { std::cerr << line << "\n"; };
  chat.OnUserJoined = [](TPxPModule*, const PxText& user) {
    std::cout << "PChatUserJoined: " << toUtf8(user) << std::endl;
  };
  chat.OnUserLeft = [](TPxPModule*, const PxText& user) { std::cout << "PChatUserLeft " << toUtf8(user) << std::endl; };
  chat.On_ChatClose = [](TPxPChat*, const PxText& room) {
    std::cout << "PChat_ChatClose: " << toUtf8(room) << std::endl;
  };
  chat.setClient(&cli);

  if (!login.LogIn()) {
    if (StopRequested()) return 0;
    std::cerr << "pexaldo-host: cannot log in to the gateway at " << login.Where() << ": " << login.Error() << "\n";
    return 1;
  }
  TRemFuncs funcs(cli, std::chrono::seconds(common.timeoutSec));
  std::int32_t rid = 0;
  try {
    rid = FindRIDFor(funcs, cli.LoginUserName());
  } catch (const std::exception& e) {
    std::cerr << "pexaldo-host: cannot learn the RID: " << e.what() << "\n";
    login.LogOut();
    return 1;
  }
  if (rid <= 0) {
    std::cerr << "pexaldo-host: the gateway has no RID for " << toUtf8(cli.LoginUserName()) << "\n";
    login.LogOut();
    return 1;
  }
  std::cout << "RID: " << rid << std::endl;

  while (!StopRequested()) {
    RunLoopStep(loop, std::chrono::milliseconds(100));
    login.KeepAlive();
  }
  desk.OnSendFile = nullptr;
  desk.setClient(nullptr);
  login.LogOut();
  files.setClient(nullptr);
  chat.setClient(nullptr);
  return 0;
}

}  // namespace
}  // namespace px::apps

int main(int argc, char** argv) { return px::apps::Run(argc, argv); }
