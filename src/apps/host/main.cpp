// pexaldo-host: logs in to a gateway as "HOST#<HID>" and serves this X display's desktop and
// its files to the viewers it lets in (by name with --allow / --allow-view, or by asking on
// the terminal).
#include <unistd.h>

#include <array>
#include <filesystem>
#include <iostream>
#include <set>

#include "apps/common/app_common.h"
#include "apps/host/terminal_questions.h"
#include "chat/chat.h"
#include "clientlib/rem_funcs.h"
#include "desktop/host/desktop_host.h"
#include "filetransfer/file_transfer.h"
#include "filetransfer/native_names.h"
#include "values/shown_text.h"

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

// The question for a viewer: its login name, and beside it the RID the gateway knows for it and
// the display name it logged in with, all escaped so none of them can pose as another.
std::string QuestionFor(TPxGateCli& cli, TPxEventLoop& loop, TRemFuncs& funcs, const PxText& user, const char* what) {
  std::int32_t rid = 0;
  // The lookup shares the put connection with the pictures: it goes between two of them.
  cli.LockSender(nullptr);
  if (loop.runUntil([&] { return !cli.Sending(); }, std::chrono::seconds(5))) {
    try {
      rid = FindRIDFor(funcs, user);
    } catch (const std::exception&) {
      rid = 0;  // asked without it
    }
  }
  cli.UnLockSender(nullptr);
  PxText display;
  if (const auto info = cli.GetRemoteUserInfo(user); info && info->isType(u"DisplayName") == px_Text)
    display = info->asText(u"DisplayName");
  return "allow " + ShownUtf8(user) + what + " (RID " + (rid > 0 ? std::to_string(rid) : std::string("unknown")) +
         ", display name \"" + ShownUtf8(display) + "\")?";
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

  TRemFuncs funcs(cli, std::chrono::seconds(common.timeoutSec));
  TerminalQuestions questions(STDIN_FILENO, std::cerr, kAskTimeout);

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
  cli.OnLog = [](const std::string& line) { std::cerr << line << "\n"; };
  desk.OnLog = [](const std::string& line) { std::cerr << line << "\n"; };
  if (byName) {
    desk.OnQueryAccess = [&](TPxPModule*, const PxText& user, bool& ok) {
      ok = cli.IsUser(user) || cli.IsSuperUser(user);
    };
  } else {
    // Viewers already watching keep getting pictures while the question waits.
    desk.OnQueryAccessLater = [&](TPxPModule*, const PxText& user, TPxAccessAnswer answer) {
      questions.Ask(QuestionFor(cli, loop, funcs, user, ""), std::move(answer));
    };
  }
  desk.OnUserJoined = [](TPxPModule*, const PxText& user) {
    std::cout << "viewer joined: " << ShownUtf8(user) << std::endl;
  };
  desk.OnUserLeft = [](TPxPModule*, const PxText& user) {
    std::cout << "viewer left: " << ShownUtf8(user) << std::endl;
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
  if (byName) {
    files.OnQueryAccess = [&](TPxPModule*, const PxText& user, bool& ok) {
      ok = cli.IsUser(user) || cli.IsSuperUser(user);
    };
  } else {
    files.OnQueryAccessLater = [&](TPxPModule*, const PxText& user, TPxAccessAnswer answer) {
      questions.Ask(QuestionFor(cli, loop, funcs, user, " (files)"), std::move(answer));
    };
  }
  files.OnUserJoined = [](TPxPModule*, const PxText& user) {
    std::cout << "files joined: " << ShownUtf8(user) << std::endl;
  };
  files.OnUserLeft = [](TPxPModule*, const PxText& user) {
    std::cout << "files left: " << ShownUtf8(user) << std::endl;
  };
  // Files copied on the desktop (Ctrl+Alt+C from the viewer) go to that viewer.
  desk.OnSendFile = [&files](const PxText& user, const PxText& file) {
    try {
      files.Send(user, file, u"");
    } catch (const std::exception& e) {
      std::cerr << "FILES: " << ShownUtf8(file) << ": " << e.what() << "\n";
    }
  };
  files.setClient(&cli);

  // The chat room of this host: whoever may use the host may join (the chat module's own rules).
  TPxPChat chat;
  chat.setBeTheHost(true);
  chat.OnLog = [](const std::string& line) { std::cerr << line << "\n"; };
  chat.OnUserJoined = [](TPxPModule*, const PxText& user) {
    std::cout << "PChatUserJoined: " << ShownUtf8(user) << std::endl;
  };
  chat.OnUserLeft = [](TPxPModule*, const PxText& user) {
    std::cout << "PChatUserLeft " << ShownUtf8(user) << std::endl;
  };
  chat.On_ChatClose = [](TPxPChat*, const PxText& room) {
    std::cout << "PChat_ChatClose: " << ShownUtf8(room) << std::endl;
  };
  chat.setClient(&cli);

  if (!login.LogIn()) {
    if (StopRequested()) return 0;
    std::cerr << "pexaldo-host: cannot log in to the gateway at " << login.Where() << ": " << login.Error() << "\n";
    return 1;
  }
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
    questions.Poll();
    login.KeepAlive();
  }
  questions.RefuseAll();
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
