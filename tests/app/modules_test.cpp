// The host and control modules, the home page, the main window and the feedback dialog
// against a real gateway on loopback, offscreen.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <zlib.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>

#include "../gateserver/test_gateway.h"
#include "app/app_settings.h"
#include "app/client_lib.h"
#include "app/control_frame.h"
#include "app/control_module.h"
#include "app/event_log.h"
#include "app/feedback_dialog.h"
#include "app/host_module.h"
#include "app/main_window.h"
#include "app/status_events.h"
#include "app_env.h"
#include "chat/ui/chat_form.h"
#include "filetransfer/ui/file_browser_form.h"
#include "filetransfer/ui/file_transfer_form.h"
#include "uikit/abort.h"
#include "uikit/qt_event_sync.h"

namespace px::app {
namespace {

using namespace std::chrono_literals;
using test::App;
using test::DialogAnswer;
using test::Pump;
using test::TestRoot;

// The caption expected on notice dialogs.
constexpr char kNoticeCaption[] = "اطلاع رسانی";

// One gateway and one pair of modules for the whole run (the client library is one per
// process), logged in before the first test.
struct Modules {
  // The gateway is declared first, so it outlives everything that connects to it.
  px::testing::TestGateway gw;
  std::unique_ptr<px::ui::QtEventSync> sync;
  std::unique_ptr<THostModule> host;
  std::unique_ptr<TControlModule> control;
};

// Created in ModulesEnv::SetUp and deleted in TearDown. All tests read it.
Modules* gModules = nullptr;

class ModulesEnv : public ::testing::Environment {
 public:
  // The order matters. The application must exist before any widget, the event sync before the
  // modules that take it, and the client arguments before the modules start. The connection wait
  // here is not checked; ModulesTest::SetUp asserts it instead.
  void SetUp() override {
    App();
    gModules = new Modules;
    gModules->sync = std::make_unique<px::ui::QtEventSync>();
    TClientLib::Instance().setArguments(
        {"-g", "127.0.0.1", "-p", QString::number(gModules->gw.Port()), "--machine-id", "5A5B5C5D5E5F", "-ca-file",
         QString::fromStdString(px::testing::TestTls().caFile)});
    gModules->host = std::make_unique<THostModule>(*gModules->sync);
    gModules->control = std::make_unique<TControlModule>(*gModules->sync);
    gModules->host->Start();
    Pump([] { return TClientLib::Instance().IsConnected() && TClientLib::Instance().IsControlConnected(); }, 30s);
  }
  // Both modules are destroyed before the gateway, which goes with the Modules object.
  void TearDown() override {
    gModules->control.reset();
    gModules->host.reset();
    delete gModules;
  }
};
// Registering a global environment at static initialization runs SetUp once before the first test.
[[maybe_unused]] ::testing::Environment* const kEnv = ::testing::AddGlobalTestEnvironment(new ModulesEnv);

class ModulesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(TClientLib::Instance().IsConnected());
    ASSERT_TRUE(TClientLib::Instance().IsControlConnected());
  }
  TControlModule& Control() { return *gModules->control; }
  THostModule& Host() { return *gModules->host; }
};

// Returns -1 if the database cannot be opened. If the statement cannot be prepared, st stays null
// and the count is 0. When several rows exist, lastMessage and lastType end up holding the values
// of the last row read.
int FeedbackRows(const std::string& db, std::string* lastMessage = nullptr, int* lastType = nullptr) {
  sqlite3* h = nullptr;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
    return -1;
  int rows = 0;
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(h, "SELECT * FROM feedback", -1, &st, nullptr);
  while (st && sqlite3_step(st) == SQLITE_ROW) {
    ++rows;
    for (int i = 0; i < sqlite3_column_count(st); ++i) {
      const std::string col = sqlite3_column_name(st, i);
      if (col == "message" && lastMessage)
        lastMessage->assign(reinterpret_cast<const char*>(sqlite3_column_text(st, i)));
      if (col == "feedback_type" && lastType)
        *lastType = sqlite3_column_int(st, i);
    }
  }
  sqlite3_finalize(st);
  sqlite3_close(h);
  return rows;
}

