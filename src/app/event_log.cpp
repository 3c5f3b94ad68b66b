/*
 * One process-wide log whose file names are computed on each write from today's date, so lines
 * written after midnight go to the new day's files. Each write stamps the line, then, under the
 * mutex, checks that the log is on and has a folder before appending to the file. The file is
 * opened and closed on every write, and a file that will not open loses the line.
 */
#include "app/event_log.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "app/app_settings.h"

namespace px::app {

namespace {

QString ProgramName() {
  const QString name = QFileInfo(ExecutablePath()).fileName();
  // Falls back to a fixed name when the executable path yields no file name.
  return name.isEmpty() ? QString("pexaldo") : name;
}

}  // namespace

TEventLog& TEventLog::Instance() {
  static TEventLog log;
  return log;
}

void TEventLog::setFolder(const QString& folder) {
  std::lock_guard lock(FMu);
  // The trailing slash lets file names be appended directly; mkpath creates the folder and any
  // missing parents.
  FFolder = folder.endsWith('/') ? folder : folder + '/';
  QDir().mkpath(FFolder);
}

QString TEventLog::Folder() const {
  std::lock_guard lock(FMu);
  return FFolder;
}

void TEventLog::setActive(bool on) {
  std::lock_guard lock(FMu);
  FActive = on;
}

bool TEventLog::Active() const {
  std::lock_guard lock(FMu);
  return FActive;
}

QString TEventLog::DailyFile() const {
  return Folder() + ProgramName() + "." + QDate::currentDate().toString("yyyy_MM_dd") + ".log";
}

QString TEventLog::ErrorFile() const {
  return Folder() + ProgramName() + ".log";
}

QString TEventLog::TraceFile() const {
  return Folder() + ProgramName() + "." + QDate::currentDate().toString("yyyy_MM_dd") + ".trace.log";
}

void TEventLog::Log(const QString& text) {
  Append(DailyFile(), text);
}
void TEventLog::LogError(const QString& text) {
  Append(ErrorFile(), text);
}
void TEventLog::Trace(const QString& text) {
  Append(TraceFile(), text);
}

void TEventLog::Append(const QString& file, const QString& text) {
  // The time is taken before the lock, so lines from several threads may land slightly out of time
  // order.
  const QString line = QDateTime::currentDateTime().toString("yyyy-MM-dd hh:mm:ss.zzz") + "; " + text + "\r\n";
  std::lock_guard lock(FMu);
  if (!FActive || FFolder.isEmpty())
    return;
  QFile f(file);
  if (f.open(QIODevice::WriteOnly | QIODevice::Append))
    f.write(line.toUtf8());
}

}  // namespace px::app
