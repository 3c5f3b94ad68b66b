// pexaldo-chat: logs in to a gateway as "CTRL#<HID>" and joins the chat room of
// the host with the given RID. In a terminal, every line typed is sent whole
// (typing hidden) and every line received is printed with its writer; with
// --window the chat window opens instead.
//
// Terminal output, one event a line: "room open: ROOM", "room closed: ROOM",
// "joined: USER", "left: USER", "USER: LINE", and with --verbose "typing: USER"
// and every keystroke as "key USER: TEXT" (backspace "\b", enter "\r").
#include <poll.h>
#include <unistd.h>

#include <QApplication>
#include <QTimer>
#include <charconv>
#include <iostream>
#include <map>

#include "apps/common/app_common.h"
#include "chat/chat.h"
#include "chat/chat_text.h"
#include "chat/chat_ui.h"
#include "chat/ui/chat_form.h"
#include "chat/ui/user_chat_field.h"
#include "clientlib/rem_funcs.h"
#include "uikit/look.h"

namespace px::apps {
namespace {

struct ChatOptions {
  CommonOptions common;
  std::string rid;
  bool window = false;
  bool verbose = false;
  std::string saveHistory;
};

void PrintUsage(std::ostream& out, const OptionTable& t) {
  out << "Usage: pexaldo-chat --rid N [options]\n"
         "Joins the chat room of the host with remote ID N through a Pexaldo "
         "gateway. Lines typed\n"
         "on standard input are sent whole; lines received are printed as "
         "\"USER: LINE\".\n\nOptions:\n";
  t.PrintHelp(out);
}

// The terminal side of a room: prints what arrives, one event a line.
class TerminalRoom {
 public:
  TerminalRoom(TPxPChatUI& ui, bool verbose) : verbose_(verbose) {
    ui.OnOpen = [](TPxPChatUI* u) { std::cout << "room open: " << toUtf8(u->UserName()) << std::endl; };
    ui.OnClose = [](TPxPChatUI* u) { std::cout << "room closed: " << toUtf8(u->UserName()) << std::endl; };
    ui.OnUserJoined = [](TPxPChatUI* u) { std::cout << "joined: " << toUtf8(u->Recv_User()) << std::endl; };
    ui.OnUserLeft = [this](TPxPChatUI* u) {
      Finish(u->Recv_User());
      std::cout << "left: " << toUtf8(u->Recv_User()) << std::endl;
    };
    ui.OnMessage = [this](TPxPChatUI* u) { Received(u->Recv_User(), u->Recv_Message()); };
  }

  // A line typed here: sent whole, never read as one keystroke.
  static PxText WholeLine(PxText line) {
    if (line.size() == 1) line.push_back(u' ');
    return line;
  }

 private:
  void Finish(const PxText& user) {
    PxText& line = lines_[user];
    if (!line.empty()) std::cout << toUtf8(user) << ": " << toUtf8(line) << std::endl;
    line.clear();
  }

  void Received(const PxText& user, const PxText& text) {
    using chat::TextKind;
    PxText& line = lines_[user];
    switch (chat::Classify(text)) {
      case TextKind::Key:
        line += text;
        if (verbose_) std::cout << "key " << toUtf8(user) << ": " << toUtf8(text) << std::endl;
        break;
      case TextKind::Backspace:
        if (!line.empty()) line.pop_back();
        if (verbose_) std::cout << "key " << toUtf8(user) << ": \\b" << std::endl;
        break;
      case TextKind::Enter:
        if (verbose_) std::cout << "key " << toUtf8(user) << ": \\r" << std::endl;
        Finish(user);
        break;
      case TextKind::TypingHidden:
        if (verbose_) std::cout << "typing: " << toUtf8(user) << std::endl;
        break;
      case TextKind::TypingErased:
        break;
      case TextKind::Line:
        Finish(user);
        std::cout << toUtf8(user) << ": " << toUtf8(chat::ShownLine(text)) << std::endl;
        break;
      case TextKind::Invalid:
        std::cerr << "pexaldo-chat: a control character from " << toUtf8(user) << " was dropped" << std::endl;
        break;
    }
  }

  bool verbose_;
  std::map<PxText, PxText> lines_;
};

// Reads what is there on standard input without waiting; complete lines go to
// `line`.
class StdinLines {
 public:
  template <class F>
  bool Poll(F line) {
    pollfd p{STDIN_FILENO, POLLIN, 0};
    while (poll(&p, 1, 0) > 0) {
      char buf[4096];
      const ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
      if (n <= 0) return false;  // end of input
      pending_.append(buf, static_cast<std::size_t>(n));
      for (auto at = pending_.find('\n'); at != std::string::npos; at = pending_.find('\n')) {
        std::string l = pending_.substr(0, at);
        pending_.erase(0, at + 1);
        if (!l.empty() && l.back() == '\r') l.pop_back();
        line(utf8DecodeStrict(l));
      }
    }
    return true;
  }