TEST_F(ModulesTest, RemoteDesktopRefusesEmptyOwnAndMalformedIds) {
  const QString own = QString::number(TClientLib::Instance().RID());
  ASSERT_NE(own, "0");
  struct Case {
    QString typed;
    const char* notice;
  } notices[] = {
      {"", "هیچ شناسهای را برای ریموت شدن وارد نکردهاید."},
      {"    ", "هیچ شناسهای را برای ریموت شدن وارد نکردهاید."},
      {own, "شما نمیتوانید به خودتان ریموت شوید."},
  };
  for (const Case& c : notices) {
    DialogAnswer answer;
    // Each refusal shows a notice and then throws EAbort.
    EXPECT_THROW(Control().RemoteDesktop(c.typed), px::ui::EAbort) << c.typed.toStdString();
    EXPECT_EQ(answer.Title(), kNoticeCaption);
    EXPECT_TRUE(answer.Text().contains(c.notice)) << answer.Text().toStdString();
  }
  // These inputs are malformed ids, including the test's own id followed by a space. They must
  // fail integer parsing with the exact message below rather than showing a notice.
  for (const QString& typed : {QString("12ab"), own + " ", QString("99999999999")}) {
    try {
      Control().RemoteDesktop(typed);
      ADD_FAILURE() << "accepted " << typed.toStdString();
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), "'" + typed.toStdString() + "' is not a valid integer value");
    }
  }
}

TEST_F(ModulesTest, FeedbackOf19CharactersIsRefusedAnd20AreSent) {
  const std::string db = gModules->gw.Config().dbPath;
  const int before = FeedbackRows(db);
  TFeedbackForm form;
  EXPECT_EQ(form.cbFeedbackType->currentIndex(), 0);
  // This message is one letter short of the minimum of 20 characters.
  form.mmoMessage->setPlainText(QString(19, QChar(0x0628)));
  {
    DialogAnswer answer;
    EXPECT_THROW(form.Send(), px::ui::EAbort);
    EXPECT_TRUE(answer.Text().contains("حداقل ۲۰ حرف وارد کنید. دیگه انقدر خالی خالی هم نفرستید."));
  }
  EXPECT_EQ(FeedbackRows(db), before);

  // This message has 4 letters plus 16 'x' characters, making exactly 20.
  const QString message = QString("سلام") + QString(16, 'x');
  form.mmoMessage->setPlainText(message);
  // Combo index 2 is expected to be stored as feedback_type 3.
  form.cbFeedbackType->setCurrentIndex(2);
  DialogAnswer answer;
  form.Send();
  EXPECT_TRUE(answer.Text().contains("پیام شما ارسال شد."));
  EXPECT_TRUE(answer.Text().contains("پبام شما دریافت گردید و در اولین فرصت به موضوع رسیدگی خواهد شد."));
  EXPECT_EQ(form.result(), QDialog::Accepted);
  std::string stored;
  int type = -1;
  EXPECT_EQ(FeedbackRows(db, &stored, &type), before + 1);
  EXPECT_EQ(stored, message.toStdString());
  EXPECT_EQ(type, 3);
}

TEST_F(ModulesTest, HomePageShowsTheIdInBlueAndKeepsTheBoxesRules) {
  TControlFrame frame(Control());
  const QString rid = QString::number(TClientLib::Instance().RID());
  EXPECT_TRUE(Pump([&] { return frame.lbRID->text() == rid; }, 4s)) << frame.lbRID->text().toStdString();
  EXPECT_TRUE(frame.lbRID->styleSheet().contains("#0863ae")) << frame.lbRID->styleSheet().toStdString();
  EXPECT_TRUE(frame.aRemoteDesktop->isEnabled());
  EXPECT_EQ(frame.eRID->maxLength(), 20);
  EXPECT_TRUE(frame.chkRemoteWithPassword->isHidden());

  // The autostart file is written under TestRoot because XDG_CONFIG_HOME points there.
  const QString autostart = test::TestRoot() + "/config/autostart/pexaldo.StandAlone.desktop";
  // Clicking only when a box is unchecked puts both boxes into the checked state, whatever was
  // stored earlier.
  if (!frame.chkHostIsActive->isChecked())
    frame.chkHostIsActive->click();
  if (!frame.chkRunOnStartup->isChecked())
    frame.chkRunOnStartup->click();
  EXPECT_TRUE(QFile::exists(autostart));
  EXPECT_TRUE(ReadIsActive(false));
  // Clearing the host-active box also clears run-at-logon.
  frame.chkHostIsActive->click();
  EXPECT_FALSE(frame.chkRunOnStartup->isChecked());
  EXPECT_FALSE(QFile::exists(autostart));
  EXPECT_FALSE(ReadIsActive(true));
  // A new page loads what was stored.
  TControlFrame again(Control());
  EXPECT_FALSE(again.chkHostIsActive->isChecked());
  // Turns the host back on for the tests that run after this one.
  again.chkHostIsActive->click();
}

