/*
 * Lists mounted volumes and finds the volume holding a path through QStorageInfo, converting each
 * into a TPxVolume; an exception gives an empty list or nothing.
 */
#include <QStorageInfo>
#include <algorithm>

#include "platform/volumes.h"

namespace px::platform {
namespace {

TPxVolume FromStorage(const QStorageInfo& s) {
  TPxVolume v;
  v.root = std::filesystem::path(s.rootPath().toStdString());
  v.fileSystem = QString::fromLatin1(s.fileSystemType()).toLower().toStdString();
  v.label = s.name().toStdString();
  v.ready = s.isValid() && s.isReady();
  // Sizes are read only from a ready volume, and negative values from Qt clamp to 0; otherwise
  // they keep their defaults.
  if (v.ready) {
    v.capacity = static_cast<std::uint64_t>(std::max<qint64>(0, s.bytesTotal()));
    v.available = static_cast<std::uint64_t>(std::max<qint64>(0, s.bytesAvailable()));
  }
  return v;
}

}  // namespace

std::vector<TPxVolume> MountedVolumes() {
  std::vector<TPxVolume> out;
  try {
    for (const QStorageInfo& s : QStorageInfo::mountedVolumes()) out.push_back(FromStorage(s));
  } catch (...) {
    // A failure part-way discards the partial results instead of returning only some volumes.
    out.clear();
  }
  return out;
}

std::optional<TPxVolume> VolumeOf(const std::filesystem::path& path) {
  try {
    QStorageInfo s(QString::fromStdString(path.string()));
    if (!s.isValid()) return std::nullopt;
    return FromStorage(s);
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace px::platform
