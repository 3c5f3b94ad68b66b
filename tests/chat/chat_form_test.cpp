// The chat window, offscreen, in a real room: a room host and the window's own gateway client
// on a real gateway. Keys go to the window as a person types them; what leaves is read at the
// room host from the wire, and the log is read back from the window's document.
#include "chat/ui/chat_form.h"

#include <QApplication>
#include <QClipboard>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QTextEdit>

#include <gtest/gtest.h>

#include "../gateway/gate_peer.h"
#include "chat/chat.h"
#include "chat/ui/chat_history.h"
#include "chat/ui/user_chat_field.h"
#include "uikit/look.h"
#include "uikit/qt_event_sync.h"

namespace px::ui {
namespace {

using namespace px::testing;

// The room's name and two control-side login names: the window's own user and a second member.
const std::u16string kHost = HostName("C0000000000000C3");
const std::u16string kMe = u"CTRL#D0000000000000D4";
const std::u16string kBob = u"CTRL#B0000000000000B5";
// Passes the explicit length, so characters such as an embedded NUL survive.
QString Q(const PxText& t) { return QString::fromUtf16(t.data(), static_cast<qsizetype>(t.size())); }

// The expected wire form of a message carrying only the "s" field, as a member sends it.
std::string MsgCode(const PxText& s) {
  TPxFunctionInfo f(u"msg");
  f.setAsText(u"s", s);
  return f.toCode();
}

// The messages reaching the room host, as code text.
class Wire : public TPxPModule {
 public:
  ~Wire() override { setClient(nullptr); }
  // Only "msg" calls are kept, so the join request never shows up in Sent().
  void DoDataFromUser(TPxHttpConnection*, const PxText&, TPxFunctionInfo& msg) override {
    if (msg.FunctionName() == u"msg") codes.Add(msg.toCode());
  }
  EventLog codes;
};

struct LogLine {
  QString text;
  QColor color;
  bool bold;
};

// One entry per block of the log document. Colour and weight come from the block's first fragment,
// or from the block's own format when it is empty. An empty document gives no entry instead of one
// blank block.
std::vector<LogLine> LogOf(const TrdChatForm& form) {
  std::vector<LogLine> out;
  const QTextDocument* doc = form.Log()->document();
  if (doc->isEmpty()) return out;
  for (QTextBlock b = doc->begin(); b.isValid(); b = b.next()) {
    const QTextCharFormat f = b.begin().atEnd() ? b.charFormat() : b.begin().fragment().charFormat();
    out.push_back({b.text(), f.foreground().color(), f.fontWeight() >= QFont::Bold});
  }
  return out;
}

class ChatFormTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Must be set before the QApplication is built, which is when the platform is chosen.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // Static because QApplication requires argc and argv to outlive it.
    static int argc = 1;
    static char name[] = "chat_window_tests";
    static char* argv[] = {name, nullptr};
    app_ = new QApplication(argc, argv);
    SetUpLook(*app_);
  }
  static void TearDownTestSuite() {
    delete app_;
    app_ = nullptr;
  }

  void SetUp() override {
    sync_ = std::make_unique<QtEventSync>();
    gw_ = std::make_unique<TestGateway>();
    host_ = std::make_unique<GatePeer>(gw_->Port(), kHost, true, true);
    me_ = std::make_unique<GatePeer>(gw_->Port(), kMe, false, true);
    // My client's events are delivered through QtEventSync on this GUI thread, which the window's
    // widgets need.
    me_->cli.setEventSync(sync_.get());
    me_->cli.setAutoSyncEvents(true);
    hostChat_.setBeTheHost(true);
    hostChat_.setClient(&host_->cli);
    wire_.setClient(&host_->cli);
    // The module calls this when the join needs a view, and the window it builds becomes form_.
    // form_ is a QPointer, so it turns null once the window frees itself.
    chat_.OnNewUI = [this](TPxPChat* m, const PxText& room) {
      form_ = new TrdChatForm();
      form_->OnNotify = [this](const QString& user, const QString& text) { notices_.push_back(user + ": " + text); };
      form_->UI().setUserName(room);
      form_->UI().setModule(m);
      form_->show();
    };
    chat_.setClient(&me_->cli);
    host_->cli.setActive(true);
    me_->cli.setActive(true);
    // Open is called only after both clients have started and mine is active.
    ASSERT_TRUE(Wait([&] { return host_->log.Count("start") && me_->log.Count("start") && me_->cli.Active(); }));
    chat_.Open(kHost);
    // Each test starts with a ready window that has joined the room.
    ASSERT_TRUE(Wait([&] { return form_ && form_->Ready(); }));
  }

