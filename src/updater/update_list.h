// The update list: which versions of the product exist, the files each one brings (with size and
// SHA-256) and the script lines that install them. The XML form is documented in the README.
//
// ParseUpdateList is meant for bytes whose signature has already been checked; it still treats
// them as outside input: anything malformed is an error, never a crash.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace px::updater {

struct UpdateFile {
  QString name;  // relative to the update folder and to the list's address; see IsSafeFileName
  qint64 size = 0;
  QByteArray sha256;  // 32 raw bytes
};

struct UpdateEntry {
  QString version;             // dotted numbers, e.g. "1.4.12"
  bool needsTerminate = true;  // the program must end before the script can install it
  QList<UpdateFile> files;
  QStringList scriptLines;
};

struct UpdateList {
  QString product;
  QList<UpdateEntry> updates;  // in document order
};

struct ParsedList {
  std::optional<UpdateList> list;
  QString error;  // set when list is empty
};

ParsedList ParseUpdateList(const QByteArray& xml);
QByteArray WriteUpdateList(const UpdateList& list);

// Versions are dotted non-negative numbers; missing parts count as 0 ("1.2" == "1.2.0").
bool IsValidVersion(const QString& version);
// <0, 0, >0 like strcmp; both must be valid.
int CompareVersions(const QString& a, const QString& b);

// A relative name of plain parts separated by "/": no absolute path, no "." or "..", no
// backslash, colon or control character, so it can never leave the update folder.
bool IsSafeFileName(const QString& name);

// The updates newer than currentVersion, oldest first (stable for equal versions).
QList<UpdateEntry> NewerUpdates(const UpdateList& list, const QString& currentVersion);

}  // namespace px::updater
