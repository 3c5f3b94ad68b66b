// Start-up pieces that need no gateway: the command-line switches, the folders, the settings
// files (machine description, "IsActive", run at logon), the event log, the single-instance
// hand-over, the viewer options and the incoming-connection texts.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>
#include <QRegularExpression>
#include <QSettings>
#include <QTimer>
#include <QtEndian>
#include <atomic>
#include <thread>

#include "app/app_settings.h"
#include "app/client_lib.h"
#include "app/control_module.h"
#include "app/event_log.h"
#include "app/host_module.h"
#include "app/incoming_connection_dialog.h"
#include "app/single_instance.h"
#include "app_env.h"

namespace px::app {
namespace {

using namespace std::chrono_literals;
using test::App;
using test::Pump;

// Returns an empty string when the file cannot be opened, so a missing file fails the later
// contains or endsWith checks instead of stopping the test; the bytes are decoded as UTF-8.
QString ReadFile(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

// Creates the parent folders first, because a fresh test root may not have them yet. Truncate
// makes a shorter rewrite drop the tail of the earlier contents. The ASSERT only returns from this
// helper, so the calling test goes on.
void WriteFile(const QString& path, const QByteArray& data) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  f.write(data);
}

// Each row gives an argument list, a switch name and the expected result. A value may follow as
// the next argument, after a colon, or glued to the letter, and "/P" and "/G" still match "p" and
// "g". An absent switch gives nullopt, while "-p" with nothing after it gives an empty string.
// "--machine-id ABC" yields no "p".
TEST(Switches, EveryWrittenFormGivesTheValue) {
  struct Case {
    QStringList args;
    const char* name;
    std::optional<QString> want;
  } cases[] = {
      {{"-p", "8080"}, "p", "8080"},
      {{"/p:8080"}, "p", "8080"},
      {{"-p8080"}, "p", "8080"},
      {{"/P", "8080"}, "p", "8080"},
      {{"-p:8080"}, "p", "8080"},
      {{"--connect", "123", "-g", "gate.example"}, "g", "gate.example"},
      {{"/G:gate.example"}, "g", "gate.example"},
      {{"--connect", "123"}, "g", std::nullopt},
      {{"--machine-id", "ABC"}, "p", std::nullopt},
      {{"-p"}, "p", QString()},
  };
  // The joined arguments are streamed into the message so a failure names its row.
  for (const Case& c : cases)
    EXPECT_EQ(FindSwitch(c.args, c.name), c.want) << c.args.join(' ').toStdString();
}

// Without switches the gateway is localhost on port 65217. "-tls" turns TLS on, and so does
// "-ca-file" alone, which also sets the CA file. Both login names are the HID with a "HOST#" or
// "CTRL#" prefix.
TEST(Switches, ClientsGetTheGatewayFromTheSwitchesOrTheDefaults) {
  App();
  TClientLib& lib = TClientLib::Instance();
  struct Case {
    QStringList args;
    std::string addr, port;
    bool tls;
    std::string caFile;
  } cases[] = {
      {{"--machine-id", "AB12"}, "localhost", "65217", false, ""},
      {{"--machine-id", "AB12", "-p", "8080"}, "localhost", "8080", false, ""},
      {{"--machine-id", "AB12", "/p:8080", "/g", "10.1.2.3"}, "10.1.2.3", "8080", false, ""},
      {{"--machine-id", "AB12", "-p8080", "-g:gate"}, "gate", "8080", false, ""},
      {{"--machine-id", "AB12", "-tls", "-g", "gate"}, "gate", "65217", true, ""},
      {{"--machine-id", "AB12", "-ca-file", "/etc/ca.pem"}, "localhost", "65217", true, "/etc/ca.pem"},
  };
  for (const Case& c : cases) {
    // The arguments live in the singleton library, so every row replaces them, and the test clears
    // them at the end for the tests that follow.
    lib.setArguments(c.args);
    // New clients for each row, so nothing a previous row set can carry over.
    TPxHttpGateClient host, control;
    lib.InitClient(host, cfHost);
    lib.InitClient(control, cfControl);
    EXPECT_EQ(host.GateAddr(), c.addr);
    EXPECT_EQ(host.GatePort(), c.port);
    EXPECT_EQ(control.GatePort(), c.port);
    EXPECT_EQ(host.Gate_SSL(), c.tls);
    EXPECT_EQ(control.Gate_SSL(), c.tls);
    EXPECT_EQ(control.Gate_CAFile(), c.caFile);
    EXPECT_EQ(toUtf8(host.LoginUserName()), "HOST#" + lib.HID());
    EXPECT_EQ(toUtf8(control.LoginUserName()), "CTRL#" + lib.HID());
  }
  TPxHttpGateClient cli;
  // A port that is not all digits makes InitClient throw invalid_argument.
  lib.setArguments({"--machine-id", "AB12", "-p", "80x"});
  EXPECT_THROW(lib.InitClient(cli, cfHost), std::invalid_argument);
  lib.setArguments({});
}

TEST(Settings, MachineDescriptionComesFromTheSystemFileWithDefaults) {
  App();
  const QString dir = test::TestRoot() + "/system";
  // Points system-scope native settings at the test folder, so the pexaldo.conf written below is
  // the file InitClient reads.
  QSettings::setPath(QSettings::NativeFormat, QSettings::SystemScope, dir);
  TClientLib& lib = TClientLib::Instance();
  lib.setArguments({"--machine-id", "AB12"});

  // Starts with no file: DisplayName falls back to ComputerName() and IsDiscoverable to true.
  QFile::remove(dir + "/SolvaneGroup/pexaldo.conf");
  TPxHttpGateClient plain;
  lib.InitClient(plain, cfHost);
  EXPECT_EQ(toUtf8(plain.LoginUserInfo()->asText(u"DisplayName")), ComputerName());
  EXPECT_TRUE(plain.LoginUserInfo()->asBoolean(u"IsDiscoverable"));

  // The keys sit at top level with no section, and IsDiscoverable=false overrides the default
  // true.
  WriteFile(dir + "/SolvaneGroup/pexaldo.conf", "DisplayName=Front desk\nOrganization=Solvane\nIsDiscoverable=false\n");
  TPxHttpGateClient described;
  lib.InitClient(described, cfHost);
  EXPECT_EQ(toUtf8(described.LoginUserInfo()->asText(u"DisplayName")), "Front desk");
  EXPECT_EQ(toUtf8(described.LoginUserInfo()->asText(u"Organization")), "Solvane");
  EXPECT_FALSE(described.LoginUserInfo()->asBoolean(u"IsDiscoverable"));

  // A file that is not a settings file at all: every value falls back.
  WriteFile(dir + "/SolvaneGroup/pexaldo.conf", QByteArray("\x00\xff[[[=\n\x01garbage", 15));
  TPxHttpGateClient corrupt;
  lib.InitClient(corrupt, cfHost);
  EXPECT_EQ(toUtf8(corrupt.LoginUserInfo()->asText(u"DisplayName")), ComputerName());
  EXPECT_TRUE(corrupt.LoginUserInfo()->asBoolean(u"IsDiscoverable"));
  // Removed so that later tests see no system file.
  QFile::remove(dir + "/SolvaneGroup/pexaldo.conf");
  lib.setArguments({});
}

// ReadIsActive returns its argument when nothing usable is stored. A stored false wins over a
// default of true. A non-boolean value under [StandAlone], and a binary file, both give the
// default back.
TEST(Settings, IsActiveIsStoredPerUserAndACorruptFileGivesTheDefault) {
  App();
  const QString file = test::TestRoot() + "/config/SolvaneGroup/pexaldo.conf";
  QFile::remove(file);
  EXPECT_TRUE(ReadIsActive(true));
  EXPECT_FALSE(ReadIsActive(false));
  ASSERT_TRUE(WriteIsActive(false));
  EXPECT_FALSE(ReadIsActive(true));
  // Checks the stored text form, not only the value read back.
  EXPECT_TRUE(ReadFile(file).contains("IsActive=false"));
  WriteFile(file, "[StandAlone]\nIsActive=perhaps\n");
  EXPECT_TRUE(ReadIsActive(true));
  WriteFile(file, QByteArray("\xff\xfe\x00garbage[", 11));
  EXPECT_TRUE(ReadIsActive(true));
  QFile::remove(file);
}

// The class path names the .desktop file in config/autostart. The first call clears any leftover
// entry, and its result is not checked because there may be nothing to remove.
TEST(Settings, RunAtLogonIsAnAutostartEntryNamedAfterTheClassPath) {
  App();
  const QString name = TSettings::Instance().ClassPath();
  EXPECT_EQ(name, "pexaldo.StandAlone");
  const QString file = test::TestRoot() + "/config/autostart/pexaldo.StandAlone.desktop";
  SetRunAtLogon(name, "/opt/pexaldo dir/pexaldo", false);
  EXPECT_FALSE(IsRunAtLogon(name));
  ASSERT_TRUE(SetRunAtLogon(name, "/opt/pexaldo dir/pexaldo", true));
  EXPECT_TRUE(IsRunAtLogon(name));
  // The path contains a space, so the Exec line must quote it.
  EXPECT_TRUE(ReadFile(file).contains("Exec=\"/opt/pexaldo dir/pexaldo\""));
  // Switching off deletes the file outright and needs no program path.
  ASSERT_TRUE(SetRunAtLogon(name, "", false));
  EXPECT_FALSE(QFile::exists(file));
  EXPECT_FALSE(IsRunAtLogon(name));
}

// Every folder ends with '/', so a file name can be appended directly, and each one already exists
// on disk.
TEST(Folders, AreCreatedUnderTheUserDataFolder) {
  App();
  const TPath& p = TOptions::Instance().Path();
  const QString data = test::TestRoot() + "/data/pexaldo/";
  EXPECT_EQ(p.LocalAppData(), data);
  EXPECT_EQ(p.Log(), data + "Log/");
  EXPECT_EQ(p.UserSettings(), data + "UserSettings/");
  for (const QString& dir : {p.LocalAppData(), p.CommonAppData(), p.Log(), p.UserSettings(), p.Bin()}) {
    EXPECT_TRUE(dir.endsWith('/')) << dir.toStdString();
    EXPECT_TRUE(QFileInfo(dir).isDir()) << dir.toStdString();
  }
}

TEST(EventLog, DailyAndUndatedFilesWithStampedLines) {
  App();
  TEventLog& log = TEventLog::Instance();
  log.setFolder(test::TestRoot() + "/log-test");
  // While inactive the log writes nothing, not even an empty daily file.
  log.setActive(false);
  log.Log("not written");
  EXPECT_FALSE(QFile::exists(log.DailyFile()));
  log.setActive(true);
  log.Log("Logged in.");
  log.LogError("Error X: y");
  const QString program = QFileInfo(ExecutablePath()).fileName();
  // The daily file is named program.yyyy_MM_dd.log, the error file program.log with no date.
  EXPECT_EQ(QFileInfo(log.DailyFile()).fileName(),
            program + "." + QDate::currentDate().toString("yyyy_MM_dd") + ".log");
  EXPECT_EQ(QFileInfo(log.ErrorFile()).fileName(), program + ".log");
  const QString daily = ReadFile(log.DailyFile());
  // The regex is anchored at both ends, so the daily file holds exactly the one stamped line. The
  // error line went only to the error file, and the inactive line went nowhere. Lines end in CRLF.
  EXPECT_TRUE(QRegularExpression("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}; Logged in\\.\r\n$")
                  .match(daily)
                  .hasMatch())
      << daily.toStdString();
  EXPECT_TRUE(ReadFile(log.ErrorFile()).endsWith("; Error X: y\r\n"));
}

// The later starts run on a worker thread, because CanStartApp waits for the running instance's
// answer while this thread must pump events for the server. Both get false. Each parameter,
// including non-Latin text, arrives separately, and the empty start still asks for a restore.
TEST(SingleInstance, ASecondStartHandsOverItsParametersAndEnds) {
  App();
  TSingleInst running;
  QStringList got;
  int restored = 0;
  running.OnProcessParam = [&](const QString& p) { got << p; };
  running.OnEnsureRestore = [&] { ++restored; };
  ASSERT_TRUE(running.Listen());

  std::atomic<int> done{0};
  bool second = true, third = true;
  std::thread a([&] {
    TSingleInst s;
    second = s.CanStartApp({"--connect", "123456789", "شناسه"});
    TSingleInst t;
    third = t.CanStartApp({});
    done = 1;
  });
  ASSERT_TRUE(Pump([&] { return done.load() == 1; }, 15s));
  a.join();
  EXPECT_FALSE(second);
  EXPECT_FALSE(third);
  // The restore can arrive after CanStartApp has returned, so events are pumped again; the EXPECTs
  // below do the judging.
  Pump([&] { return restored == 2; }, 2s);
  EXPECT_EQ(got, (QStringList{"--connect", "123456789", "شناسه"}));
  EXPECT_EQ(restored, 2);
}

// A hand-written 12-byte little-endian header is sent: a first word the server does not accept, a
// second word, and the block length, followed by the block. The server answers with a 4-byte 0 and
// passes on no parameter.
TEST(SingleInstance, AnotherTagIsAnsweredZeroAndChangesNothing) {
  App();
  TSingleInst running;
  QStringList got;
  running.OnProcessParam = [&](const QString& p) { got << p; };
  ASSERT_TRUE(running.Listen());
  std::atomic<int> answer{-1};
  std::thread raw([&] {
    QLocalSocket s;
    s.connectToServer(running.ServerName());
    // Returns without an answer, so the Pump below times out and fails the test.
    if (!s.waitForConnected(5000))
      return;
    const QByteArray block = TSingleInst::EncodeParams({"x"});
    QByteArray msg(12, '\0');
    qToLittleEndian<quint32>(0x4A, msg.data());
    qToLittleEndian<quint32>(0x12345678, msg.data() + 4);
    qToLittleEndian<quint32>(block.size(), msg.data() + 8);
    s.write(msg + block);
    s.waitForBytesWritten(5000);
    QByteArray reply;
    // The reply may arrive in pieces, so reading goes on until 4 bytes are in.
    while (reply.size() < 4 && s.waitForReadyRead(5000))
      reply += s.readAll();
    if (reply.size() >= 4)
      answer = static_cast<int>(qFromLittleEndian<quint32>(reply.constData()));
  });
  ASSERT_TRUE(Pump([&] { return answer.load() != -1; }, 10s));
  raw.join();
  EXPECT_EQ(answer.load(), 0);
  EXPECT_TRUE(got.isEmpty());
}

TEST(SingleInstance, NobodyRunningMeansGoOn) {
  App();
  TSingleInst alone;
  // With no server listening, the start goes ahead.
  EXPECT_TRUE(alone.CanStartApp({"--connect", "1"}));
  EXPECT_EQ(TSingleInst::DecodeParams(TSingleInst::EncodeParams({"a", "ب c"})), (QStringList{"a", "ب c"}));
  // A block with an embedded NUL decodes to an empty list, not to part of one.
  EXPECT_EQ(TSingleInst::DecodeParams(QByteArray("a\0b", 3)), QStringList{});
}

TEST(ViewerOptions, HoldExactlyTheDefaults) {
  TPxRecord o;
  FillViewerOptions(o);
  for (const char16_t* on : {u"KeyMapping", u"SmoothView", u"ForceCursor", u"CaptureLayeredWindows", u"UseMirrorDriver",
                             u"UseMouseDriver", u"CaptureAllMonitors"}) {
    EXPECT_TRUE(o.asBoolean(on)) << toUtf8(on);
  }
  EXPECT_EQ(o.asInteger(u"ColorLimit"), 8);
  for (const char16_t* zero : {u"FrameRate", u"SendScreenInBlocks", u"SendScreenRefineBlocks", u"SendScreenRefineDelay",
                               u"SendScreenSizeLimit", u"ColorReducePercent"}) {
    EXPECT_EQ(o.asInteger(zero), 0) << toUtf8(zero);
  }
  EXPECT_FALSE(o.asBoolean(u"HideDesktop"));
  EXPECT_FALSE(o.asBoolean(u"WithExplorer"));
  // Pins the field count, so an extra field fails here even when every checked value still reads
  // right.
  EXPECT_EQ(o.Count(), 14);
}

TEST(IncomingQuestion, TextsAndAnswers) {
  App();
  EXPECT_EQ(QuestionText("PC1", "PC1 - ali", "Org").toStdString(),
            "از سیستم PC1 [PC1 - ali] Org درخواست دارند روی سیستم شما ریموت شوند.\r\n"
            "در صورتی که میخواهید بر روی سیستم شما ریموت شوند کلید «بلی» را انتخاب کنید.");
  EXPECT_EQ(QuestionTitle("PC1", "PC1 - ali", "Org").toStdString(), "درخواست ریموت از PC1 PC1 - ali Org");
  // A name with a place marker in it stays as typed.
  EXPECT_TRUE(QuestionText("%2", "b", "c").startsWith("از سیستم %2 [b] c"));

  struct Case {
    QString button;  // empty: the default button
    bool allowed;
  } cases[] = {{"", true}, {"پذیرش", true}, {"رد", false}};
  for (const Case& c : cases) {
    // Answers the next dialog by pressing the button with this caption, or the default button when
    // it is empty, and records the title and text shown.
    test::DialogAnswer answer(c.button);
    EXPECT_EQ(TIncomingConnectionAlertForm::Ask("text", "title"), c.allowed) << c.button.toStdString();
    EXPECT_EQ(answer.Title(), "دسترسی از دور");
    EXPECT_TRUE(answer.Text().contains("title"));
  }
  // The close box refuses.
  TIncomingConnectionAlertForm form;
  // The timer fires inside the dialog's own modal loop, since exec blocks until then.
  QTimer::singleShot(50, &form, [&form] { form.close(); });
  EXPECT_NE(form.exec(), QDialog::Accepted);
}

}  // namespace
}  // namespace px::app
