// A web site for updater tests: a temporary folder with a certificate authority and a
// "localhost" server certificate made at test time, two Ed25519 key pairs (the publisher's and a
// stranger's), the served tree with the update list under dl/update/, and a real HTTPS server
// (tests/updater/https_server.py) serving it on loopback.
#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>
#include <QUrl>

#include <memory>

#include "updater/update_list.h"

namespace px::test {

class HttpsFileServer {
 public:
  // stallAfter >= 0: files longer than that stop after that many bytes and the connection hangs.
  HttpsFileServer(const QString& root, const QString& cert, const QString& key, qint64 stallAfter = -1);
  ~HttpsFileServer();
  int Port() const { return port_; }

 private:
  QProcess process_;
  int port_ = 0;
};

class UpdateTestSite {
 public:
  UpdateTestSite();

  QString Path(const QString& relative) const { return dir_.filePath(relative); }
  QString CaFile() const { return Path("pki/ca.pem"); }
  QString PublicKey() const { return Path("pki/publisher.pub.pem"); }
  QString PrivateKey() const { return Path("pki/publisher.pem"); }
  QString StrangerPrivateKey() const { return Path("pki/stranger.pem"); }
  QString ListFolder() const { return Path("site/dl/update"); }
  QString WorkDir() const { return Path("work"); }  // the updater's current and installation folder

  // Serves the site; the list's address is https://localhost:PORT/dl/update/update.xml.
  void StartServer(qint64 stallAfter = -1);
  QUrl ListUrl(const QString& host = "localhost") const;

  // Writes bytes as a served file and describes it for a list.
  updater::UpdateFile PutFile(const QString& name, const QByteArray& bytes) const;
  // Writes update.xml and update.xml.sig (signed with privateKeyPemFile, the publisher's by default).
  void PublishList(const QByteArray& list, const QString& privateKeyPemFile = {}) const;
  void PublishList(const updater::UpdateList& list) const { PublishList(updater::WriteUpdateList(list)); }

 private:
  QTemporaryDir dir_;
  std::unique_ptr<HttpsFileServer> server_;
};

// Runs a program to the end; throws std::runtime_error when it fails.
QByteArray RunOrThrow(const QString& program, const QStringList& args);
QByteArray ReadAll(const QString& path);
void WriteAll(const QString& path, const QByteArray& bytes);

}  // namespace px::test
