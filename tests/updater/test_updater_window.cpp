// The real pexaldo-updater program on a private Xvfb against a real HTTPS server: what the window
// says, what it leaves in the starter script and update/, and how it closes, driven with xdotool.
// Screenshots go to <build>/tests/updater/screens/ for a person to look at.
#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QThread>

#include "update_test_site.h"
#include "updater/updater_options.h"
#include "x11_test_env.h"

namespace px::updater {
namespace {

using test::ReadAll;
using test::UpdateTestSite;

// Status text the program reports when the list holds nothing newer than the running version.
const QString kUpToDate = QString::fromUtf8("سیستم شما به روز میباشد.");
// Prefix of every error status. The tamper test expects such a status to end in a bracketed code.
const QString kErrorStart = QString::fromUtf8("خطا: ");

// Runs a copy of the real updater on the test display and collects its standard error, where
// status lines appear, into trace_.
class UpdaterProgram {
 public:
  // The program is copied into the site's work folder (its installation folder) and runs in
  // currentDir, the work folder by default.
  UpdaterProgram(const UpdateTestSite& site,
                 const std::string& display,
                 QStringList extra = {},
                 const QString& currentDir = {})
      : program_(site.WorkDir() + "/pexaldo-updater") {
    // QFile::copy does not overwrite an existing file, so a copy left from an earlier test is
    // removed first.
    QFile::remove(program_);
    if (!QFile::copy(PEXALDO_UPDATER_EXE, program_))
      throw std::runtime_error("cannot copy the updater");
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", QString::fromStdString(display));
    // Dropped so the program opens real windows on the given X display rather than on a platform
    // forced by the environment.
    env.remove("QT_QPA_PLATFORM");
    env.insert("LSAN_OPTIONS", "suppressions=" PEXALDO_SOURCE_DIR "/tests/updater/lsan.supp");
    process_.setProcessEnvironment(env);
    process_.setWorkingDirectory(currentDir.isEmpty() ? site.WorkDir() : currentDir);
    // extra comes last, so an option there overrides the site's.
    process_.start(program_, QStringList{"--url", site.ListUrl().toString(), "--ca-file", site.CaFile(), "--public-key",
                                         site.PublicKey(), "--timeout", "5"} +
                                 extra);
    // A program that does not start throws, so the test fails before it waits for any window.
    if (!process_.waitForStarted(10000))
      throw std::runtime_error("the updater does not start");
  }
  ~UpdaterProgram() {
    // Kills a program still running, so a failed assertion does not leave its windows open for the
    // next test.
    if (process_.state() != QProcess::NotRunning) {
      process_.kill();
      process_.waitForFinished(10000);
    }
  }

  const QString& Program() const { return program_; }
  // Process id, used by xdotool --pid to find this program's windows.
  QString Pid() const { return QString::number(process_.processId()); }

  // Waits for a status line ("Updater::" + text) that starts with start; returns it, or "" on timeout.
  QString WaitForStatus(const QString& start, int timeoutMs = 30000) {
    QElapsedTimer clock;
    clock.start();
    for (;;) {
      // The whole trace is rescanned on every pass, so a line already read during an earlier wait
      // still matches. mid(9) strips the nine characters of "Updater::".
      trace_ += QString::fromUtf8(process_.readAllStandardError());
      for (const QString& line : trace_.split('\n'))
        if (line.startsWith("Updater::" + start))
          return line.mid(9);
      // Gives up on timeout, and also as soon as the program has ended, since no more lines can
      // come.
      if (clock.elapsed() > timeoutMs || process_.state() == QProcess::NotRunning)
        return {};
      process_.waitForReadyRead(100);
    }
  }
  const QString& Trace() const { return trace_; }

  // The exit code, or -1 when it has not ended in time.
  int WaitForExit(int timeoutMs = 30000) {
    // A crash also gives -1, like a timeout.
    if (!process_.waitForFinished(timeoutMs) || process_.exitStatus() != QProcess::NormalExit)
      return -1;
    // Reads the last standard error output so Trace() shows the end of the run.
    trace_ += QString::fromUtf8(process_.readAllStandardError());
    return process_.exitCode();
  }
  bool Running() const { return process_.state() != QProcess::NotRunning; }

 private:
  QString program_;
  QProcess process_;
  QString trace_;
};

class UpdaterWindowTest : public ::testing::Test {
 protected:
  std::string Shell(const std::string& command) { return test::ShellOn(xvfb_.DisplayName(), command); }