  void TearDown() override {
    // Clients are stopped before the window is deleted, so no further events reach it. Deleting a
    // null QPointer's data does nothing when the window already freed itself.
    me_->cli.Stop();
    host_->cli.Stop();
    delete form_.data();
    chat_.setClient(nullptr);
    hostChat_.setClient(nullptr);
    wire_.setClient(nullptr);
  }

  // Pumps events in 10 ms slices until the predicate holds or the timeout, 20 s by default,
  // passes. Deferred deletions are sent explicitly so that windows given to deleteLater are freed
  // inside the wait.
  static bool Wait(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 20s) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > until) return false;
      QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return true;
  }
  // What the window sent to the room host, once `n` messages are there.
  std::vector<std::string> Sent(int n) {
    // On a timeout it returns whatever has arrived. Clearing afterwards means each call sees only
    // what came after the previous one.
    EXPECT_TRUE(Wait([&] { return wire_.codes.Lines().size() >= std::size_t(n); }));
    auto out = wire_.codes.Lines();
    wire_.codes.Clear();
    return out;
  }
  // Captions change when a button toggles, so after a click the old caption finds nothing.
  QPushButton* ButtonCaptioned(const QString& caption) {
    for (auto* b : form_->findChildren<QPushButton*>())
      if (b->text() == caption) return b;
    return nullptr;
  }

  static QApplication* app_;
  std::unique_ptr<QtEventSync> sync_;
  std::unique_ptr<TestGateway> gw_;
  std::unique_ptr<GatePeer> host_, me_;
  TPxPChat hostChat_, chat_;
  Wire wire_;
  QPointer<TrdChatForm> form_;
  std::vector<QString> notices_;
};
QApplication* ChatFormTest::app_ = nullptr;

TEST_F(ChatFormTest, TypedKeysLeaveOneByOneAndTheLineIsLoggedUnderOneHeader) {
  QTest::keyClicks(form_, "ab");
  QTest::keyClick(form_, Qt::Key_Return);
  // Each key leaves as its own message, with Return sent as "\r".
  EXPECT_EQ(Sent(3), (std::vector<std::string>{MsgCode(u"a"), MsgCode(u"b"), MsgCode(u"\r")}));
  QTest::keyClicks(form_, "cx");
  QTest::keyClick(form_, Qt::Key_Backspace);
  QTest::keyClick(form_, Qt::Key_Enter);
  // Backspace leaves as "\b", and Enter counts as Return. The finished line is "c".
  EXPECT_EQ(Sent(4), (std::vector<std::string>{MsgCode(u"c"), MsgCode(u"x"), MsgCode(u"\b"), MsgCode(u"\r")}));
  EXPECT_EQ(form_->MyBox()->PreviousLine(), "c");
  // An empty line sends only its Enter and logs nothing.
  QTest::keyClick(form_, Qt::Key_Return);
  EXPECT_EQ(Sent(1), std::vector<std::string>{MsgCode(u"\r")});

  const auto log = LogOf(*form_);
  // There is one header for my lines, then each line indented by three spaces: the header, "ab"
  // and "c". The empty line adds nothing.
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].text, Q(kMe) + ":");
  EXPECT_EQ(log[0].color, ColorOf(kHeaderColor));
  EXPECT_EQ(log[1].text, "   ab");
  EXPECT_EQ(log[1].color, QColor(Qt::black));
  EXPECT_FALSE(log[1].bold);
  EXPECT_EQ(log[2].text, "   c");
  EXPECT_FALSE(form_->MyBox()->PreviousLineShown());
}