TEST_F(ModulesTest, StatusLineHidesAfterItsTimeAndPagesAreKept) {
  TMainForm window(Host(), Control());
  // Only this test's events: the modules post theirs on every connection change.
  TEventBus::Instance().blockSignals(true);
  EXPECT_EQ(window.size(), QSize(814, 485));
  EXPECT_EQ(window.windowTitle(), "پکسالدو");
  // The first event is expected to clear within 3 s. The second one, which differs in its third
  // field, must still be shown after 1.5 s.
  window.OnStatusEvent({"gone soon", 2698713, 1, 1, 0});
  EXPECT_EQ(window.lbStatus->text(), "gone soon");
  EXPECT_TRUE(Pump([&] { return window.lbStatus->text().isEmpty(); }, 3s));
  window.OnStatusEvent({"stays", 4757248, 0, 1, 0});
  Pump([] { return false; }, 1500ms);
  EXPECT_EQ(window.lbStatus->text(), "stays");

  TEventBus::Instance().blockSignals(false);

  window.ShowFrame("TControlFrame");
  TBaseFrame* home = window.CurrentFrame();
  // Showing the same frame name again must reuse the existing page, not build a new one.
  window.ShowFrame("TControlFrame");
  EXPECT_EQ(window.CurrentFrame(), home);
  window.ShowFrame("TNewsFrame");
  EXPECT_NE(window.CurrentFrame(), home);
}

TEST_F(ModulesTest, DiagnosticReportOncePerProcessWithItsZlibCopy) {
  const QString dir = test::TestRoot() + "/report";
  QDir().mkpath(dir);
  const QString old = QDir::currentPath();
  // The report is written into the current directory. The directory is switched for the call and
  // restored before any assertion can return early.
  QDir::setCurrent(dir);
  const QString written = Host().GetSysInfo();
  QDir::setCurrent(old);
  EXPECT_EQ(written, dir);
  QFile re(dir + "/re.txt"), rz(dir + "/rz.txt");
  ASSERT_TRUE(re.open(QIODevice::ReadOnly));
  ASSERT_TRUE(rz.open(QIODevice::ReadOnly));
  const QByteArray text = re.readAll(), packed = rz.readAll();
  for (const char* part : {"[Operating system]", "[Kernel]", "[CPU]", "[Memory]", "[Disks]", "[Displays]"}) {
    EXPECT_TRUE(text.contains(part)) << part;
  }
  // The buffer is sized for the plain text plus some slack, so uncompress has room for the whole
  // original.
  QByteArray unpacked(text.size() + 16, '\0');
  uLongf size = static_cast<uLongf>(unpacked.size());
  ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(unpacked.data()), &size,
                       reinterpret_cast<const Bytef*>(packed.constData()), static_cast<uLong>(packed.size())),
            Z_OK);
  EXPECT_EQ(unpacked.left(static_cast<qsizetype>(size)), text);
  // A second call in the same process writes nothing and returns an empty string.
  EXPECT_TRUE(Host().GetSysInfo().isEmpty());
}

// Last: it takes the gateway away.
// The event logs (daily, trace and error files) as one text.
QString EventLogs() {
  // Concatenates every file in the log folder, in directory-listing order. Files that cannot be
  // opened are skipped.
  QString all;
  const QDir dir(TOptions::Instance().Path().Log());
  for (const QString& name : dir.entryList(QDir::Files)) {
    QFile f(dir.filePath(name));
    if (f.open(QIODevice::ReadOnly))
      all += QString::fromUtf8(f.readAll());
  }
  return all;
}

// The session window of type W linked to user, or null.
template <typename W>
W* WindowFor(const PxText& user) {
  // Only visible windows count, so a window that has been closed is not found again.
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (auto* window = dynamic_cast<W*>(w); window && window->isVisible() && window->UI().UserName() == user)
      return window;
  }
  return nullptr;
}

