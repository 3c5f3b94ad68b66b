// SHA-256 of files (OpenSSL), read in large blocks so a 100 MB update is checked at disk speed.
#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace px::updater {

// The 32-byte digest, or nothing when the file cannot be read.
std::optional<QByteArray> Sha256OfFile(const QString& path);

// Empty when the file has exactly this size and digest; otherwise why not.
QString CheckFile(const QString& path, qint64 size, const QByteArray& sha256);

}  // namespace px::updater