TEST_F(ChatFormTest, HiddenTypingSendsAMarkerThenTheWholeLine) {
  QPushButton* hide = ButtonCaptioned("Hide my Typing");
  ASSERT_TRUE(hide);
  QTest::keyClicks(form_, "ab");  // shown: two keystrokes
  // Hiding ends the line typed so far, which is why its "\r" follows.
  hide->click();                  // the line so far is finished for everyone
  EXPECT_EQ(hide->text(), "Show my Typing");
  EXPECT_EQ(Sent(3), (std::vector<std::string>{MsgCode(u"a"), MsgCode(u"b"), MsgCode(u"\r")}));

  QTest::keyClicks(form_, "cd");
  QTest::keyClick(form_, Qt::Key_Backspace);
  QTest::keyClick(form_, Qt::Key_Backspace);
  QTest::keyClicks(form_, "hi");
  QTest::keyClick(form_, Qt::Key_Return);
  // One character alone would read as a keystroke: it goes with a space.
  QTest::keyClicks(form_, "q");
  QTest::keyClick(form_, Qt::Key_Return);
  // While hidden, each line goes as a "\x01" marker followed by the whole text. "cd" erased twice
  // leaves an empty line, which is sent as a single NUL. "q" goes padded as "q ".
  EXPECT_EQ(Sent(6), (std::vector<std::string>{MsgCode(u"\x01"), MsgCode(PxText(1, u'\0')), MsgCode(u"\x01"),
                                               MsgCode(u"hi"), MsgCode(u"\x01"), MsgCode(u"q ")}));
  // Shown again: a pending line goes whole.
  QTest::keyClicks(form_, "zz");
  hide->click();
  // Showing again sends a pending line whole, after a marker.
  EXPECT_EQ(Sent(2), (std::vector<std::string>{MsgCode(u"\x01"), MsgCode(u"zz")}));
  EXPECT_EQ(hide->text(), "Hide my Typing");
}

TEST_F(ChatFormTest, ReceivedKeysGrowTheBoxAndFinishedLinesAreLoggedBold) {
  int got = 0;
  auto says = [&](const PxText& s) {
    hostChat_.Send(kHost, s);
    ++got;
  };
  // The window counts what reached it through its link.
  auto* link = &form_->UI();
  // The window's own handler runs first, so the form still processes every message; seen only
  // counts them.
  auto onMessage = link->OnMessage;
  int seen = 0;
  link->OnMessage = [&](TPxPChatUI* ui) {
    onMessage(ui);
    ++seen;
  };
  says(u"a");
  says(u"b");
  // One notification is expected per Send, so the box is checked only once everything has reached
  // it.
  ASSERT_TRUE(Wait([&] { return seen == got; }));
  TRdUserChatField* box = form_->BoxOf(Q(kHost));
  ASSERT_TRUE(box);
  // Received keys build the box's line, with "~" marking the end of the text.
  EXPECT_EQ(box->ShownLine(), "ab~");
  says(u"\b");
  says(u"c");
  says(u"\r");
  says(u"\x05");  // no meaning: dropped
  says(u"\x01");
  ASSERT_TRUE(Wait([&] { return seen == got; }));
  // "\r" moved "ac" to the previous line, "\x05" changed nothing, and the "\x01" marker shows
  // "Typing ...".
  EXPECT_EQ(box->ShownLine(), "Typing ...");
  EXPECT_EQ(box->PreviousLine(), "ac");
  says(u"second line");
  const PxText longLine(3000, u'w');
  says(longLine);
  ASSERT_TRUE(Wait([&] { return seen == got; }));
  // The box truncates a long previous line to 2048 characters plus "...", while the log keeps all
  // 3000.
  EXPECT_EQ(box->PreviousLine(), QString(2048, 'w') + "...");
  EXPECT_EQ(box->ShownLine(), "~");

  const auto log = LogOf(*form_);
  // The log holds the join notice, the host's header and three bold lines in the host's title
  // colour.
  ASSERT_EQ(log.size(), 5u);
  EXPECT_EQ(log[0].text, Q(kHost) + " has JOINED the Chat.");
  EXPECT_EQ(log[0].color, ColorOf(kTitleColors[0]));
  EXPECT_EQ(log[1].text, Q(kHost) + ":");
  EXPECT_EQ(log[2].text, "   ac");
  EXPECT_TRUE(log[2].bold);
  EXPECT_EQ(log[2].color, ColorOf(kTitleColors[0]));
  EXPECT_EQ(log[3].text, "   second line");
  EXPECT_EQ(log[4].text, "   " + QString(3000, 'w'));
}

