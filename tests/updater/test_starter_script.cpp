// The starter script in both forms: bytes on disk, appending in order, and the restart line.
#include "updater/starter_script.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

namespace px::updater {
namespace {

// A missing or unreadable file reads as <missing>, so a failed comparison shows a visible value
// instead of an empty one.
QByteArray Read(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

TEST(StarterScript, ShellScriptIsUtf8LfAndExecutableAndAppendsInOrder) {
  QTemporaryDir dir;
  const StarterScript script(dir.path(), ScriptStyle::kPosixShell);
  EXPECT_EQ(script.FilePath(), dir.filePath("starter.sh"));
  QString error;
  // A Persian word checks that non-ASCII text is written as UTF-8 bytes.
  ASSERT_TRUE(script.AppendLines({"echo یک >> out.txt"}, &error)) << error.toStdString();
  ASSERT_TRUE(script.AppendLines({"echo two >> out.txt", "echo three >> out.txt"}, &error));
  // The path holds a space and an apostrophe, which the shell form must quote.
  ASSERT_TRUE(script.AppendRestart("/opt/it's here/pexaldo-updater", &error));
  // The shebang comes first and every line ends in LF. The restart line single-quotes the path,
  // writes the apostrophe as '\'' and runs it in the background with &.
  EXPECT_EQ(Read(script.FilePath()),
            "#!/bin/sh\necho \xDB\x8C\xDA\xA9 >> out.txt\necho two >> out.txt\necho three >> out.txt\n"
            "'/opt/it'\\''s here/pexaldo-updater' &\n");
  EXPECT_TRUE(QFile(script.FilePath()).permissions() & QFileDevice::ExeOwner);

  // The shell reads it as meant: the lines in order, the quoted path as one word.
  QByteArray body = Read(script.FilePath());
  // Swaps the restart line for a printf of the same quoted word, so running the script shows how
  // sh splits it without starting anything.
  body.replace("'/opt/it'\\''s here/pexaldo-updater' &",
               "printf '%s\\n' '/opt/it'\\''s here/pexaldo-updater' >> out.txt");
  {
    QFile rewrite(script.FilePath());
    ASSERT_TRUE(rewrite.open(QIODevice::WriteOnly | QIODevice::Truncate));
    rewrite.write(body);
  }
  QProcess run;
  run.setWorkingDirectory(dir.path());
  // Started directly, which works only with the execute bit and the shebang checked above.
  run.start(script.FilePath(), {});
  ASSERT_TRUE(run.waitForFinished(10000));
  EXPECT_EQ(run.exitCode(), 0);
  EXPECT_EQ(Read(dir.filePath("out.txt")), "\xDB\x8C\xDA\xA9\ntwo\nthree\n/opt/it's here/pexaldo-updater\n");

  EXPECT_TRUE(script.Remove());
  EXPECT_FALSE(QFile::exists(script.FilePath()));
  EXPECT_TRUE(script.Remove());  // nothing to remove is fine
}

TEST(StarterScript, CommandScriptHasCrLfAndAStartLineWithAnEmptyTitle) {
  QTemporaryDir dir;
  const StarterScript script(dir.path(), ScriptStyle::kWindowsCmd);
  EXPECT_EQ(script.FilePath(), dir.filePath("starter.cmd"));
  QString error;
  ASSERT_TRUE(script.AppendLines({"copy update\\a.exe a.exe", "del update\\a.exe"}, &error)) << error.toStdString();
  ASSERT_TRUE(script.AppendRestart("C:/Program Files/Pexaldo/updater.exe", &error));
  // Lines end in CR LF, and forward slashes in the path become backslashes. start takes a first
  // quoted argument as the window title, so the empty "" makes it run the quoted path as the
  // program.
  EXPECT_EQ(
      Read(script.FilePath()),
      "copy update\\a.exe a.exe\r\ndel update\\a.exe\r\nstart \"\" \"C:\\Program Files\\Pexaldo\\updater.exe\"\r\n");
}

TEST(StarterScript, AnUnwritableFolderIsAnErrorNotACrash) {
  QString error;
  // The folder does not exist, so writing fails; AppendLines returns false and the error names the
  // script's full path.
  EXPECT_FALSE(StarterScript("/nonexistent/folder", ScriptStyle::kPosixShell).AppendLines({"x"}, &error));
  EXPECT_TRUE(error.contains("/nonexistent/folder/starter.sh")) << error.toStdString();
}

}  // namespace
}  // namespace px::updater