  // Visible windows of the program, oldest first.
  QStringList Windows(const UpdaterProgram& program) {
    // xdotool prints one window id per line. SkipEmptyParts drops the empty piece after the final
    // newline.
    return QString::fromStdString(Shell("xdotool search --onlyvisible --pid " + program.Pid().toStdString()))
        .split('\n', Qt::SkipEmptyParts);
  }
  bool WaitForWindows(const UpdaterProgram& program, int count) {
    // Waits up to 30 s for exactly count visible windows.
    return test::WaitUntil([&] { return Windows(program).size() == count; }, std::chrono::seconds(30));
  }
  void Key(const QString& window, const char* key) {
    // --sync waits until the focus has moved, so the key goes to this window.
    Shell("xdotool windowfocus --sync " + window.toStdString() + " key " + key);
  }
  // Size of a window as "WxH".
  std::string Size(const QString& window) {
    const std::string info = Shell("xdotool getwindowgeometry " + window.toStdString());
    const auto at = info.find("Geometry: ");
    // Cuts the text after "Geometry: " up to the end of its line, so "  Geometry: 500x190\n" gives
    // "500x190". Without that marker the whole output is returned, which a failing assertion then
    // prints.
    return at == std::string::npos ? info : info.substr(at + 10, info.find('\n', at) - at - 10);
  }
  void Screenshot(const char* name) {
    const QString dir = PEXALDO_BINARY_DIR "/tests/updater/screens";
    QDir().mkpath(dir);
    // Saves the whole root window with ImageMagick's import.
    Shell("import -window root " + (dir + "/" + name + ".png").toStdString());
  }
  QByteArray Starter() const { return ReadAll(site_.WorkDir() + "/starter.sh"); }
  // The line the program leaves in starter.sh to start itself again in the background, with its
  // path in single quotes.
  static QByteArray RestartLine(const UpdaterProgram& program) { return "'" + program.Program().toUtf8() + "' &\n"; }

