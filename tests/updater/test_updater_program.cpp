// The program's command line without a window: --make-list as a publisher runs it, and refusals.
#include <gtest/gtest.h>

#include <QProcess>

#include "update_test_site.h"
#include "updater/list_signature.h"
#include "updater/update_list.h"

namespace px::updater {
namespace {

struct Outcome {
  int exitCode;
  QString out, err;
};

// Starts the built updater with args and waits up to 60 s. The exit code counts only when the
// process ended normally; a crash or kill gives -1. Both output streams are decoded with the local
// 8-bit encoding.
Outcome RunUpdater(const QStringList& args) {
  QProcess process;
  process.start(PEXALDO_UPDATER_EXE, args);
  process.waitForFinished(60000);
  return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
          QString::fromLocal8Bit(process.readAllStandardOutput()),
          QString::fromLocal8Bit(process.readAllStandardError())};
}

TEST(UpdaterProgram, MakeListWritesASignedListOfTheFolder) {
  test::UpdateTestSite site;
  site.PutFile("pexaldo", "program");
  const Outcome made =
      RunUpdater({"--make-list", site.ListFolder(), "--key", site.PrivateKey(), "--version", "2.1", "--no-terminate"});
  ASSERT_EQ(made.exitCode, 0) << made.err.toStdString();
  // On success the program prints the path of the list it wrote on standard output.
  EXPECT_EQ(made.out.trimmed(), site.ListFolder() + "/update.xml");
  const QByteArray list = test::ReadAll(site.ListFolder() + "/update.xml");
  // The signature is written beside the list as update.xml.sig and must verify with the site's
  // public key.
  EXPECT_TRUE(
      VerifyListSignature(list, test::ReadAll(site.ListFolder() + "/update.xml.sig"), test::ReadAll(site.PublicKey()))
          .ok);
  const ParsedList parsed = ParseUpdateList(list);
  ASSERT_TRUE(parsed.list) << parsed.error.toStdString();
  EXPECT_EQ(parsed.list->product, "Pexaldo");
  ASSERT_EQ(parsed.list->updates.size(), 1);
  EXPECT_EQ(parsed.list->updates[0].version, "2.1");
  EXPECT_FALSE(parsed.list->updates[0].needsTerminate);
  ASSERT_EQ(parsed.list->updates[0].files.size(), 1);
  EXPECT_EQ(parsed.list->updates[0].files[0].name, "pexaldo");
}

TEST(UpdaterProgram, RefusalsEndWithAMessageAndAStatus) {
  test::UpdateTestSite site;
  const struct {
    QStringList args;
    int exitCode;
    const char* message;
  } cases[] = {
      {{"--no-such-option"}, 2, "unknown option --no-such-option"},
      {{"--make-list", site.ListFolder()}, 2, "needs --key and --version"},
      {{"--make-list", site.ListFolder(), "--key", site.PublicKey(), "--version", "1"},
       1,
       "not an Ed25519 private key"},
  };
  for (const auto& c : cases) {
    const Outcome outcome = RunUpdater(c.args);
    EXPECT_EQ(outcome.exitCode, c.exitCode) << c.args.join(' ').toStdString();
    // Only part of the message is matched, so more wording around it does not break the test.
    EXPECT_TRUE(outcome.err.contains(c.message)) << outcome.err.toStdString();
  }
}

}  // namespace
}  // namespace px::updater
