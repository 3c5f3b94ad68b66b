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
// Replay: the counter digits of the control keys form the session's sequence (START's
// counter + 1, + 1, ... wrapping 99 -> 1; 01 after a RESET), so a request accepted
// once cannot pass again: re-sent as it was, the cipher has moved on; re-sent with
// RESET, its counter is not 01 unless it was itself a RESET, whose key is remembered.
// A HELLO repeating an earlier ClientHello of the session is refused likewise.
//
// Owned by one gateway session and used under that session's lock. Every step
// checks before it commits: a body that fails leaves the ciphers as they were, so
// junk from whoever knows the session ID cannot desynchronise its client.
// Never logs or exposes key material.
#pragma once

#include <deque>
#include <set>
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
  bool Ready() const { return ready_; }

  // Decrypts a traffic request; with `reset` (ACTION=RESET) both ciphers start over
  // as after START, once the request checks out. On success `data` is the body
  // before the separator, `compressed` tells a zlib stream from code text, `key` the
  // request's control key to echo. False (nothing changed) when the body does not
  // end in a valid control key carrying the expected counter, or replays a RESET.
  bool OpenRequest(std::string_view body, bool reset, std::string& data, bool& compressed, std::string& key);
  // Whether the request OpenRequest took last came right after another of the same keys (no
  // START or RESET between): its client read the answer to that one, since a client sends the
  // next request of a session only then and starts over after a lost answer.
  bool Followed() const { return followed_; }
  // Frames and encrypts an answer: data, CR (or 0 when compressed), key.
  std::string SealAnswer(std::string data, bool compressed, std::string_view key);

  // Everything above as one byte string, so that any gateway node can go on with the
  // session; Load takes only what Save wrote (false, unchanged, otherwise). The bytes
  // hold key material: stored, never logged.
  std::string Save() const;
  bool Load(std::string_view saved);

 private:
  int keySize_;
  bool haveHello_ = false;
  bool ready_ = false;
  std::string clientHello_, serverHello_, clientKey_, serverKey_;
  TPxCrypt reader_, writer_;
  int expectedCounter_ = 0;             // of the next traffic request
  bool opened_ = false;                 // a traffic request was read since START or RESET
  bool followed_ = false;               // not saved: read right after OpenRequest
  std::set<std::string> resetKeys_;     // control keys of the RESETs since START
  std::deque<std::string> seenHellos_;  // ClientHellos of this session, newest last
};

}  // namespace px::gate
