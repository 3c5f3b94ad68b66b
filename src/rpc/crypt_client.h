// TPxCryptClient: the client's per-session encryption state and handshake.
//
// Lives in the session record of one HTTP connection, used by one request at a
// time (the connection sends its requests one after the other), so no lock.
//
// Handshake: MakeHello -> ReadHelloAnswer -> MakeStart -> ReadStartAnswer, then
// EncryptRequest / DecryptResponse for every request; Reset() before the first
// re-post after AllReady (ACTION=RESET). A failed Read* leaves the state unusable:
// the owner discards it and starts again at HELLO.
//
// Byte strings are std::string holding raw bytes. Never logs keys.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "rpc/crypt.h"

namespace px {

enum TPxEncryptionMode { rem_Basic, rem_Isaac };

enum class CryptStep { Ok, Empty, WrongKey, Corrupt };

class TPxCryptClient {
 public:
  explicit TPxCryptClient(int keySize, TPxEncryptionMode mode = rem_Basic);

  // A new control key with the next counter value; kept in ControlKey.
  std::string NewControlKey();

  // HELLO body: ClientHello CR ControlKey, scrambled by the shared pre-key when set.
  std::string MakeHello(std::string_view secureKey);
  CryptStep ReadHelloAnswer(std::string_view body);

  // START body: ClientKey CR ControlKey through the writing cipher.
  std::string MakeStart();
  CryptStep ReadStartAnswer(std::string_view body);

  // Traffic: body + (CR unless compressed) + fresh control key, all through the
  // writing cipher.
  std::string EncryptRequest(std::string_view body, bool compressed);

  // Decrypts a traffic answer and checks it ends with this request's control key.
  // On Ok, `plain` holds the data before the key and `compressed` tells the form
  // (0 separator = zlib stream); on WrongKey nothing is usable.
  CryptStep DecryptResponse(std::string_view body, std::string& plain, bool& compressed);

  // Re-keys both ciphers as after START and restarts the control counter.
  void Reset();

  bool HaveHello = false;
  bool HaveStart = false;
  bool AllReady = false;
  int ControlCounter = 0;
  std::string ClientHello, ServerHello, ClientKey, ServerKey, ControlKey;
  TPxCrypt Reader, Writer;
  TPxEncryptionMode Mode;
  int RSAKey = 0;
  int KeySize;

 private:
  // Decrypts with Reader and splits off the trailing control key.
  bool OpenAnswer(std::string_view body, std::string& before);
};

}  // namespace px
