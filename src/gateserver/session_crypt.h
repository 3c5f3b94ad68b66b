// ServerCrypt: the gateway's half of the request encryption of one session.
//
// HELLO: the body (scrambled with the shared pre-key) is ClientHello CR key; the
// answer is ServerHello + key through a cipher keyed with ClientHello. START: the
// body comes through a cipher keyed with ServerHello and holds ClientKey CR key;
// the answer is ServerKey + key through the writing cipher keyed with
// ClientKey + ServerHello, which then goes on ciphering every answer. Requests after
// START are read with a cipher keyed with ServerKey + ClientHello. RESET re-keys both
// afresh with those keys.
//
// Owned by one gateway session and used under that session's lock. Every Open*
// checks the control key (layout and check digits); a failure leaves the ciphers
// in an unknown state: the client answers with RESET or a new HELLO.
// Never logs or exposes key material.
#pragma once

#include <string>
#include <string_view>

#include "rpc/crypt.h"

namespace px::gate {

class ServerCrypt {
 public:
  explicit ServerCrypt(int keySize) : keySize_(keySize) {}

  // False when the body is not a well-formed HELLO (wrong pre-key, garbage).
  bool Hello(std::string_view body, std::string_view secureKey, std::string& answer);
  // False before HELLO or when the body is not a well-formed START.
  bool Start(std::string_view body, std::string& answer);
  void Reset();
  bool Ready() const { return ready_; }

  // Decrypts a traffic request. On success `data` is the body before the
  // separator, `compressed` tells a zlib stream from code text, `key` the request's
  // control key to echo.
  bool OpenRequest(std::string_view body, std::string& data, bool& compressed, std::string& key);
  // Frames and encrypts an answer: data, CR (or 0 when compressed), key.
  std::string SealAnswer(std::string_view data, bool compressed, std::string_view key);

 private:
  int keySize_;
  bool haveHello_ = false;
  bool ready_ = false;
  std::string clientHello_, serverHello_, clientKey_, serverKey_;
  TPxCrypt reader_, writer_;
};

}  // namespace px::gate
