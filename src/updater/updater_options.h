// The updater's settings: built-in defaults (one place) that the command line may override.
//
//   pexaldo-updater [-silent|/silent ...] [--url URL] [--ca-file PEM] [--public-key PEM] [--timeout SECONDS]
//   pexaldo-updater --make-list DIR --key SECRET.pem --version VERSION [--script FILE] [--no-terminate]
#pragma once

#include <QString>
#include <QStringList>
#include <QUrl>

namespace px::updater {

// The product's web host and the list's path on it.
inline constexpr char kDefaultListUrl[] = "https://update.pexaldo.example/dl/update/update.xml";
inline constexpr char kProductName[] = "Pexaldo";
// Folder for downloads and the local copy of the last list, relative to the current folder.
inline constexpr char kUpdateDir[] = "update";
inline constexpr char kActualUpdateInfoFile[] = "update/update.xml";
// The update list is small; anything bigger is refused before it is read whole.
inline constexpr qint64 kMaxListBytes = 1 << 20;
inline constexpr int kDefaultTimeoutSeconds = 30;

// The publisher's Ed25519 public key that every update list must be signed with.
QByteArray DefaultPublicKeyPem();

struct UpdaterOptions {
  bool silent = false;
  QUrl listUrl = QUrl(QString::fromLatin1(kDefaultListUrl));
  QString caFile;  // empty: the system trust store
  QByteArray publicKeyPem = DefaultPublicKeyPem();
  int timeoutSeconds = kDefaultTimeoutSeconds;  // no data for this long ends a download

  // --make-list
  bool makeList = false;
  QString listDir, keyFile, version, scriptFile;
  bool needsTerminate = true;
};

struct ParsedOptions {
  UpdaterOptions options;
  QString error;  // set when the command line is refused
};

// "silent" (after "-" or "/", any case) counts only when there are at least two parameters.
bool IsSilentCommandLine(const QStringList& parameters);

// parameters: the command line without the program name. Parameters that are not options are
// allowed and ignored (they only count for the silent rule); an unknown "--" option is refused.
ParsedOptions ParseUpdaterOptions(const QStringList& parameters);

}  // namespace px::updater
