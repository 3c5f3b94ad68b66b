// Finds, downloads, verifies and prepares updates: fetches the signed update list over HTTPS,
// checks its signature, picks the updates newer than the current version, downloads their files
// into the update folder under temporary names, checks every size and SHA-256, and only then
// gives the files their names and hands each update to OnRunUpdate. A failure at any step leaves
// nothing prepared and no partial file under a final name.
//
// Runs on the thread that owns it (the GUI thread in the program) with Qt's event loop; every
// callback is called there. Callbacks are unset by default and skipped when unset.
#pragma once

#include <QByteArray>
#include <QList>
#include <QNetworkAccessManager>
#include <QObject>
#include <QPointer>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <functional>

#include "updater/update_list.h"

class QNetworkReply;

namespace px::updater {

// Codes of the failures found here; network failures carry QNetworkReply's error number and HTTP
// failures the HTTP status.
enum UpdateErrorCode {
  kErrNotHttps = 1001,
  kErrListTooLarge = 1002,
  kErrBadSignature = 1003,
  kErrBadList = 1004,
  kErrOtherProduct = 1005,
  kErrFileSize = 1006,
  kErrFileHash = 1007,
  kErrFileWrite = 1008,
  kErrScript = 1009,
  kErrCaFile = 1010,
  kErrBadPublicKey = 1011,
};

struct WebUpdateSettings {
  QString productName;
  QUrl listUrl;                  // must be https; the files' addresses are relative to it
  QString updateDir;             // downloads go here
  QString actualUpdateInfoFile;  // the local copy of the last list that was prepared
  QString currentVersion;        // used when the local copy names no newer version
  QByteArray publicKeyPem;
  QString caFile;  // empty: the system trust store
  int timeoutMs = 30000;
  qint64 maxListBytes = 1 << 20;
};

class WebUpdate : public QObject {
 public:
  explicit WebUpdate(WebUpdateSettings settings, QObject* parent = nullptr);
  ~WebUpdate() override;

  // Starts a check; returns at once. Ignored while one is running.
  void Start();
  // Abandons the running check and removes its temporary files.
  void Stop();
  bool IsBusy() const { return busy_; }

  std::function<void(const QUrl& url, const QString& localFile)> OnBeforeDownload;
  // updateNo counts from 0 among the updates being fetched; total is the file's size.
  std::function<void(int updateNo, qint64 downloaded, qint64 total)> OnDownloadProgress;
  // updateNo is -1 for failures of the list itself.
  std::function<void(int updateNo, const QString& text, int code)> OnError;
  std::function<void()> OnNoUpdatesFound;
  // Once per update, oldest first, after every file is in place. canRun starts true; left true,
  // the script is run here and now (it must succeed before the next update). A non-empty error
  // stops the run with OnError.
  std::function<void(const UpdateEntry& update, bool& canRun, QString& error)> OnRunUpdate;
  // Every update is prepared and the local copy of the list saved.
  std::function<void()> OnUpdated;
  // After OnUpdated when an update needs the program to end; canTerminate starts false. When it
  // is set, OnTerminate follows.
  std::function<void(bool& canTerminate)> OnTerminating;
  std::function<void()> OnTerminate;

 private:
  struct PendingFile {
    int updateNo;
    UpdateFile file;
    QString finalPath, partPath;
  };
  using BodyDone = std::function<void(const QByteArray& body)>;

  void Fetch(const QUrl& url, qint64 maxBytes, BodyDone done);
  void OnListFetched();
  void DownloadNext();
  void InstallFiles();
  void RunNextUpdate();
  void Finish();
  void Fail(int updateNo, const QString& text, int code);
  void Cleanup();
  QNetworkRequest MakeRequest(const QUrl& url) const;
  bool ReplyFailed(QNetworkReply* reply, int updateNo);
  QString CurrentVersion() const;

  WebUpdateSettings settings_;
  QNetworkAccessManager network_;
  QPointer<QNetworkReply> reply_;
  QPointer<QProcess> script_;
  bool busy_ = false;
  QByteArray list_, signature_;
  QList<UpdateEntry> updates_;
  QList<PendingFile> files_;
  qsizetype nextFile_ = 0, nextUpdate_ = 0;
  bool needsTerminate_ = false;
};

}  // namespace px::updater
