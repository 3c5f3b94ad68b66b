// Ed25519 signatures over the exact bytes of an update list (OpenSSL). The signature travels
// beside the list as "<list>.sig": the 64 signature bytes in base64 on one line.
#pragma once

#include <QByteArray>
#include <QString>

namespace px::updater {

struct SignatureCheck {
  bool ok = false;
  QString error;  // why not, when !ok
};

// publicKeyPem: a "PUBLIC KEY" PEM block holding an Ed25519 key; any other key type is refused.
SignatureCheck VerifyListSignature(const QByteArray& list,
                                   const QByteArray& signatureFile,
                                   const QByteArray& publicKeyPem);

// privateKeyPem: a "PRIVATE KEY" PEM block of an Ed25519 key. Returns the signature file's
// contents, or an empty array with *error set.
QByteArray SignList(const QByteArray& list, const QByteArray& privateKeyPem, QString* error);

}  // namespace px::updater
