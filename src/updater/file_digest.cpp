/*
 * Computes a file's SHA-256 with OpenSSL's EVP digest calls, streaming the file through one 1 MiB
 * buffer so memory use stays the same whatever the file size. CheckFile builds on it: it compares
 * the cheap size first, so a file of the wrong size is never hashed, and it returns a reason only
 * when something differs.
 */
#include "updater/file_digest.h"

#include <QFile>

#include <openssl/evp.h>

#include <memory>

namespace px::updater {

std::optional<QByteArray> Sha256OfFile(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly))
    return std::nullopt;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
    return std::nullopt;
  // Qt::Uninitialized skips zero-filling, since only the bytes each read returns are hashed.
  QByteArray block(1 << 20, Qt::Uninitialized);
  for (;;) {
    const qint64 got = file.read(block.data(), block.size());
    if (got < 0)
      return std::nullopt;
    // A read of zero bytes is the end of the file.
    if (got == 0)
      break;
    EVP_DigestUpdate(ctx.get(), block.constData(), static_cast<size_t>(got));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1)
    return std::nullopt;
  return QByteArray(reinterpret_cast<const char*>(digest), static_cast<qsizetype>(length));
}

QString CheckFile(const QString& path, qint64 size, const QByteArray& sha256) {
  const qint64 actual = QFile(path).size();
  if (actual != size)
    return QStringLiteral("size %1 instead of %2").arg(actual).arg(size);
  const std::optional<QByteArray> digest = Sha256OfFile(path);
  if (!digest)
    return QStringLiteral("cannot be read");
  if (*digest != sha256)
    return QStringLiteral("SHA-256 does not match");
  return {};
}

}  // namespace px::updater
