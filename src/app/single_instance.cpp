/*
 * Keeps one running instance per user and display over a local socket. A later start probes the
 * socket, hands its parameters over and asks the running instance to come forward. Exchange is the
 * client half, writing one frame and waiting for a four-byte answer. Serve is the server half,
 * gathering bytes per connection until whole frames are there. CanStartApp must run before Listen,
 * because Listen removes any socket file already under the name.
 */
#include "app/single_instance.h"

#include <unistd.h>

#include <QLocalSocket>
#include <QRegularExpression>
#include <QtEndian>

namespace px::app {

namespace {

constexpr quint32 kCopyData = 0x4A;
constexpr quint32 kEnsureRestore = 1;
constexpr int kMaxBlock = 64 * 1024;
// Each connect, write and read wait in Exchange and CanStartApp gives up after this many
// milliseconds.
constexpr int kWaitMs = 5000;

QByteArray U32(quint32 v) {
  QByteArray b(4, '\0');
  // For example, 1 becomes the bytes 01 00 00 00.
  qToLittleEndian(v, b.data());
  return b;
}

quint32 ReadU32(const QByteArray& b, int at) {
  return qFromLittleEndian<quint32>(b.constData() + at);
}

}  // namespace

TSingleInst::TSingleInst(QObject* parent) : QObject(parent) {
  FServer.setSocketOptions(QLocalServer::UserAccessOption);
  connect(&FServer, &QLocalServer::newConnection, this, [this] {
    while (QLocalSocket* s = FServer.nextPendingConnection())
      Serve(s);
  });
}

TSingleInst::~TSingleInst() = default;

QString TSingleInst::ServerName() const {
  QString display = qEnvironmentVariable("DISPLAY");
  if (display.isEmpty())
    display = qEnvironmentVariable("WAYLAND_DISPLAY");
  QString name = WindowClassName() + "." + QString::number(getuid()) + "." + display;
  // Any character outside letters, digits, dot, underscore and hyphen becomes an underscore, so a
  // display of :0 ends the name in _0.
  return name.replace(QRegularExpression("[^A-Za-z0-9._-]"), "_");
}

QByteArray TSingleInst::EncodeParams(const QStringList& params) {
  QByteArray block;
  // Each UTF-16 unit is written low byte first; for the single parameter ab the block is 61 00 62
  // 00 00 00 00 00, the text's terminator followed by the final NUL.
  auto putUnit = [&block](char16_t u) {
    block.append(static_cast<char>(u & 0xFF));
    block.append(static_cast<char>(u >> 8));
  };
  for (const QString& p : params) {
    for (QChar c : p)
      putUnit(c.unicode());
    putUnit(0);
  }
  putUnit(0);
  return block;
}

QStringList TSingleInst::DecodeParams(const QByteArray& block) {
  QStringList out;
  QString current;
  for (int i = 0; i + 1 < block.size(); i += 2) {
    const char16_t u =
        static_cast<char16_t>(static_cast<unsigned char>(block[i]) | (static_cast<unsigned char>(block[i + 1]) << 8));
    if (u != 0) {
      current.append(QChar(u));
      continue;
    }
    // A NUL with nothing gathered before it is read as the end, so anything after it is dropped.
    if (current.isEmpty())
      break;
    out << current;
    current.clear();
  }
  return out;
}

bool TSingleInst::Exchange(quint32 message, const QByteArray& data, quint32* answer) {
  QLocalSocket s;
  s.connectToServer(ServerName());
  if (!s.waitForConnected(kWaitMs))
    return false;
  s.write(U32(message) + U32(CopyDataTag()) + U32(static_cast<quint32>(data.size())) + data);
  if (!s.waitForBytesWritten(kWaitMs))
    return false;
  QByteArray reply;
  // The answer may arrive split across reads, so reading continues until its four bytes are there.
  while (reply.size() < 4) {
    if (!s.waitForReadyRead(kWaitMs))
      return false;
    reply += s.readAll();
  }
  if (answer)
    *answer = ReadU32(reply, 0);
  return true;
}

bool TSingleInst::SendParams(const QStringList& params) {
  quint32 answer = 0;
  return Exchange(kCopyData, EncodeParams(params), &answer) && answer == 1;
}

bool TSingleInst::CanStartApp(const QStringList& params) {
  QLocalSocket probe;
  probe.connectToServer(ServerName());
  if (!probe.waitForConnected(kWaitMs))
    return true;
  probe.disconnectFromServer();
  // With no parameters nothing is sent, and the running instance is only asked to come forward. If
  // sending fails this returns true and this process starts as well.
  const bool outcome = params.isEmpty() || SendParams(params);
  if (outcome)
    Exchange(kEnsureRestore, {}, nullptr);
  return !outcome;
}

bool TSingleInst::Listen() {
  if (FServer.listen(ServerName()))
    return true;
  // A socket file left by an instance that died; nobody answered on it (CanStartApp).
  QLocalServer::removeServer(ServerName());
  return FServer.listen(ServerName());
}

void TSingleInst::Serve(QLocalSocket* socket) {
  // Shared with the readyRead lambda, so a frame split across reads is kept for this socket
  // between calls.
  auto buffer = std::make_shared<QByteArray>();
  connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
  connect(socket, &QLocalSocket::readyRead, this, [this, socket, buffer] {
    *buffer += socket->readAll();
    // Loops while a full 12-byte header is buffered; a frame carrying 8 data bytes waits until 20
    // bytes are there.
    while (buffer->size() >= 12) {
      const quint32 message = ReadU32(*buffer, 0), tag = ReadU32(*buffer, 4), size = ReadU32(*buffer, 8);
      // A larger declared size is answered 0 and the connection is dropped without reading the
      // data.
      if (size > kMaxBlock) {
        socket->write(U32(0));
        socket->disconnectFromServer();
        buffer->clear();
        return;
      }
      if (buffer->size() < 12 + static_cast<int>(size))
        return;
      const QByteArray data = buffer->mid(12, size);
      buffer->remove(0, 12 + size);
      quint32 answer = 0;
      if (message == kCopyData && tag == CopyDataTag()) {
        // Answer first: the sender waits, and the parameters may start long work here.
        socket->write(U32(1));
        socket->flush();
        const QStringList params = DecodeParams(data);
        for (const QString& p : params) {
          if (OnProcessParam)
            OnProcessParam(p);
        }
        continue;
      }
      if (message == kEnsureRestore && tag == CopyDataTag()) {
        socket->write(U32(1));
        socket->flush();
        if (OnEnsureRestore)
          OnEnsureRestore();
        continue;
      }
      // Any other message, or a known message with a wrong tag, is answered 0 and its frame is
      // skipped.
      socket->write(U32(answer));
    }
  });
}

}  // namespace px::app
