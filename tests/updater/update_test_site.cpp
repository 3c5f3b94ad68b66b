/*
 * Helpers for the updater tests: running command-line tools, reading and writing whole files, a
 * Python HTTPS file server on loopback, and UpdateTestSite. A site is a temporary folder holding
 * pki/ with keys and certificates, site/ served over HTTPS with the list folder dl/update, and
 * work/ as the installation folder. The keys are made once per test program by SharedPki and
 * copied into each site. StartServer must come before ListUrl for the address to carry a real
 * port, and PublishList signs with the publisher key unless another key file is given.
 */
#include "update_test_site.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <stdexcept>

#include "updater/list_signature.h"

namespace px::test {

QByteArray RunOrThrow(const QString& program, const QStringList& args) {
  QProcess process;
  process.start(program, args);
  // Throws, with the tool's standard error, on a 60 s timeout, a crash or a nonzero exit code.
  if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
    throw std::runtime_error(
        (program + " " + args.join(' ') + " failed: " + QString::fromLocal8Bit(process.readAllStandardError()))
            .toStdString());
  return process.readAllStandardOutput();
}

QByteArray ReadAll(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly))
    throw std::runtime_error(("cannot read " + path).toStdString());
  return file.readAll();
}

void WriteAll(const QString& path, const QByteArray& bytes) {
  // Creates the parent folders first, so nested paths such as lib/core.so can be written.
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile file(path);
  // A short write counts as a failure as well.
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
    throw std::runtime_error(("cannot write " + path).toStdString());
}

HttpsFileServer::HttpsFileServer(const QString& root, const QString& cert, const QString& key, qint64 stallAfter) {
  QStringList args{PEXALDO_SOURCE_DIR "/tests/updater/https_server.py", "--root", root, "--cert", cert, "--key", key};
  if (stallAfter >= 0)
    args << "--stall-after" << QString::number(stallAfter);
  // The server's standard error goes to the test's own output; standard output is kept for reading
  // the port.
  process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  // Debian's own interpreter when there is one: a version-manager shim on PATH can take seconds to start.
  process_.start(QFile::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3", args);
  if (!process_.waitForStarted(10000))
    throw std::runtime_error("python3 does not start");
  // Waits for a whole first line. The loop also ends on a 10 s timeout, and then the port check
  // below fails.
  while (!process_.canReadLine() && process_.waitForReadyRead(10000)) {
  }
  // The server reports its port on its first line; text that is not a number gives 0 and a throw.
  port_ = process_.readLine().trimmed().toInt();
  if (port_ <= 0)
    throw std::runtime_error("the HTTPS test server did not report its port");
}

HttpsFileServer::~HttpsFileServer() {
  process_.kill();
  process_.waitForFinished(5000);
}

namespace {

// Made once per test program (key generation is the slow part of a site) and copied into each site.
QString SharedPki() {
  // Static, so the keys are made on the first call only and the folder lasts until the program
  // ends.
  static QTemporaryDir dir;
  static const bool made = [&] {
    const QString pki = dir.path();
    // P-256 keys without a passphrase for the CA and the server.
    const QStringList ec{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"};
    RunOrThrow("openssl", QStringList{"req", "-x509"} + ec +
                              QStringList{"-keyout", pki + "/ca.key", "-out", pki + "/ca.pem", "-days", "2", "-subj",
                                          "/CN=Pexaldo Test CA", "-addext", "basicConstraints=critical,CA:TRUE",
                                          "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
    RunOrThrow("openssl",
               QStringList{"req"} + ec +
                   QStringList{"-keyout", pki + "/server.key", "-out", pki + "/server.csr", "-subj", "/CN=localhost"});
    // The server certificate names only localhost, which the host-name test relies on.
    WriteAll(pki + "/server.ext",
             "subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
    RunOrThrow("openssl",
               {"x509", "-req", "-in", pki + "/server.csr", "-CA", pki + "/ca.pem", "-CAkey", pki + "/ca.key",
                "-CAcreateserial", "-out", pki + "/server.pem", "-days", "2", "-extfile", pki + "/server.ext"});
    // Two Ed25519 key pairs: the publisher signs the lists, and the stranger's key makes a
    // signature the public key rejects.
    for (const QString name : {"publisher", "stranger"}) {
      RunOrThrow("openssl", {"genpkey", "-algorithm", "ed25519", "-out", pki + "/" + name + ".pem"});
      RunOrThrow("openssl",
                 {"pkey", "-in", pki + "/" + name + ".pem", "-pubout", "-out", pki + "/" + name + ".pub.pem"});
    }
    return true;
  }();
  // Any failing step throws, so made is true whenever this line is reached.
  return made ? dir.path() : QString();
}

}  // namespace

UpdateTestSite::UpdateTestSite() {
  if (!dir_.isValid())
    throw std::runtime_error("no temporary folder");
  QDir(dir_.path()).mkpath("pki");
  QDir(dir_.path()).mkpath("site/dl/update");
  QDir(dir_.path()).mkpath("work");
  const QString pki = SharedPki();
  for (const QString& name : QDir(pki).entryList(QDir::Files))
    if (!QFile::copy(pki + "/" + name, Path("pki/" + name)))
      throw std::runtime_error("cannot copy the test keys");
}

void UpdateTestSite::StartServer(qint64 stallAfter) {
  // Replacing server_ destroys the previous server, which kills its process.
  server_ = std::make_unique<HttpsFileServer>(Path("site"), Path("pki/server.pem"), Path("pki/server.key"), stallAfter);
}

QUrl UpdateTestSite::ListUrl(const QString& host) const {
  // Without a server the port is 1, an address where nothing listens.
  return QUrl(QString("https://%1:%2/dl/update/update.xml").arg(host).arg(server_ ? server_->Port() : 1));
}

updater::UpdateFile UpdateTestSite::PutFile(const QString& name, const QByteArray& bytes) const {
  WriteAll(ListFolder() + "/" + name, bytes);
  // The entry returned carries the size and SHA-256 of exactly the bytes written.
  return {name, bytes.size(), QCryptographicHash::hash(bytes, QCryptographicHash::Sha256)};
}

void UpdateTestSite::PublishList(const QByteArray& list, const QString& privateKeyPemFile) const {
  QString error;
  // An empty privateKeyPemFile means the publisher's key. An empty signature means signing failed,
  // and error says why.
  const QByteArray signature =
      updater::SignList(list, ReadAll(privateKeyPemFile.isEmpty() ? PrivateKey() : privateKeyPemFile), &error);
  if (signature.isEmpty())
    throw std::runtime_error(error.toStdString());
  WriteAll(ListFolder() + "/update.xml", list);
  WriteAll(ListFolder() + "/update.xml.sig", signature);
}

}  // namespace px::test
