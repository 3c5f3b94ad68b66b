// The download engine against a real HTTPS server on loopback: what is prepared when the list is
// good, and that every kind of bad list, file, key, certificate or server leaves nothing prepared.
#include "updater/web_update.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QEventLoop>
#include <QFile>
#include <QNetworkReply>
#include <QTimer>

#include <functional>

#include "update_test_site.h"
#include "updater/list_maker.h"
#include "updater/updater_options.h"

namespace px::updater {
namespace {

using test::ReadAll;
using test::UpdateTestSite;
using test::WriteAll;

// What one Run saw through the WebUpdate callbacks.
struct RunResult {
  bool finished = false, noUpdates = false, updated = false;
  int errorCode = 0;
  QString errorText;
  QStringList ranVersions;  // OnRunUpdate, in call order
  QList<QStringList> scripts;
  int terminatingCalls = 0;
  // -1 means no progress callback came.
  qint64 lastProgress = -1, lastTotal = -1;
};

class WebUpdateTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Static because QCoreApplication keeps using argc and argv for its whole life. Only one
    // application object is made for the whole test program.
    static int argc = 1;
    static char name[] = "test_web_update";
    static char* argv[] = {name, nullptr};
    if (!QCoreApplication::instance())
      new QCoreApplication(argc, argv);
  }

  WebUpdateSettings Settings(const QUrl& url) const {
    WebUpdateSettings s;
    s.productName = kProductName;
    s.listUrl = url;
    s.updateDir = site_.WorkDir() + "/update";
    s.actualUpdateInfoFile = site_.WorkDir() + "/update/update.xml";
    // Running version 1.0. The 2000 ms timeout shows up in the stall case as "no data for 2 s".
    s.currentVersion = "1.0";
    s.publicKeyPem = ReadAll(site_.PublicKey());
    s.caFile = site_.CaFile();
    s.timeoutMs = 2000;
    return s;
  }

  RunResult Run(const WebUpdateSettings& settings) {
    RunResult r;
    QEventLoop loop;
    // The loop runs until one of the ending callbacks quits it, or until 60 s have passed; then
    // finished stays false.
    WebUpdate update(settings);
    auto end = [&] {
      r.finished = true;
      loop.quit();
    };
    update.OnNoUpdatesFound = [&] {
      r.noUpdates = true;
      end();
    };
    update.OnError = [&](int, const QString& text, int code) {
      r.errorText = text;
      r.errorCode = code;
      end();
    };
    update.OnDownloadProgress = [&](int, qint64 got, qint64 total) {
      r.lastProgress = got;
      r.lastTotal = total;
    };
    update.OnRunUpdate = [&](const UpdateEntry& entry, bool& canRun, QString&) {
      r.ranVersions << entry.version;
      r.scripts << entry.scriptLines;
      // Only an update that does not need the program to end is allowed to run its script at once.
      canRun = !entry.needsTerminate;
    };
    // quit() takes effect once the current call returns, so a terminating question still follows.
    update.OnUpdated = [&] {
      r.updated = true;
      end();
    };
    // Counts how often the program is asked to end.
    update.OnTerminating = [&](bool&) { ++r.terminatingCalls; };
    // Start is deferred so it runs inside loop.exec(). An ending callback can then only quit a
    // loop that is already running.
    QTimer::singleShot(0, &update, [&] { update.Start(); });
    QTimer::singleShot(60000, &loop, &QEventLoop::quit);
    loop.exec();
    return r;
  }

