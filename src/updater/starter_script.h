// The starter script: the installation commands of the prepared updates, then a line that starts
// the updater again, for whatever started the updater to run once it has ended. Neither program
// runs it.
//
// Two forms behind one writer: a POSIX shell script "starter.sh" (UTF-8, LF, executable, with a
// "#!/bin/sh" first line) and a Windows command script "starter.cmd" (the system code page, CR LF).
#pragma once

#include <QString>
#include <QStringList>

namespace px::updater {

enum class ScriptStyle { kPosixShell, kWindowsCmd };

// The form of the platform this program was built for.
ScriptStyle NativeScriptStyle();

class StarterScript {
 public:
  StarterScript(const QString& folder, ScriptStyle style);

  static QString FileName(ScriptStyle style);
  QString FilePath() const;

  // Deletes the script; true when none is left.
  bool Remove() const;
  // Appends the lines after whatever the script already holds; creates it when missing.
  bool AppendLines(const QStringList& lines, QString* error) const;
  // Appends the line that starts program again (detached, the path quoted for the shell).
  bool AppendRestart(const QString& program, QString* error) const;

  static QString RestartLine(ScriptStyle style, const QString& program);

 private:
  QString folder_;
  ScriptStyle style_;
};

}  // namespace px::updater