// Files this computer's viewer side sends to its own host: the host's user is asked the
// desktop's question; refused, nothing arrives; accepted, the file lands in the inbox and
// the viewer side shows its transfer window.
TEST_F(ModulesTest, FileSessionIsAskedLikeADesktopAndOpensTheTransferWindow) {
  const PxText hostUser = Host().PClient.LoginUserName();
  const QString inbox = TOptions::Instance().Path().LocalAppData() + "Inbox/";
  const QString rid = QString::number(TClientLib::Instance().RID());
  QDir(TestRoot()).mkpath("outbox");
  const auto makeFile = [](const QString& name, const QByteArray& body) {
    QFile f(TestRoot() + "/outbox/" + name);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly) && f.write(body) == body.size());
    return f.fileName();
  };
  const QString refused = makeFile("refused.txt", "not for this host");
  {
    // Presses the button with this text on the host's access question.
    DialogAnswer answer("رد");
    Control().PFileTrans.Send(hostUser, refused.toStdU16String(), u"");
    ASSERT_TRUE(Pump([&] { return answer.Seen(); }, 20s));
    EXPECT_EQ(answer.Title(), "دسترسی از دور");
    EXPECT_TRUE(answer.Text().contains("درخواست دارند روی سیستم شما ریموت شوند")) << answer.Text().toStdString();
    // Waits 3 s to give a wrongly accepted transfer time to arrive before checking that the inbox
    // stays empty.
    Pump([] { return false; }, 3s);
    EXPECT_FALSE(QFile::exists(inbox + "refused.txt"));
    EXPECT_EQ(WindowFor<ui::TrdFileTransfer>(hostUser), nullptr);
  }

  // The body is repeated 5000 times, so the file is larger than a trivial payload.
  const QByteArray body = QByteArray("سلام ").repeated(5000);
  const QString accepted = makeFile("accepted.txt", body);
  DialogAnswer answer("پذیرش");
  Control().PFileTrans.Send(hostUser, accepted.toStdU16String(), u"");
  ASSERT_TRUE(Pump([&] { return answer.Seen(); }, 20s));
  ASSERT_TRUE(Pump(
      [&] {
        QFile f(inbox + "accepted.txt");
        return f.open(QIODevice::ReadOnly) && f.readAll() == body;
      },
      20s));
  ui::TrdFileTransfer* window = nullptr;
  ASSERT_TRUE(Pump([&] { return (window = WindowFor<ui::TrdFileTransfer>(hostUser)) != nullptr; }, 10s));
  EXPECT_TRUE(window->WithExplorer());
  EXPECT_FALSE(window->AutoExplore());
  EXPECT_EQ(window->RemoteId(), rid);
  window->grab().save(TestRoot() + "/file_transfer_window.png");

  // Waits until the receive line is logged, so the log checks that follow are not racing the
  // writer.
  ASSERT_TRUE(Pump([] { return EventLogs().contains("Receiving FILE(s) from RID = "); }, 10s));
  const QString logs = EventLogs();
  for (const QString& line :
       {"PFileTransUserJoined: " + rid, "Receiving FILE(s) from RID = " + rid + "; file =accepted.txt; path = "}) {
    EXPECT_TRUE(logs.contains(line)) << line.toStdString();
  }
  window->close();
}

// The viewer side joins its own host's chat room: the room host logs the member, the viewer
// side shows the room's chat window.
TEST_F(ModulesTest, JoiningTheHostsChatRoomOpensTheChatWindow) {
  const PxText hostUser = Host().PClient.LoginUserName();
  const QString rid = QString::number(TClientLib::Instance().RID());
  Control().PChat.Open(hostUser);
  ui::TrdChatForm* window = nullptr;
  ASSERT_TRUE(Pump([&] { return (window = WindowFor<ui::TrdChatForm>(hostUser)) != nullptr; }, 20s));
  ASSERT_TRUE(Pump([&] { return window->Ready(); }, 10s));
  EXPECT_TRUE(Pump([&] { return EventLogs().contains("PChatUserJoined: " + rid); }, 10s)) << EventLogs().toStdString();
  window->grab().save(TestRoot() + "/chat_window.png");
  window->close();
  EXPECT_TRUE(Pump([&] { return EventLogs().contains("PChatUserLeft " + rid); }, 10s));
}

TEST_F(ModulesTest, ZUnreachableGatewayShowsRedAndTheClientsComeBack) {
  std::vector<TStatusChangeEvent> seen;
  // The lambda captures seen by reference, so the connection must be removed before seen goes out
  // of scope.
  auto c = QObject::connect(&TEventBus::Instance(), &TEventBus::StatusChanged,
                            [&](const TStatusChangeEvent& e) { seen.push_back(e); });
  // Stopping the gateway drives the client into its failure status.
  gModules->gw.Stop();
  // The client gives up after its re-posts, 2 s apart: about 25 s alone, longer on a busy machine.
  const auto red = [&] {
    for (const auto& e : seen) {
      if (e.Caption == "برقراری ارتباط با سرویس دهنده با خطا مواجه شد." && e.FontColor == kColorRed)
        return true;
    }
    return false;
  };
  EXPECT_TRUE(Pump(red, 60s));
  gModules->gw.Restart();
  // Events received after the restart are not needed for the reconnection check.
  seen.clear();
  EXPECT_TRUE(
      Pump([] { return TClientLib::Instance().IsConnected() && TClientLib::Instance().IsControlConnected(); }, 60s));
  // This disconnect must run on every path that reaches the end of the test, so the handler never
  // touches seen after it is destroyed.
  QObject::disconnect(c);
}

}  // namespace
}  // namespace px::app