  // Every file under the work folder, relative to it.
  QStringList WorkFiles() const {
    QStringList files;
    // Hidden files count too, and subfolders are searched.
    QDirIterator it(site_.WorkDir(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
      files << QDir(site_.WorkDir()).relativeFilePath(it.next());
    // Sorted so that comparisons do not depend on the order of the folder listing.
    files.sort();
    return files;
  }

  UpdateTestSite site_;
};

TEST_F(WebUpdateTest, NoNewerVersionPreparesNothing) {
  site_.PutFile("pexaldo", "old program");
  site_.PublishList(
      UpdateList{kProductName, {{"0.9", true, {site_.PutFile("pexaldo", "p")}, {"x"}}, {"1.0.0", true, {}, {"y"}}}});
  site_.StartServer();
  const RunResult r = Run(Settings(site_.ListUrl()));
  EXPECT_TRUE(r.noUpdates) << r.errorText.toStdString();
  EXPECT_TRUE(r.ranVersions.isEmpty());
  EXPECT_EQ(WorkFiles(), QStringList());
}

TEST_F(WebUpdateTest, TwoUpdatesArePreparedOldestFirstThenRememberedInTheLocalCopy) {
  const QByteArray program(300000, 'P'), library = "library bytes";
  QByteArray blob(70000, '\0');
  // Bytes i*7 truncated to char, which covers every byte value.
  for (int i = 0; i < blob.size(); ++i)
    blob[i] = static_cast<char>(i * 7);
  // Listed newest first: the order of preparing comes from the versions.
  const UpdateList list{kProductName,
                        {{"1.10",
                          true,
                          {site_.PutFile("pexaldo", program), site_.PutFile("lib/core.so", library)},
                          {"cp update/pexaldo pexaldo", "cp update/lib/core.so lib/core.so"}},
                         {"1.9.1", true, {site_.PutFile("blob.bin", blob)}, {"cp update/blob.bin blob.bin"}},
                         {"1.0", true, {}, {"never"}}}};
  site_.PublishList(list);
  site_.StartServer();
  const RunResult r = Run(Settings(site_.ListUrl()));
  ASSERT_TRUE(r.updated) << r.errorText.toStdString();
  // Versions are compared number by number: 1.9.1 comes before 1.10 because 9 < 10. The entry 1.0
  // equals the running version and is skipped.
  EXPECT_EQ(r.ranVersions, (QStringList{"1.9.1", "1.10"}));
  EXPECT_EQ(r.scripts, (QList<QStringList>{{"cp update/blob.bin blob.bin"},
                                           {"cp update/pexaldo pexaldo", "cp update/lib/core.so lib/core.so"}}));
  // One question to end the program for the whole run, not one per update.
  EXPECT_EQ(r.terminatingCalls, 1);
  // The last progress is for the last file of the newest update: "library bytes" is 13 bytes.
  EXPECT_EQ(r.lastProgress, library.size());
  EXPECT_EQ(r.lastTotal, library.size());
  // The list and its signature are kept in update/ beside the downloaded files.
  EXPECT_EQ(WorkFiles(), (QStringList{"update/blob.bin", "update/lib/core.so", "update/pexaldo", "update/update.xml",
                                      "update/update.xml.sig"}));
  EXPECT_EQ(ReadAll(site_.WorkDir() + "/update/pexaldo"), program);
  EXPECT_EQ(ReadAll(site_.WorkDir() + "/update/blob.bin"), blob);
  EXPECT_EQ(ReadAll(site_.WorkDir() + "/update/update.xml"), ReadAll(site_.ListFolder() + "/update.xml"));

  // The local copy now names 1.10: the same list holds nothing new.
  const RunResult again = Run(Settings(site_.ListUrl()));
  EXPECT_TRUE(again.noUpdates) << again.errorText.toStdString();
}

TEST_F(WebUpdateTest, AFileThatTwoUpdatesBringIsPreparedInItsNewestForm) {
  // The 2.0 entry names a hash that the served pexaldo ("newest") does not match. The run can only
  // succeed if the file is fetched once, in its 3.0 form.
  const UpdateFile older{"pexaldo", 5, QCryptographicHash::hash("older", QCryptographicHash::Sha256)};
  site_.PublishList(UpdateList{kProductName,
                               {{"2.0", true, {older}, {"cp update/pexaldo pexaldo"}},
                                {"3.0", true, {site_.PutFile("pexaldo", "newest")}, {"cp update/pexaldo pexaldo"}}}});
  site_.StartServer();
  const RunResult r = Run(Settings(site_.ListUrl()));
  ASSERT_TRUE(r.updated) << r.errorText.toStdString();
  // Both versions still hand over their scripts, in order.
  EXPECT_EQ(r.ranVersions, (QStringList{"2.0", "3.0"}));
  EXPECT_EQ(ReadAll(site_.WorkDir() + "/update/pexaldo"), "newest");
}

TEST_F(WebUpdateTest, AnUpdateThatNeedsNoEndRunsItsScriptHere) {
  site_.PublishList(UpdateList{
      kProductName,
      {{"2.0", false, {site_.PutFile("a.txt", "A")}, {"cp update/a.txt ran.txt", "echo second >> ran.txt"}}}});
  site_.StartServer();
  const QString before = QDir::currentPath();
  // The script's relative paths resolve against the current folder, so the test moves into the
  // work folder and returns afterwards.
  QDir::setCurrent(site_.WorkDir());
  const RunResult r = Run(Settings(site_.ListUrl()));
  QDir::setCurrent(before);
  ASSERT_TRUE(r.updated) << r.errorText.toStdString();
  EXPECT_EQ(r.terminatingCalls, 0);
  // cp writes "A", then echo appends "second\n", giving "Asecond\n".
  EXPECT_EQ(ReadAll(site_.WorkDir() + "/ran.txt"), "Asecond\n");
}

TEST_F(WebUpdateTest, AFailingScriptIsAnError) {
  // "false" fails. The error must carry the output printed before it, and the last line must not
  // run.
  site_.PublishList(UpdateList{kProductName, {{"2.0", false, {}, {"echo about to fail", "false", "echo not here"}}}});
  site_.StartServer();
  const RunResult r = Run(Settings(site_.ListUrl()));
  EXPECT_EQ(r.errorCode, kErrScript);
  EXPECT_TRUE(r.errorText.contains("about to fail")) << r.errorText.toStdString();
  // A failed script leaves no local copy of the list, so the update counts as not done.
  EXPECT_FALSE(QFile::exists(site_.WorkDir() + "/update/update.xml"));
}

TEST_F(WebUpdateTest, AListMadeWithMakeListIsPreparedAsPublished) {
  const QByteArray program(123457, 'p');
  test::WriteAll(site_.ListFolder() + "/pexaldo", program);
  // Names with a space and with #, % and ? must survive the trip through the download address.
  test::WriteAll(site_.ListFolder() + "/share/read me.txt", "text");
  test::WriteAll(site_.ListFolder() + "/share/#1 100%?.txt", "odd name");
  test::WriteAll(site_.ListFolder() + "/update.xml", "an earlier list, not a file of the update");
  test::WriteAll(site_.Path("lines.txt"), "cp update/pexaldo pexaldo\n\ncp 'update/share/read me.txt' .\n");
  UpdaterOptions options;
  options.listDir = site_.ListFolder();
  options.keyFile = site_.PrivateKey();
  options.version = "4.5.6";
  options.scriptFile = site_.Path("lines.txt");
  // MakeUpdateList returns an empty string on success.
  ASSERT_EQ(MakeUpdateList(options), "");
  site_.StartServer();
  const RunResult r = Run(Settings(site_.ListUrl()));
  ASSERT_TRUE(r.updated) << r.errorText.toStdString();
  EXPECT_EQ(r.ranVersions, QStringList{"4.5.6"});
  EXPECT_EQ(r.scripts, (QList<QStringList>{{"cp update/pexaldo pexaldo", "cp 'update/share/read me.txt' ."}}));
  EXPECT_EQ(r.terminatingCalls, 1);
  EXPECT_EQ(ReadAll(site_.WorkDir() + "/update/pexaldo"), program);
  EXPECT_EQ(ReadAll(site_.WorkDir() + "/update/share/read me.txt"), "text");
  EXPECT_EQ(ReadAll(site_.WorkDir() + "/update/share/#1 100%?.txt"), "odd name");
}

TEST_F(WebUpdateTest, MakeListRefusesBadInputAndWritesNothing) {
  test::WriteAll(site_.ListFolder() + "/pexaldo", "p");
  const struct {
    const char* what;
    QString key, version, folder;
    const char* reason;
  } cases[] = {
      {"not a version", site_.PrivateKey(), "1.x", site_.ListFolder(), "not dotted numbers"},
      {"a public key", site_.PublicKey(), "1.0", site_.ListFolder(), "not an Ed25519 private key"},
      {"a key of another kind", site_.Path("pki/ca.key"), "1.0", site_.ListFolder(), "not an Ed25519 private key"},
      {"no key file", site_.Path("pki/none.pem"), "1.0", site_.ListFolder(), "cannot read"},
      {"no folder", site_.PrivateKey(), "1.0", site_.Path("nowhere"), "no folder"},
  };
  for (const auto& c : cases) {
    UpdaterOptions options;
    options.listDir = c.folder;
    options.keyFile = c.key;
    options.version = c.version;
    const QString error = MakeUpdateList(options);
    EXPECT_TRUE(error.contains(c.reason)) << c.what << ": " << error.toStdString();
    // No case may leave a list behind.
    EXPECT_FALSE(QFile::exists(site_.ListFolder() + "/update.xml")) << c.what;
  }
}

// Each case breaks one thing; each must end in an error that names it and leave nothing prepared.
struct BrokenCase {
  const char* name;
  std::function<void(UpdateTestSite&, WebUpdateSettings&)> breakIt;
  int code;
  const char* textPart;
  // -1 means the server does not stall.
  qint64 stallAfter = -1;
};

TEST_F(WebUpdateTest, EveryBrokenPieceLeavesNothingPrepared) {
  const QByteArray big(200000, 'B');
  // Two updates; file "two" belongs to the newer one, 3.0.
  const auto goodList = [&](UpdateTestSite& site) {
    return UpdateList{kProductName,
                      {{"2.0", true, {site.PutFile("one", "first update")}, {"cp update/one one"}},
                       {"3.0", true, {site.PutFile("two", big)}, {"cp update/two two"}}}};
  };
  const std::vector<BrokenCase> cases = {
      {"tampered file in the second update",
       [&](UpdateTestSite& site, WebUpdateSettings&) {
         site.PublishList(goodList(site));
         QByteArray other = big;
         // One byte changed while the size stays the same, so only the SHA-256 check can catch it.
         other[1000] = 'X';
         test::WriteAll(site.ListFolder() + "/two", other);
       },
       kErrFileHash, "SHA-256"},
      {"truncated file",
       [&](UpdateTestSite& site, WebUpdateSettings&) {
         site.PublishList(goodList(site));
         // 1000 of the 200000 bytes are served.
         test::WriteAll(site.ListFolder() + "/two", big.left(1000));
       },
       kErrFileSize, "size 1000"},
      {"file longer than the list says",
       [&](UpdateTestSite& site, WebUpdateSettings&) {
         site.PublishList(goodList(site));
         test::WriteAll(site.ListFolder() + "/two", big + "more");
       },
       kErrFileSize, "larger"},
      {"missing file",
       [&](UpdateTestSite& site, WebUpdateSettings&) {
         site.PublishList(goodList(site));
         // A missing file ends with the HTTP status as the error code and the file's path in the
         // text.
         QFile::remove(site.ListFolder() + "/two");
       },
       404, "dl/update/two"},
      {"tampered list",
       [&](UpdateTestSite& site, WebUpdateSettings&) {
         site.PublishList(goodList(site));
         QByteArray list = ReadAll(site.ListFolder() + "/update.xml");
         // The list is changed after it was signed, so its signature no longer matches.
         list.replace("cp update/one one", "rm -rf /tmp/x");
         test::WriteAll(site.ListFolder() + "/update.xml", list);
       },
       kErrBadSignature, "does not match"},
      {"list signed with another key",
       [&](UpdateTestSite& site, WebUpdateSettings&) {
         site.PublishList(WriteUpdateList(goodList(site)), site.StrangerPrivateKey());
       },
       kErrBadSignature, "does not match"},
      {"garbage signature",
       [&](UpdateTestSite& site, WebUpdateSettings&) {
         site.PublishList(goodList(site));
         // The signature file holds text that is not valid base64.
         test::WriteAll(site.ListFolder() + "/update.xml.sig", "not base64 at all!");
       },
       kErrBadSignature, "malformed"},
      {"no signature",
       [&](UpdateTestSite& site, WebUpdateSettings&) {
         site.PublishList(goodList(site));
         QFile::remove(site.ListFolder() + "/update.xml.sig");
       },
       404, "update.xml.sig"},
      {"public key that is not Ed25519",
       [&](UpdateTestSite& site, WebUpdateSettings& s) {
         site.PublishList(goodList(site));
         // The CA certificate is given in place of the Ed25519 public key.
         s.publicKeyPem = ReadAll(site.CaFile());
       },
       kErrBadPublicKey, "public key"},
      {"list for another product",
       [&](UpdateTestSite& site, WebUpdateSettings&) {
         UpdateList list = goodList(site);
         list.product = "Other";
         site.PublishList(list);
       },
       kErrOtherProduct, "\"Other\""},
      {"signed list that is not a list",
       [&](UpdateTestSite& site, WebUpdateSettings&) {
         // Correctly signed but malformed: it must still be refused when parsed.
         site.PublishList(QByteArray("<updates product='Pexaldo'><x/>"));
       },
       kErrBadList, "unexpected <x>"},
      {"signed list with a file name outside the folder",
       [&](UpdateTestSite& site, WebUpdateSettings&) {
         // A file name climbing out of the update folder is refused even though the list is
         // signed.
         site.PublishList(
             QByteArray("<updates product='Pexaldo'><update version='9' terminate='true'>"
                        "<file name='../evil' size='1' sha256='" +
                        QByteArray(64, 'a') + "'/></update></updates>"));
       },
       kErrBadList, "../evil"},
      {"host name not in the certificate",
       [&](UpdateTestSite& site, WebUpdateSettings& s) {
         site.PublishList(goodList(site));
         s.listUrl = site.ListUrl("127.0.0.1");
       },
       QNetworkReply::SslHandshakeFailedError, "host name"},
      {"certificate from an authority not trusted",
       [&](UpdateTestSite& site, WebUpdateSettings& s) {
         site.PublishList(goodList(site));
         // Without the test CA, the issuer of the server certificate is not trusted.
         s.caFile.clear();
       },
       QNetworkReply::SslHandshakeFailedError, "issuer"},
      {"plain HTTP address",
       [&](UpdateTestSite& site, WebUpdateSettings& s) {
         site.PublishList(goodList(site));
         s.listUrl.setScheme("http");
       },
       kErrNotHttps, "must be https"},
      {"server that stalls mid-download",
       [&](UpdateTestSite& site, WebUpdateSettings&) { site.PublishList(goodList(site)); },
       QNetworkReply::OperationCanceledError, "two: no data for 2 s", 1500},
      {"list of 100 MB",
       [&](UpdateTestSite& site, WebUpdateSettings&) {
         site.PublishList(goodList(site));
         QFile list(site.ListFolder() + "/update.xml");
         // 100 << 20 is 104857600 bytes; the resize pads the signed list.
         ASSERT_TRUE(list.resize(100 << 20));
       },
       kErrListTooLarge, "larger than"},
  };
  for (const BrokenCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own site and server, so a broken file never reaches another case.
    UpdateTestSite site;
    site.StartServer(c.stallAfter);
    WebUpdateSettings s = Settings(site.ListUrl());
    // Settings() points at the fixture's site, so every path and key is pointed again at this
    // case's site.
    s.updateDir = site.WorkDir() + "/update";
    s.actualUpdateInfoFile = site.WorkDir() + "/update/update.xml";
    s.publicKeyPem = ReadAll(site.PublicKey());
    s.caFile = site.CaFile();
    c.breakIt(site, s);
    const RunResult r = Run(s);
    EXPECT_TRUE(r.finished);
    EXPECT_FALSE(r.updated);
    EXPECT_EQ(r.errorCode, c.code) << r.errorText.toStdString();
    EXPECT_TRUE(r.errorText.contains(c.textPart)) << r.errorText.toStdString();
    EXPECT_TRUE(r.ranVersions.isEmpty());
    QDirIterator left(site.WorkDir(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    // GoogleTest evaluates the message only on failure, so left.next() runs only when a file
    // remains and names the first one.
    EXPECT_FALSE(left.hasNext()) << left.next().toStdString();
  }
}

}  // namespace
}  // namespace px::updater