  test::XvfbServer xvfb_{800, 600};
  UpdateTestSite site_;
};

TEST_F(UpdaterWindowTest, UpToDateSaysSoAndClosesByItselfLeavingOnlyTheRestartLine) {
  // One entry is older and one equals the running version, so nothing is newer.
  site_.PublishList(UpdateList{kProductName, {{"0.0.9", true, {}, {"echo old"}}, {PEXALDO_VERSION, true, {}, {"x"}}}});
  site_.StartServer();
  // A script left from an earlier run must be replaced, not appended to.
  test::WriteAll(site_.WorkDir() + "/starter.sh", "echo left from an earlier run\n");
  UpdaterProgram program(site_, xvfb_.DisplayName());
  ASSERT_TRUE(WaitForWindows(program, 1));
  const QString window = Windows(program).first();
  EXPECT_EQ(Size(window), "500x190");
  EXPECT_EQ(program.WaitForStatus(kUpToDate), kUpToDate) << program.Trace().toStdString();
  Screenshot("up_to_date");
  // The program is still open after showing the status; it then ends by itself with code 0.
  EXPECT_TRUE(program.Running());
  EXPECT_EQ(program.WaitForExit(), 0) << program.Trace().toStdString();
  EXPECT_EQ(Starter(), "#!/bin/sh\n" + RestartLine(program));
  // When nothing is updated, no local copy of the list is kept.
  EXPECT_FALSE(QFile::exists(site_.WorkDir() + "/update/update.xml"));
}

TEST_F(UpdaterWindowTest, StartedElsewhereTheScriptsOfBothFoldersGoAndOnlyTheRestartLineIsLeft) {
  site_.PublishList(UpdateList{kProductName, {}});
  site_.StartServer();
  const QString elsewhere = site_.Path("elsewhere");
  test::WriteAll(elsewhere + "/starter.sh", "echo from the current folder\n");
  test::WriteAll(site_.WorkDir() + "/starter.sh", "echo from an earlier run\n");
  // Started in another folder: its starter.sh is removed, and the one in the installation folder
  // is rewritten.
  UpdaterProgram program(site_, xvfb_.DisplayName(), {}, elsewhere);
  EXPECT_EQ(program.WaitForExit(), 0) << program.Trace().toStdString();
  EXPECT_FALSE(QFile::exists(elsewhere + "/starter.sh"));
  EXPECT_EQ(Starter(), "#!/bin/sh\n" + RestartLine(program));
}

TEST_F(UpdaterWindowTest, TwoUpdatesAreDownloadedAndScriptedInOrderThenYesEndsTheProgram) {
  // 2 << 20 is 2097152 bytes for the first file.
  QByteArray program1(2 << 20, 'a'), program2 = "second version";
  site_.PublishList(UpdateList{
      kProductName,
      {{"9.2", true, {site_.PutFile("pexaldo", program2)}, {"cp update/pexaldo pexaldo", "echo 9.2 > version"}},
       {"9.1", true, {site_.PutFile("lib/big.so", program1)}, {"cp update/lib/big.so big.so"}}}});
  site_.StartServer();
  UpdaterProgram program(site_, xvfb_.DisplayName());
  ASSERT_TRUE(WaitForWindows(program, 2)) << program.Trace().toStdString();  // the closing question
  Screenshot("closing_question");
  // Return presses the default Yes of the closing question.
  Key(Windows(program).last(), "Return");  // Yes is the default answer
  EXPECT_EQ(program.WaitForExit(), 0) << program.Trace().toStdString();
  // The trace holds a status line for each of the two files downloaded.
  EXPECT_TRUE(program.Trace().contains(QString::fromUtf8("دانلود فایل 1")));
  EXPECT_TRUE(program.Trace().contains(QString::fromUtf8("دانلود فایل 2")));
  EXPECT_EQ(Starter(), "#!/bin/sh\ncp update/lib/big.so big.so\ncp update/pexaldo pexaldo\necho 9.2 > version\n" +
                           RestartLine(program));
  EXPECT_EQ(ReadAll(site_.WorkDir() + "/update/lib/big.so"), program1);
  EXPECT_EQ(ReadAll(site_.WorkDir() + "/update/pexaldo"), program2);
}

TEST_F(UpdaterWindowTest, NoKeepsTheProgramAndItsScriptUntilCloseIsPressed) {
  site_.PublishList(UpdateList{kProductName, {{"9.1", true, {site_.PutFile("a", "A")}, {"cp update/a a"}}}});
  site_.StartServer();
  UpdaterProgram program(site_, xvfb_.DisplayName());
  ASSERT_TRUE(WaitForWindows(program, 2)) << program.Trace().toStdString();
  // Escape answers No; only the main window remains.
  Key(Windows(program).last(), "Escape");  // No
  ASSERT_TRUE(WaitForWindows(program, 1));
  // After No the script holds the update lines but not yet the restart line.
  EXPECT_EQ(Starter(), "#!/bin/sh\ncp update/a a\n");
  Screenshot("after_no");
  EXPECT_TRUE(program.Running());
  Key(Windows(program).first(), "Return");  // "بستن" is the default button
  EXPECT_EQ(program.WaitForExit(), 0) << program.Trace().toStdString();
  // Closing the program afterwards appends the restart line after the update lines.
  EXPECT_EQ(Starter(), "#!/bin/sh\ncp update/a a\n" + RestartLine(program));
}

TEST_F(UpdaterWindowTest, ATamperedFileShowsTheErrorPreparesNothingAndStaysClosable) {
  site_.PublishList(UpdateList{kProductName, {{"9.1", true, {site_.PutFile("a", "good bytes")}, {"cp update/a a"}}}});
  // The list was signed over the hash of "good bytes", but the server now sends other bytes of the
  // same length.
  test::WriteAll(site_.ListFolder() + "/a", "evil bytes");
  site_.StartServer();
  UpdaterProgram program(site_, xvfb_.DisplayName());
  const QString status = program.WaitForStatus(kErrorStart);
  EXPECT_TRUE(status.endsWith("[1007]")) << status.toStdString();
  Screenshot("error");
  // Waits a moment to show that an error does not end the program by itself.
  QThread::msleep(500);
  ASSERT_TRUE(program.Running());
  EXPECT_EQ(QDir(site_.WorkDir() + "/update").entryList(QDir::Files), QStringList());
  Key(Windows(program).first(), "Escape");  // "بستن" is also the cancel button
  EXPECT_EQ(program.WaitForExit(), 0) << program.Trace().toStdString();
  EXPECT_EQ(Starter(), "#!/bin/sh\n" + RestartLine(program));
}

TEST_F(UpdaterWindowTest, CloseEndsAStalledDownloadAtOnceAndLeavesNoPartialFile) {
  site_.PublishList(UpdateList{kProductName, {{"9.1", true, {site_.PutFile("a", QByteArray(100000, 'a'))}, {"x"}}}});
  // The server stops sending after 5000 bytes. A 600 s timeout means only Close can end the
  // download.
  site_.StartServer(/*stallAfter=*/5000);
  UpdaterProgram program(site_, xvfb_.DisplayName(), {"--timeout", "600"});
  ASSERT_FALSE(program.WaitForStatus(QString::fromUtf8("دانلود فایل 1")).isEmpty()) << program.Trace().toStdString();
  // The file being downloaded is written as a.part until it is complete.
  ASSERT_TRUE(test::WaitUntil([&] { return QFile::exists(site_.WorkDir() + "/update/a.part"); }));
  Key(Windows(program).first(), "Escape");
  EXPECT_EQ(program.WaitForExit(), 0) << program.Trace().toStdString();
  EXPECT_EQ(QDir(site_.WorkDir() + "/update").entryList(QDir::Files), QStringList());
  EXPECT_EQ(Starter(), "#!/bin/sh\n" + RestartLine(program));
}

TEST_F(UpdaterWindowTest, SilentRunShowsNoWindowAndEndsWithAFailureCodeOnError) {
  site_.PublishList(UpdateList{kProductName, {}});
  site_.StartServer();
  // The later --url overrides the site's. Nothing listens on port 1, so fetching the list fails
  // without a window.
  UpdaterProgram program(site_, xvfb_.DisplayName(), {"/silent", "--url", "http://localhost:1/dl/update/update.xml"});
  EXPECT_FALSE(program.WaitForStatus(kErrorStart).isEmpty()) << program.Trace().toStdString();
  EXPECT_TRUE(Windows(program).isEmpty());
  EXPECT_EQ(program.WaitForExit(), 1);
}

}  // namespace
}  // namespace px::updater
