/*
 * Writes the starter script in one of two forms, fixed at construction: a POSIX shell script or a
 * Windows command script. Every write goes through AppendLines. It opens the file for append, adds
 * the shebang only when it creates a POSIX script, encodes all lines at once and writes them
 * together. AppendRestart only appends the line that RestartLine builds.
 */
#include "updater/starter_script.h"

#include <QDir>
#include <QFile>
#include <QStringEncoder>

namespace px::updater {

ScriptStyle NativeScriptStyle() {
#ifdef Q_OS_WIN
  return ScriptStyle::kWindowsCmd;
#else
  return ScriptStyle::kPosixShell;
#endif
}

StarterScript::StarterScript(const QString& folder, ScriptStyle style) : folder_(folder), style_(style) {}

QString StarterScript::FileName(ScriptStyle style) {
  return style == ScriptStyle::kWindowsCmd ? QStringLiteral("starter.cmd") : QStringLiteral("starter.sh");
}

QString StarterScript::FilePath() const {
  return QDir(folder_).filePath(FileName(style_));
}

bool StarterScript::Remove() const {
  QFile file(FilePath());
  // A missing file counts as removed, so a second Remove also returns true.
  return !file.exists() || file.remove();
}

bool StarterScript::AppendLines(const QStringList& lines, QString* error) const {
  QFile file(FilePath());
  // Checked before open(), because opening for append creates the file.
  const bool isNew = !file.exists();
  if (!file.open(QIODevice::WriteOnly | QIODevice::Append)) {
    *error = QStringLiteral("cannot write %1: %2").arg(file.fileName(), file.errorString());
    return false;
  }
  const bool posix = style_ == ScriptStyle::kPosixShell;
  // Encoding happens before any write. A line that the system code page cannot encode is therefore
  // reported through hasError below, and none of these lines reach the file.
  QStringEncoder encode(posix ? QStringConverter::Utf8 : QStringConverter::System);
  const QString eol = posix ? QStringLiteral("\n") : QStringLiteral("\r\n");
  QString text;
  if (isNew && posix)
    text += QStringLiteral("#!/bin/sh") + eol;
  for (const QString& line : lines)
    text += line + eol;
  const QByteArray bytes = encode(text);
  if (encode.hasError()) {
    *error = QStringLiteral("%1: a line cannot be written in the system code page").arg(file.fileName());
    return false;
  }
  if (file.write(bytes) != bytes.size() || !file.flush()) {
    *error = QStringLiteral("cannot write %1: %2").arg(file.fileName(), file.errorString());
    return false;
  }
  // Execute bits are added on every POSIX append, so a script that lost them gets them back.
  if (posix)
    file.setPermissions(file.permissions() | QFileDevice::ExeOwner | QFileDevice::ExeGroup | QFileDevice::ExeOther);
  return true;
}

bool StarterScript::AppendRestart(const QString& program, QString* error) const {
  return AppendLines({RestartLine(style_, program)}, error);
}

QString StarterScript::RestartLine(ScriptStyle style, const QString& program) {
  if (style == ScriptStyle::kWindowsCmd) {
    // The first quoted argument of "start" is the window title, so the path needs an empty one.
    return QStringLiteral("start \"\" \"%1\"").arg(QString(program).replace(u'/', u'\\'));
  }
  QString quoted = program;
  // Each ' becomes '\'' (close the quote, an escaped quote, reopen). For example /opt/it's/app
  // becomes '/opt/it'\''s/app', and the trailing & starts it in the background.
  quoted.replace(u'\'', QStringLiteral("'\\''"));
  return QStringLiteral("'%1' &").arg(quoted);
}

}  // namespace px::updater