 private:
  std::string pending_;
};

int Run(int argc, char** argv) {
  ChatOptions O;
  OptionTable table;
  AddCommonOptions(table, O.common);
  table.Value("--rid", "N", "the room host's remote ID", [&O](const std::string& v) {
    std::int32_t n = 0;
    const auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec != std::errc() || p != v.data() + v.size() || n <= 0)
      throw EUsage("--rid wants a positive number, got \"" + v + "\"");
    O.rid = v;
  });
  table.Flag("--window", "open the chat window instead of reading and printing lines", [&O] { O.window = true; });
  table.Flag("--verbose", "also print every keystroke and typing marker received", [&O] { O.verbose = true; });
  table.Value("--save-history", "FILE", "with --window: save the log to FILE (.hst) when the program ends",
              [&O](const std::string& v) { O.saveHistory = v; });
  std::string hid;
  try {
    table.Parse(argc, argv);
    if (O.common.help) {
      PrintUsage(std::cout, table);
      return 0;
    }
    if (O.rid.empty()) throw EUsage("--rid is required");
    if (!O.saveHistory.empty() && !O.window) throw EUsage("--save-history needs --window");
    hid = ResolveHid(O.common);
  } catch (const EUsage& e) {
    std::cerr << "pexaldo-chat: " << e.what() << "\nTry pexaldo-chat --help.\n";
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "pexaldo-chat: " << e.what() << "\n";
    return 1;
  }

  std::unique_ptr<QApplication> app;
  int qtArgc = 1;
  char* qtArgv[] = {argv[0], nullptr};
  if (O.window) {
    app = std::make_unique<QApplication>(qtArgc, qtArgv);
    ui::SetUpLook(*app);
  }

  InstallStopSignals();
  TPxEventLoop loop;
  TPxHttpGateClient cli;
  O.common.settings.StoreParams = false;
  GatewayLogin login(cli, loop, cfControl, hid, O.common);
  if (!login.LogIn()) {
    if (StopRequested()) return 0;
    std::cerr << "pexaldo-chat: cannot log in to the gateway at " << login.Where() << ": " << login.Error() << "\n";
    return 1;
  }
  TRemFuncs funcs(cli, std::chrono::seconds(O.common.timeoutSec));
  std::string hostHid;
  try {
    hostHid = FindHIDFor(funcs, O.rid, cli.Connected() || cli.Active());
  } catch (const std::exception& e) {
    std::cerr << "pexaldo-chat: cannot look up RID " << O.rid << ": " << e.what() << "\n";
    login.LogOut();
    return 1;
  }
  if (hostHid.empty()) {
    std::cerr << "pexaldo-chat: unknown RID " << O.rid << "\n";
    login.LogOut();
    return 1;
  }
  const PxText room = LoginNameFor(cfHost, hostHid);

  TPxPChat chat;
  // Only the room we asked for may let us in.
  chat.setAccessControl(false);
  chat.OnQueryAccess = [&](TPxPModule*, const PxText& user, bool& ok) { ok = equalsFolded(user, room); };
  chat.OnLog = [](const std::string& line) { std::cerr << line << "\n"; };
  TPxPChatUI terminalUI;
  std::unique_ptr<TerminalRoom> terminal;
  QPointer<ui::TrdChatForm> form;
  if (O.window) {
    form = new ui::TrdChatForm();
    form->setFileTrans([](const QStringList& files) {
      for (const QString& f : files) std::cout << "file to send: " << f.toStdString() << std::endl;
    });
    form->UI().setUserName(room);
    form->UI().setModule(&chat);
    form->show();
  } else {
    terminal = std::make_unique<TerminalRoom>(terminalUI, O.verbose);
    terminalUI.setUserName(room);
    terminalUI.setModule(&chat);
  }
  TPxPChatUI& link = O.window ? form->UI() : terminalUI;
  if (!O.window) {
    link.OnError = [&room](TPxPChatUI*) {
      std::cout << "room closed: " << toUtf8(room) << " (gateway lost)" << std::endl;
    };
  }
  chat.setClient(&cli);
  chat.Open(room);
  // Until the room is open the request is repeated: after a lost gateway both ends log in
  // again, and a request sent before the room host is back is refused by the gateway.
  auto lastAsk = std::chrono::steady_clock::now();
  StdinLines input;
  bool inputOpen = !O.window;
  auto step = [&]() -> bool {
    if (StopRequested() || (O.window && form.isNull())) return false;
    login.KeepAlive();
    if (cli.Active() && !link.Active() && std::chrono::steady_clock::now() - lastAsk > std::chrono::seconds(3)) {
      lastAsk = std::chrono::steady_clock::now();
      if (O.window && form && !form->UI().Module()) {
        form->UI().setUserName(room);
        form->UI().setModule(&chat);
      }
      chat.Open(room);
    }
    if (inputOpen)
      inputOpen = input.Poll([&](const PxText& line) {
        if (!line.empty()) link.Send(TerminalRoom::WholeLine(line));
      });
    return O.window ? !form.isNull() : true;
  };

  if (O.window) {
    QTimer pump;
    QObject::connect(&pump, &QTimer::timeout, [&] {
      loop.process();
      if (step()) return;
      pump.stop();
      // Saved before quitting: quitting closes (and frees) the window.
      if (form && !O.saveHistory.empty()) {
        try {
          form->SaveHistory(QString::fromStdString(O.saveHistory));
        } catch (const std::exception& e) {
          std::cerr << "pexaldo-chat: " << e.what() << "\n";
        }
      }
      app->quit();
    });
    pump.start(5);
    app->exec();
  } else {
    while (step()) RunLoopStep(loop, std::chrono::milliseconds(20));
  }
  chat.Close(room);
  // Let the leave go out before logging out.
  for (int i = 0; i < 100 && !cli.Flushed(); ++i) RunLoopStep(loop, std::chrono::milliseconds(10));
  delete form.data();
  login.LogOut();
  chat.setClient(nullptr);
  return 0;
}

}  // namespace
}  // namespace px::apps

int main(int argc, char** argv) { return px::apps::Run(argc, argv); }
