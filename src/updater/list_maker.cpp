/*
 * Builds the signed update list for a publisher's folder. It checks the version, reads the private
 * key, collects the regular files under the folder, hashes each one into a single UpdateEntry,
 * serializes the list with WriteUpdateList and signs those exact bytes with SignList. The list is
 * written first, then its signature, each through QSaveFile.
 */
#include "updater/list_maker.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <algorithm>

#include "updater/file_digest.h"
#include "updater/list_signature.h"
#include "updater/update_list.h"

namespace px::updater {
namespace {

constexpr char kListName[] = "update.xml";
constexpr char kSignatureName[] = "update.xml.sig";

// QSaveFile writes to a temporary file and replaces path only on commit(), so a short write or a
// failed commit leaves any earlier file at path untouched.
QString WriteAtomically(const QString& path, const QByteArray& bytes) {
  QSaveFile out(path);
  if (!out.open(QIODevice::WriteOnly) || out.write(bytes) != bytes.size() || !out.commit())
    return QStringLiteral("cannot write %1: %2").arg(path, out.errorString());
  return {};
}

}  // namespace

QString MakeUpdateList(const UpdaterOptions& options) {
  if (!IsValidVersion(options.version))
    return QStringLiteral("--version \"%1\" is not dotted numbers").arg(options.version);
  QFile keyFile(options.keyFile);
  if (!keyFile.open(QIODevice::ReadOnly))
    return QStringLiteral("cannot read %1: %2").arg(options.keyFile, keyFile.errorString());
  const QByteArray key = keyFile.read(64 * 1024);
  const QDir dir(QFileInfo(options.listDir).absoluteFilePath());
  if (!dir.exists())
    return QStringLiteral("no folder %1").arg(options.listDir);

  UpdateEntry entry;
  entry.version = options.version;
  entry.needsTerminate = options.needsTerminate;
  if (!options.scriptFile.isEmpty()) {
    QFile script(options.scriptFile);
    if (!script.open(QIODevice::ReadOnly | QIODevice::Text))
      return QStringLiteral("cannot read %1: %2").arg(options.scriptFile, script.errorString());
    for (const QString& line : QString::fromUtf8(script.readAll()).split(u'\n'))
      if (!line.trimmed().isEmpty())
        entry.scriptLines.append(line);
  }
  QStringList names;
  // Hidden files are included; symbolic links are left out, so only files that really sit in the
  // folder are listed.
  QDirIterator it(dir.path(), QDir::Files | QDir::Hidden | QDir::NoSymLinks, QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QString name = dir.relativeFilePath(it.next());
    // Relative names use '/', so this skips the list and signature only at the top of the folder;
    // files of those names in subfolders are still listed.
    if (name != QLatin1String(kListName) && name != QLatin1String(kSignatureName))
      names.append(name);
  }
  // Sorting fixes the order of the files, and so the list's bytes and its signature, whatever
  // order the iterator yields them in.
  std::sort(names.begin(), names.end());
  for (const QString& name : names) {
    // The maker checks names with the same rule the reader applies, so it never writes a list that
    // the reader would refuse for a file name.
    if (!IsSafeFileName(name))
      return QStringLiteral("%1: the name cannot travel in an update list").arg(name);
    const std::optional<QByteArray> digest = Sha256OfFile(dir.filePath(name));
    if (!digest)
      return QStringLiteral("cannot read %1").arg(dir.filePath(name));
    entry.files.append({name, QFileInfo(dir.filePath(name)).size(), *digest});
  }
  const QByteArray list = WriteUpdateList({QString::fromLatin1(kProductName), {entry}});
  QString error;
  const QByteArray signature = SignList(list, key, &error);
  // On failure SignList returns an empty array and fills error.
  if (signature.isEmpty())
    return QStringLiteral("%1: %2").arg(options.keyFile, error);
  if (error = WriteAtomically(dir.filePath(kListName), list); !error.isEmpty())
    return error;
  return WriteAtomically(dir.filePath(kSignatureName), signature);
}

}  // namespace px::updater