TEST_F(ChatFormTest, OthersJoinAndLeaveWithNoticesInTheirColours) {
  GatePeer bob(gw_->Port(), kBob, false, true);
  TPxPChat bobChat;
  bobChat.setClient(&bob.cli);
  bob.cli.setActive(true);
  ASSERT_TRUE(Wait([&] { return bob.cli.Active(); }));
  bobChat.Open(kHost);
  ASSERT_TRUE(Wait([&] { return form_->BoxOf(Q(kBob)) != nullptr; }));
  // Bob's box gets the first title colour.
  EXPECT_EQ(form_->BoxOf(Q(kBob))->TitleColor(), kTitleColors[0]);
  bobChat.Send(kHost, u"x");  // Bob's unfinished line is logged when he goes
  ASSERT_TRUE(Wait([&] { return form_->BoxOf(Q(kBob))->Text() == "x"; }));
  bobChat.Close(kHost);
  ASSERT_TRUE(Wait([&] { return form_->BoxOf(Q(kBob)) == nullptr; }));
  const auto log = LogOf(*form_);
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0].text, Q(kBob) + " has JOINED the Chat.");
  EXPECT_EQ(log[2].text, "   x");
  EXPECT_EQ(log[3].text, Q(kBob) + " has LEFT the Chat.");
  EXPECT_EQ(log[3].color, ColorOf(kLeaveColor));
  EXPECT_TRUE(form_->OtherBoxes().isEmpty());
  // Bob's client is stopped and detached before he goes out of scope.
  bob.cli.Stop();
  bobChat.setClient(nullptr);

  // The room host ends the room: the window says so and keeps only its own box.
  hostChat_.Close(kHost);
  // When the room host closes the room, the window stops being ready and its title gains "(Closed)
  // ".
  ASSERT_TRUE(Wait([&] { return !form_->Ready(); }));
  EXPECT_EQ(form_->windowTitle(), "(Closed) " + Q(kHost) + " - Chat");
}

TEST_F(ChatFormTest, PastedTextGoesAsOneLine) {
  QApplication::clipboard()->setText("z");
  QTest::keyClick(form_, Qt::Key_V, Qt::ControlModifier);
  QApplication::clipboard()->setText("pasted words\r\n");
  QTest::keyClicks(form_, "k");
  QTest::keyClick(form_, Qt::Key_V, Qt::ControlModifier);
  // A one-character paste is padded to "z ". The pending typed "k" is sent as a keystroke, and the
  // paste then goes whole, without its trailing CRLF.
  EXPECT_EQ(Sent(3), (std::vector<std::string>{MsgCode(u"z "), MsgCode(u"k"), MsgCode(u"pasted words")}));
  const auto log = LogOf(*form_);
  // The log holds a header and three lines: the paste finished "k" as a line of its own.
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[1].text, "   z ");
  EXPECT_EQ(log[2].text, "   k");
  EXPECT_EQ(log[3].text, "   pasted words");
}

