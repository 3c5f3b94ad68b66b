/*
 * Finds the program's folders and keeps its few persistent values. Machine values are read from
 * the system-scope QSettings file, IsActive is stored in the user-scope file under the AppTypeName
 * group, and run at logon is an XDG autostart .desktop file. TSettings and TOptions are
 * function-local statics built on first use, and TOptions owns the TPath whose constructor
 * resolves and creates the folders.
 */
#include "app/app_settings.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QSettings>
#include <QStandardPaths>

namespace px::app {

namespace {

constexpr const char* kOrganization = "SolvaneGroup";
constexpr const char* kApplication = "pexaldo";

QString WithSlash(QString dir) {
  if (!dir.endsWith('/'))
    dir += '/';
  return dir;
}

bool MakeDir(const QString& dir) {
  return QDir().mkpath(dir);
}

// For example, name "x" gives "<generic config location>/autostart/x.desktop".
QString AutostartFile(const QString& name) {
  return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + "/autostart/" + name + ".desktop";
}

// A path as one argument of a desktop entry's Exec line.
QString QuotedExec(const QString& path) {
  // Backslashes are escaped first so that the backslashes added for the other characters are not
  // doubled again: a"b becomes "a\"b" with its quotes.
  QString q = path;
  for (const char* c : {"\\", "\"", "`", "$"})
    q.replace(c, QString("\\") + c);
  return "\"" + q + "\"";
}

}  // namespace

const TSettings& TSettings::Instance() {
  static const TSettings settings;
  return settings;
}

TPath::TPath() {
  FBin = WithSlash(QFileInfo(ExecutablePath()).absolutePath());
  FLocalAppData = WithSlash(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation)) + kApplication + "/";
  // The first shared data location, other than the user's own, that can be created and is writable
  // becomes the common folder; candidates that fail are skipped.
  for (const QString& dir : QStandardPaths::standardLocations(QStandardPaths::GenericDataLocation)) {
    const QString candidate = WithSlash(dir) + kApplication + "/";
    if (candidate == FLocalAppData)
      continue;
    if (MakeDir(candidate) && QFileInfo(candidate).isWritable()) {
      FCommonAppData = candidate;
      break;
    }
  }
  // A user without rights on the shared data folders keeps the machine's files with their own.
  if (FCommonAppData.isEmpty())
    FCommonAppData = FLocalAppData + "Common/";
  // Log() and UserSettings() are built from FLocalAppData, so they must be created after it is
  // set; mkpath failures are ignored here.
  for (const QString& dir : {FLocalAppData, FCommonAppData, Log(), UserSettings()})
    MakeDir(dir);
}

TOptions& TOptions::Instance() {
  static TOptions options;
  return options;
}

QString ReadMachineText(const QString& name, const QString& fallback) {
  const QSettings s(QSettings::SystemScope, kOrganization, kApplication);
  const QVariant v = s.value(name);
  // A missing key gives an invalid QVariant and so the fallback.
  return v.isValid() && v.canConvert<QString>() ? v.toString() : fallback;
}

bool ReadMachineBool(const QString& name, bool fallback) {
  const QSettings s(QSettings::SystemScope, kOrganization, kApplication);
  // Matching is case-insensitive after trimming: " TRUE " gives true, while "yes", an empty value
  // or a missing key gives the fallback.
  const QString v = s.value(name).toString().trimmed().toLower();
  if (v == "true" || v == "1")
    return true;
  if (v == "false" || v == "0")
    return false;
  return fallback;
}

bool ReadIsActive(bool fallback) {
  const QSettings s(QSettings::UserScope, kOrganization, kApplication);
  // The key is "StandAlone/IsActive" in the user-scope file.
  const QString v = s.value(TSettings::Instance().AppTypeName() + "/IsActive").toString().trimmed().toLower();
  if (v == "true" || v == "1")
    return true;
  if (v == "false" || v == "0")
    return false;
  return fallback;
}

bool WriteIsActive(bool value) {
  QSettings s(QSettings::UserScope, kOrganization, kApplication);
  s.setValue(TSettings::Instance().AppTypeName() + "/IsActive", value);
  // sync() runs before status() so that a failed write shows up in the return value.
  s.sync();
  return s.status() == QSettings::NoError;
}

bool IsRunAtLogon(const QString& name) {
  QFile f(AutostartFile(name));
  if (!f.open(QIODevice::ReadOnly))
    return false;
  // The first Exec= line decides: a command after it means the entry is active, and an empty one
  // does not; trimming also drops a trailing carriage return.
  for (const QByteArray& line : f.readAll().split('\n')) {
    if (line.startsWith("Exec="))
      return !line.mid(5).trimmed().isEmpty();
  }
  return false;
}

bool SetRunAtLogon(const QString& name, const QString& path, bool on) {
  const QString file = AutostartFile(name);
  // Turning the entry off counts as success when the file is already absent.
  if (!on)
    return !QFile::exists(file) || QFile::remove(file);
  if (!MakeDir(QFileInfo(file).absolutePath()))
    return false;
  // QSaveFile writes to a temporary file and replaces the entry only on commit, so a failed write
  // leaves any previous entry as it was.
  QSaveFile f(file);
  if (!f.open(QIODevice::WriteOnly))
    return false;
  const QString entry = "[Desktop Entry]\nType=Application\nName=Pexaldo\nExec=" + QuotedExec(path) +
                        "\nX-GNOME-Autostart-enabled=true\n";
  f.write(entry.toUtf8());
  return f.commit();
}

QString ExceptionFolder() {
  // This folder is only named here, not created.
  return WithSlash(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation)) + "Pexaldo/log/Exceptions/";
}

QString ExecutablePath() {
  // The canonical path of /proc/self/exe resolves symlinks; it is empty where /proc is not
  // available, and then Qt's own path is used.
  const QString viaProc = QFileInfo("/proc/self/exe").canonicalFilePath();
  if (!viaProc.isEmpty())
    return viaProc;
  return QCoreApplication::applicationFilePath();
}

}  // namespace px::app
