// TSingleInst: one running Pexaldo per user and display. The first instance listens on a
// local socket named from the main window's class name, the user and the display; a later
// start connects, hands over its parameters (one block of UTF-16 texts, each NUL-terminated,
// with one more NUL at the end, under the copy-data tag) and asks the running one to come to
// the front, then ends.
//
// Wire form of one message: uint32 message, uint32 tag, uint32 byte count, the bytes (all
// little-endian); the answer is one uint32. Message 0x4A carries the parameters and is
// answered 1 when the tag matched, else 0; message 1 asks to come to the front. The socket is
// reachable by the same user only; a block over 64 KiB is refused. Main thread only.
#pragma once

#include <QLocalServer>
#include <QObject>
#include <QStringList>
#include <functional>

namespace px::app {

class TSingleInst : public QObject {
  Q_OBJECT
 public:
  explicit TSingleInst(QObject* parent = nullptr);
  ~TSingleInst() override;

  virtual QString WindowClassName() const { return "SolvaneGroup.Pexaldo.Host"; }
  virtual quint32 CopyDataTag() const { return 0xDE1F1DACu; }

  // The local socket's name for this user and display.
  QString ServerName() const;

  // False when a running instance took over (this process should end now).
  bool CanStartApp(const QStringList& params);
  // Starts answering later starts. False when the socket cannot be created.
  bool Listen();

  // Sends params to the running instance: true when it answered 1.
  bool SendParams(const QStringList& params);

  // The parameters handed over, one call each.
  std::function<void(const QString& param)> OnProcessParam;
  // Come to the front.
  std::function<void()> OnEnsureRestore;

  // The UTF-16LE block of params and back.
  static QByteArray EncodeParams(const QStringList& params);
  static QStringList DecodeParams(const QByteArray& block);

 private:
  void Serve(class QLocalSocket* socket);
  bool Exchange(quint32 message, const QByteArray& data, quint32* answer);

  QLocalServer FServer;
};

}  // namespace px::app
