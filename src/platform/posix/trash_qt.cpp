/*
 * Moves a path to the desktop trash through Qt, and reports any exception as failure.
 */
#include <QFile>

#include "platform/trash.h"

namespace px::platform {

bool MoveToTrash(const std::filesystem::path& path) {
  try {
    return QFile::moveToTrash(QString::fromStdString(path.string()));
  } catch (...) {
    return false;
  }
}

}  // namespace px::platform