TEST_F(ChatFormTest, PlacedBottomRightWithItsSwitches) {
  const QRect screen = QGuiApplication::primaryScreen()->geometry();
  // Bottom-right of the primary screen, 40 pixels above the bottom edge.
  EXPECT_EQ(form_->pos(), QPoint(screen.width() - form_->width(), screen.height() - form_->height() - 40));
  EXPECT_EQ(form_->windowTitle(), Q(kHost) + " - Chat");
  EXPECT_TRUE(form_->windowFlags() & Qt::FramelessWindowHint);

  QPushButton* top = ButtonCaptioned("To Top");
  ASSERT_TRUE(top);
  top->click();
  EXPECT_TRUE(form_->windowFlags() & Qt::WindowStaysOnTopHint);
  EXPECT_EQ(top->text(), "Normal");
  // Changing window flags hides a Qt widget, so the form must show itself again. The switch also
  // leaves drops enabled.
  EXPECT_TRUE(form_->isVisible());
  EXPECT_TRUE(form_->acceptDrops());
  top->click();
  EXPECT_FALSE(form_->windowFlags() & Qt::WindowStaysOnTopHint);

  QPushButton* lock = ButtonCaptioned("Lock Chat Boxes");
  ASSERT_TRUE(lock);
  lock->click();
  EXPECT_TRUE(form_->LockBoxes());
  EXPECT_EQ(lock->text(), "Unlock Boxes");
  QPushButton* history = ButtonCaptioned("Hide History");
  ASSERT_TRUE(history);
  history->click();
  EXPECT_TRUE(form_->Log()->isHidden());
  EXPECT_EQ(history->text(), "Show History");
  // No desktop module, no file hand-off: neither button shows.
  EXPECT_FALSE(ButtonCaptioned("Desktop")->isVisible());
  EXPECT_FALSE(ButtonCaptioned("Send Files")->isVisible());
}

TEST_F(ChatFormTest, HistoryRoundTripAndRefusedFilesLeaveTheLog) {
  // Typed as an input method hands over a word.
  QKeyEvent word(QEvent::KeyPress, 0, Qt::NoModifier, QStringLiteral("سلام ok"));
  QApplication::sendEvent(form_, &word);
  QTest::keyClick(form_, Qt::Key_Return);
  hostChat_.Send(kHost, u"from the host");
  // The log holds five lines once my line and the host's message are in.
  ASSERT_TRUE(Wait([&] { return LogOf(*form_).size() == 5; }));
  QTemporaryDir dir;
  const QString file = dir.filePath("talk.hst");
  form_->SaveHistory(file);
  const chat::RichText before = FromDocument(*form_->Log()->document());

  TrdChatForm other;
  other.LoadHistory(file);
  // A fresh window loaded from the file holds the same rich text, bold included.
  EXPECT_EQ(FromDocument(*other.Log()->document()), before);
  EXPECT_EQ(LogOf(other)[4].text, "   from the host");
  EXPECT_TRUE(LogOf(other)[4].bold);

  // Not rich text, cut short, missing: refused, the log as it was.
  QFile plain(dir.filePath("plain.hst"));
  ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
  plain.write("just words\n");
  plain.close();
  QFile cut(dir.filePath("cut.hst"));
  QFile whole(file);
  ASSERT_TRUE(whole.open(QIODevice::ReadOnly));
  ASSERT_TRUE(cut.open(QIODevice::WriteOnly));
  // The first half of the saved bytes.
  cut.write(whole.readAll().left(static_cast<int>(whole.size() / 2)));
  cut.close();
  for (const QString& bad : {plain.fileName(), cut.fileName(), dir.filePath("missing.hst")}) {
    // Each bad file throws, and the log that was already loaded stays unchanged.
    EXPECT_ANY_THROW(other.LoadHistory(bad)) << bad.toStdString();
    EXPECT_EQ(FromDocument(*other.Log()->document()), before);
  }
  EXPECT_ANY_THROW(other.SaveHistory(dir.filePath("no/such/folder/x.hst")));
}

TEST_F(ChatFormTest, ClosingTheWindowLeavesTheRoomAndFreesIt) {
  form_->close();
  // Closing frees the window and leaves the room: the host counts no member, and the module no
  // longer holds a link for it.
  ASSERT_TRUE(Wait([&] { return form_.isNull(); }));
  ASSERT_TRUE(Wait([&] { return hostChat_.AmHostCnt() == 0; }));
  EXPECT_EQ(chat_.UIFor(kHost), nullptr);
}

}  // namespace
}  // namespace px::ui
