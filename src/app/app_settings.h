// The program's fixed names, its folders and the few values it keeps outside the process.
//
// The Windows registry of the original design maps to QSettings files: the machine key
// (RegistryRoot, RegistryPath) is the system-scope file of organisation "SolvaneGroup",
// application "pexaldo"; "IsActive" lives in the user-scope file of the same names, group
// "StandAlone". Run at logon is an XDG autostart entry named after ClassPath.
// Reads never fail towards the caller: a missing, unreadable or mistyped value gives the
// default. Main thread only.
#pragma once

#include <QString>
#include <QVariant>

#include "values/values.h"

namespace px::app {

class TSettings {
 public:
  static const TSettings& Instance();
  QString AppTypeName() const { return "StandAlone"; }
  QString ClassPath() const { return "pexaldo." + AppTypeName(); }
  QString RegistryRoot() const { return "SOFTWARE\\SolvaneGroup\\pexaldo"; }
  QString RegistryPath() const { return RegistryRoot() + "\\" + AppTypeName(); }
};

// Folders, each ending in "/" and created (with its parents) when the object is built; a
// folder that cannot be created is not reported.
class TPath {
 public:
  TPath();
  QString Bin() const { return FBin; }
  QString LocalAppData() const { return FLocalAppData; }    // $XDG_DATA_HOME/pexaldo/
  QString CommonAppData() const { return FCommonAppData; }  // first writable XDG data dir, else a user folder
  QString Log() const { return FLocalAppData + "Log/"; }
  QString UserSettings() const { return FLocalAppData + "UserSettings/"; }

 private:
  QString FBin, FLocalAppData, FCommonAppData;
};

// The options object: two records that stay empty, and the folders.
class TOptions {
 public:
  static TOptions& Instance();
  TPxRecord& Options() { return FOptions; }
  TPxRecord& Settings() { return FSettings; }
  const TPath& Path() const { return FPath; }
  void LoadData() {}

 private:
  TOptions() = default;
  TPxRecord FOptions, FSettings;
  TPath FPath;
};

// The machine values that describe this computer to the gateway (read only).
QString ReadMachineText(const QString& name, const QString& fallback);
bool ReadMachineBool(const QString& name, bool fallback);

// "IsActive" of the host-active box.
bool ReadIsActive(bool fallback);
// False when the settings file cannot be written.
bool WriteIsActive(bool value);

// Run at logon: an autostart entry named name whose command is path.
bool IsRunAtLogon(const QString& name);
// False when the autostart folder cannot be written.
bool SetRunAtLogon(const QString& name, const QString& path, bool on);

// The exception log's folder: $XDG_DATA_HOME/Pexaldo/log/Exceptions/.
QString ExceptionFolder();

// The full path of the running program.
QString ExecutablePath();

}  // namespace px::app
