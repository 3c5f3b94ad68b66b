/*
 * Runs one update check as a chain of asynchronous steps, each started when the previous one
 * completes. Start fetches the list and then its signature. OnListFetched verifies the list and
 * plans the downloads, DownloadNext fetches and checks one file at a time, InstallFiles renames
 * them, RunNextUpdate runs each update's script in order, and Finish saves the list. Only one
 * reply or script is tracked at a time, in reply_ and script_, while nextFile_ and nextUpdate_
 * mark progress. Failures go through Fail, which deletes temporary files, clears busy_ and calls
 * OnError.
 */
#include "updater/web_update.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSaveFile>
#include <QSslCertificate>
#include <QSslConfiguration>

#include <filesystem>
#include <memory>

#include "updater/file_digest.h"
#include "updater/list_signature.h"
#include "updater/starter_script.h"

namespace px::updater {
namespace {

// Upper bound for the signature download; the list's own limit comes from the settings.
constexpr qint64 kMaxSignatureBytes = 4096;

QString ProgramAgent() {
  return QStringLiteral("Pexaldo-Updater/" PEXALDO_VERSION);
}

bool IsHttps(const QUrl& url) {
  return url.scheme().compare(u"https", Qt::CaseInsensitive) == 0 && !url.host().isEmpty();
}

}  // namespace

WebUpdate::WebUpdate(WebUpdateSettings settings, QObject* parent) : QObject(parent), settings_(std::move(settings)) {
  // Redirects are followed except those from https to http; ReplyFailed still checks the final
  // address.
  network_.setRedirectPolicy(QNetworkRequest::NoLessSafeRedirectPolicy);
}

WebUpdate::~WebUpdate() {
  // Detaches and aborts any pending reply or script, so none of their handlers runs on a destroyed
  // object, and removes the temporary files.
  Stop();
}

void WebUpdate::Start() {
  if (busy_)
    return;
  busy_ = true;
  list_.clear();
  signature_.clear();
  updates_.clear();
  files_.clear();
  nextFile_ = nextUpdate_ = 0;
  needsTerminate_ = false;
  // Both checks run before any request, so a bad address or certificate file fails without network
  // traffic. In that case OnError is called before Start returns.
  if (!IsHttps(settings_.listUrl))
    return Fail(-1, QStringLiteral("the update list address must be https: %1").arg(settings_.listUrl.toString()),
                kErrNotHttps);
  if (!settings_.caFile.isEmpty() && QSslCertificate::fromPath(settings_.caFile, QSsl::Pem).isEmpty())
    return Fail(-1, QStringLiteral("no certificate in %1").arg(settings_.caFile), kErrCaFile);
  QUrl sigUrl = settings_.listUrl;
  // The signature sits beside the list, at the list's path with ".sig" added: "/a/update.xml"
  // gives "/a/update.xml.sig". The query is left as it is.
  sigUrl.setPath(sigUrl.path() + QStringLiteral(".sig"));
  // The signature is requested only after the list has arrived, and OnListFetched runs only when
  // both are in hand. A failure of either one ends the run through Fail inside Fetch.
  Fetch(settings_.listUrl, settings_.maxListBytes, [this, sigUrl](const QByteArray& list) {
    list_ = list;
    Fetch(sigUrl, kMaxSignatureBytes, [this](const QByteArray& signature) {
      signature_ = signature;
      OnListFetched();
    });
  });
}

void WebUpdate::Stop() {
  if (reply_) {
    // Disconnecting before the abort keeps the aborted reply's finished signal from reaching the
    // handlers and reporting a failure.
    reply_->disconnect(this);
    reply_->abort();
    reply_->deleteLater();
  }
  if (script_) {
    script_->disconnect(this);
    script_->kill();
    script_->waitForFinished(1000);
    // Stop may run inside one of the process's own signals.
    script_->deleteLater();
  }
  Cleanup();
  busy_ = false;
}

QNetworkRequest WebUpdate::MakeRequest(const QUrl& url) const {
  QNetworkRequest request(url);
  request.setHeader(QNetworkRequest::UserAgentHeader, ProgramAgent());
  // The transfer timeout ends a request after that many milliseconds without data. AlwaysNetwork
  // bypasses any cached copy.
  request.setTransferTimeout(settings_.timeoutMs);
  request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
  QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
  ssl.setPeerVerifyMode(QSslSocket::VerifyPeer);
  ssl.setProtocol(QSsl::TlsV1_2OrLater);
  if (!settings_.caFile.isEmpty())
    ssl.setCaCertificates(QSslCertificate::fromPath(settings_.caFile, QSsl::Pem));
  request.setSslConfiguration(ssl);
  return request;
}

bool WebUpdate::ReplyFailed(QNetworkReply* reply, int updateNo) {
  const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  if (reply->error() == QNetworkReply::OperationCanceledError) {
    // Only the transfer timeout cancels a reply that is still connected here.
    Fail(updateNo,
         QStringLiteral("%1: no data for %2 s").arg(reply->url().toString()).arg(settings_.timeoutMs / 1000.0),
         reply->error());
    return true;
  }
  if (reply->error() != QNetworkReply::NoError) {
    // Failures with an HTTP status of 400 or more carry that status as their code; all others
    // carry the QNetworkReply error number.
    Fail(updateNo, reply->errorString(), status >= 400 ? status : reply->error());
    return true;
  }
  if (!IsHttps(reply->url())) {
    Fail(updateNo, QStringLiteral("redirected away from https: %1").arg(reply->url().toString()), kErrNotHttps);
    return true;
  }
  // Only status 200 passes; any other, such as 204 or 304, is reported as a failure.
  if (status != 200) {
    Fail(updateNo, QStringLiteral("%1: HTTP status %2").arg(reply->url().toString()).arg(status), status);
    return true;
  }
  return false;
}

void WebUpdate::Fetch(const QUrl& url, qint64 maxBytes, BodyDone done) {
  QNetworkReply* reply = network_.get(MakeRequest(url));
  reply_ = reply;
  // Shared by the handlers, so the chunks read in readyRead and the rest read in finished end up
  // in one buffer.
  auto body = std::make_shared<QByteArray>();
  // Used by both size checks: it stops the transfer and detaches it so that finished reports
  // nothing more. It reports kErrListTooLarge, also when the oversized body is the signature.
  auto tooLarge = [this, reply, url, maxBytes] {
    reply->disconnect(this);
    reply->abort();
    reply->deleteLater();
    Fail(-1, QStringLiteral("%1 is larger than %2 bytes").arg(url.toString()).arg(maxBytes), kErrListTooLarge);
  };
  connect(reply, &QNetworkReply::metaDataChanged, this, [reply, maxBytes, tooLarge] {
    // A declared Content-Length over the limit ends the download before any body is read. A
    // missing header reads as 0 and passes.
    if (reply->header(QNetworkRequest::ContentLengthHeader).toLongLong() > maxBytes)
      tooLarge();
  });
  connect(reply, &QNetworkReply::readyRead, this, [reply, body, maxBytes, tooLarge] {
    // Reads at most one byte beyond the limit, which is enough to show the limit is exceeded. For
    // example, with maxBytes 1048576 and 1048000 bytes held, at most 577 bytes are read; getting
    // all of them makes 1048577 and triggers tooLarge.
    body->append(reply->read(maxBytes + 1 - body->size()));
    if (body->size() > maxBytes)
      tooLarge();
  });
  connect(reply, &QNetworkReply::finished, this, [this, reply, body, maxBytes, done = std::move(done)] {
    reply->deleteLater();
    if (ReplyFailed(reply, -1))
      return;
    // Takes whatever readyRead left in the reply, then checks the limit again over the whole body.
    body->append(reply->readAll());
    if (body->size() > maxBytes)
      return Fail(-1, QStringLiteral("%1 is larger than %2 bytes").arg(reply->url().toString()).arg(maxBytes),
                  kErrListTooLarge);
    done(*body);
  });
}

QString WebUpdate::CurrentVersion() const {
  // Returns the highest of the configured version and every version in the local copy of the last
  // prepared list. With currentVersion "1.4" and a local list naming "1.4.2" and "1.5", the result
  // is "1.5". A missing, unreadable or other-product copy leaves the configured version.
  QString current = settings_.currentVersion;
  QFile local(settings_.actualUpdateInfoFile);
  if (!local.open(QIODevice::ReadOnly))
    return current;
  // A damaged local copy only means the updates it names are fetched again.
  const ParsedList parsed = ParseUpdateList(local.read(settings_.maxListBytes));
  if (!parsed.list || parsed.list->product != settings_.productName)
    return current;
  for (const UpdateEntry& entry : parsed.list->updates)
    if (CompareVersions(entry.version, current) > 0)
      current = entry.version;
  return current;
}

void WebUpdate::OnListFetched() {
  const SignatureCheck check = VerifyListSignature(list_, signature_, settings_.publicKeyPem);
  if (!check.ok)
    return Fail(-1, check.error, check.error.contains(u"public key") ? kErrBadPublicKey : kErrBadSignature);
  const ParsedList parsed = ParseUpdateList(list_);
  if (!parsed.list)
    return Fail(-1, parsed.error, kErrBadList);
  if (parsed.list->product != settings_.productName)
    return Fail(
        -1,
        QStringLiteral("the update list is for \"%1\", not \"%2\"").arg(parsed.list->product, settings_.productName),
        kErrOtherProduct);
  updates_ = NewerUpdates(*parsed.list, CurrentVersion());
  if (updates_.isEmpty()) {
    // busy_ is cleared before OnNoUpdatesFound, so that callback may call Start again.
    busy_ = false;
    if (OnNoUpdatesFound)
      OnNoUpdatesFound();
    return;
  }
  const QDir dir(settings_.updateDir);
  for (int i = 0; i < updates_.size(); ++i)
    for (const UpdateFile& file : updates_[i].files) {
      const QString finalPath = dir.filePath(file.name);
      // A file that a newer update brings again is fetched once, in its newest form.
      files_.removeIf([&](const PendingFile& earlier) { return earlier.finalPath == finalPath; });
      files_.append({i, file, finalPath, finalPath + QStringLiteral(".part")});
    }
  DownloadNext();
}

void WebUpdate::DownloadNext() {
  if (nextFile_ == files_.size())
    return InstallFiles();
  const PendingFile& pending = files_[nextFile_];
  const int updateNo = pending.updateNo;
  const qint64 size = pending.file.size;
  // As a path, so that "#", "?" or "%" in a name stay part of it.
  QUrl relative;
  relative.setPath(pending.file.name, QUrl::DecodedMode);
  // Resolved against the list's address, so a name is taken relative to the list's folder: list
  // path "/a/update.xml" with name "bin/x.dll" gives "/a/bin/x.dll".
  const QUrl url = settings_.listUrl.resolved(relative);
  if (!IsHttps(url))
    return Fail(updateNo, QStringLiteral("the file address must be https: %1").arg(url.toString()), kErrNotHttps);
  // Creates any subfolders the name contains. Truncate then discards a part file left over from an
  // earlier run.
  QDir().mkpath(QFileInfo(pending.partPath).absolutePath());
  auto out = std::make_shared<QFile>(pending.partPath);
  if (!out->open(QIODevice::WriteOnly | QIODevice::Truncate))
    return Fail(updateNo, QStringLiteral("cannot write %1: %2").arg(pending.partPath, out->errorString()),
                kErrFileWrite);
  if (OnBeforeDownload)
    OnBeforeDownload(url, pending.finalPath);
  if (OnDownloadProgress)
    OnDownloadProgress(updateNo, 0, size);

  QNetworkReply* reply = network_.get(MakeRequest(url));
  reply_ = reply;
  auto written = std::make_shared<qint64>(0);
  connect(reply, &QNetworkReply::readyRead, this, [this, reply, out, written, updateNo, size, url] {
    const QByteArray chunk = reply->readAll();
    // A chunk that would go past the size given in the list stops the download before it is
    // written.
    if (*written + chunk.size() > size) {
      reply->disconnect(this);
      reply->abort();
      reply->deleteLater();
      return Fail(updateNo,
                  QStringLiteral("%1 is larger than the %2 bytes the list gives").arg(url.toString()).arg(size),
                  kErrFileSize);
    }
    if (out->write(chunk) != chunk.size()) {
      reply->disconnect(this);
      reply->abort();
      reply->deleteLater();
      return Fail(updateNo, QStringLiteral("cannot write %1: %2").arg(out->fileName(), out->errorString()),
                  kErrFileWrite);
    }
    *written += chunk.size();
    if (OnDownloadProgress)
      OnDownloadProgress(updateNo, *written, size);
  });
  connect(reply, &QNetworkReply::finished, this, [this, reply, out, updateNo] {
    reply->deleteLater();
    out->close();
    if (ReplyFailed(reply, updateNo))
      return;
    // nextFile_ has not moved since this download began, so this is the file just fetched.
    // CheckFile returns an empty text when the file matches. A text starting with "size" is
    // classed as a size error; any other is a hash error.
    const PendingFile& done = files_[nextFile_];
    const QString wrong = CheckFile(done.partPath, done.file.size, done.file.sha256);
    if (!wrong.isEmpty())
      return Fail(updateNo, QStringLiteral("%1: %2").arg(done.file.name, wrong),
                  wrong.startsWith(u"size") ? kErrFileSize : kErrFileHash);
    ++nextFile_;
    DownloadNext();
  });
}

void WebUpdate::InstallFiles() {
  // Every file is verified; only now do they take their names.
  for (const PendingFile& pending : files_) {
    std::error_code error;
    // The error_code overload reports a failed rename in error instead of throwing.
    std::filesystem::rename(pending.partPath.toStdString(), pending.finalPath.toStdString(), error);
    if (error)
      return Fail(pending.updateNo,
                  QStringLiteral("cannot rename %1: %2").arg(pending.partPath, QString::fromStdString(error.message())),
                  kErrFileWrite);
  }
  // Emptied so that a later Fail or Stop finds no part files to remove.
  files_.clear();
  RunNextUpdate();
}

void WebUpdate::RunNextUpdate() {
  if (nextUpdate_ == updates_.size())
    return Finish();
  // nextUpdate_ advances before any callback, so every path that calls RunNextUpdate again moves
  // on to the following update.
  const int updateNo = static_cast<int>(nextUpdate_++);
  const UpdateEntry& update = updates_[updateNo];
  // Accumulates across the updates run so far: one update that needs the program to end is enough
  // for Finish to ask.
  needsTerminate_ = needsTerminate_ || update.needsTerminate;
  bool canRun = true;
  QString error;
  if (OnRunUpdate)
    OnRunUpdate(update, canRun, error);
  if (!error.isEmpty())
    return Fail(updateNo, error, kErrScript);
  // Skips the script when OnRunUpdate declined it or the update has no lines, and goes straight on
  // to the next update.
  if (!canRun || update.scriptLines.isEmpty())
    return RunNextUpdate();

  auto* process = new QProcess(this);
  script_ = process;
  process->setProcessChannelMode(QProcess::MergedChannels);
  if (NativeScriptStyle() == ScriptStyle::kWindowsCmd) {
    process->setProgram(QStringLiteral("cmd.exe"));
    // Joining with " && " makes cmd run each line only when the one before succeeded; /d skips
    // AutoRun commands.
    process->setArguments({QStringLiteral("/d"), QStringLiteral("/c"), update.scriptLines.join(u" && ")});
  } else {
    process->setProgram(QStringLiteral("/bin/sh"));
    // -e stops the shell at the first failing command, so both styles end at the first failing
    // line with a non-zero exit.
    process->setArguments({QStringLiteral("-e"), QStringLiteral("-c"), update.scriptLines.join(u'\n')});
  }
  connect(process, &QProcess::finished, this, [this, process, updateNo](int exitCode, QProcess::ExitStatus status) {
    process->deleteLater();
    if (status != QProcess::NormalExit || exitCode != 0) {
      // Only the last 200 characters of the merged stdout and stderr go into the message.
      const QString output = QString::fromLocal8Bit(process->readAll()).trimmed().right(200);
      return Fail(updateNo, QStringLiteral("the update script failed: %1").arg(output), kErrScript);
    }
    RunNextUpdate();
  });
  connect(process, &QProcess::errorOccurred, this, [this, process, updateNo](QProcess::ProcessError error) {
    // Qt emits finished after the other process errors, and that handler reports them.
    // FailedToStart has no finished signal, so it is reported here.
    if (error != QProcess::FailedToStart)
      return;
    process->deleteLater();
    Fail(updateNo, QStringLiteral("the update script cannot start: %1").arg(process->errorString()), kErrScript);
  });
  process->start();
}

void WebUpdate::Finish() {
  // Reached only after every update's script has run, so the local list that CurrentVersion reads
  // names only versions that were prepared.
  QDir().mkpath(QFileInfo(settings_.actualUpdateInfoFile).absolutePath());
  for (const auto& [path, bytes] : {std::pair{settings_.actualUpdateInfoFile, list_},
                                    std::pair{settings_.actualUpdateInfoFile + QStringLiteral(".sig"), signature_}}) {
    // QSaveFile replaces the target only on commit, so a failed write leaves the previous copy
    // whole.
    QSaveFile out(path);
    if (!out.open(QIODevice::WriteOnly) || out.write(bytes) != bytes.size() || !out.commit())
      return Fail(-1, QStringLiteral("cannot write %1: %2").arg(path, out.errorString()), kErrFileWrite);
  }
  // busy_ is cleared before the callbacks, so IsBusy reads false inside them.
  busy_ = false;
  if (OnUpdated)
    OnUpdated();
  if (!needsTerminate_)
    return;
  // The program is ended only when OnTerminating sets canTerminate and OnTerminate is set.
  bool canTerminate = false;
  if (OnTerminating)
    OnTerminating(canTerminate);
  if (canTerminate && OnTerminate)
    OnTerminate();
}

void WebUpdate::Fail(int updateNo, const QString& text, int code) {
  // busy_ is cleared before OnError, so the handler can start a new check.
  Cleanup();
  busy_ = false;
  if (OnError)
    OnError(updateNo, text, code);
}

void WebUpdate::Cleanup() {
  // Removing a part file that does not exist, such as one already renamed or never started, simply
  // fails and is ignored.
  for (const PendingFile& pending : files_)
    QFile::remove(pending.partPath);
  files_.clear();
}

}  // namespace px::updater
