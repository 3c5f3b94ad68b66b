// The event log of the gateway clients: one file per day in the Log folder, named
// "<program>.yyyy_mm_dd.log", each line "yyyy-mm-dd hh:nn:ss.zzz; " + text + CR LF (UTF-8).
// Errors met while starting a client go to the undated "<program>.log"; diagnostic trace
// lines to "<program>.yyyy_mm_dd.trace.log" beside them.
// Nothing is written until the log is switched on with a folder. Thread-safe; a line that
// cannot be written is dropped (logging never fails its caller).
#pragma once

#include <QString>
#include <mutex>

namespace px::app {

class TEventLog {
 public:
  static TEventLog& Instance();

  void setFolder(const QString& folder);
  QString Folder() const;
  void setActive(bool on);
  bool Active() const;

  void Log(const QString& text);
  void LogError(const QString& text);  // the undated file
  void Trace(const QString& text);

  // The files of today (for tests and tools).
  QString DailyFile() const;
  QString ErrorFile() const;
  QString TraceFile() const;

 private:
  void Append(const QString& file, const QString& text);
  mutable std::mutex FMu;
  QString FFolder;
  bool FActive = false;
};

}  // namespace px::app
