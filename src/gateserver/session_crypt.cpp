#include "gateserver/session_crypt.h"

#include <algorithm>

#include "rpc/control_key.h"
#include "rpc/random_bytes.h"

namespace px::gate {
namespace {

// Keys longer than this are not handshake material but garbage.
constexpr std::size_t kMaxKeyMaterial = 1024;
// A client re-handshakes or resets only after failures; more than this in one session
// is not a client recovering. Beyond it the client starts a new session.
constexpr std::size_t kMaxHellos = 64;
constexpr std::size_t kMaxResets = 1024;

bool SplitHandshake(std::string_view plain, std::string& material, std::string& key) {
  auto split = SplitTrailingKey(plain);
  if (!split || split->separator != '\r' || !ControlKeyValid(split->key) || split->data.empty() ||
      split->data.size() > kMaxKeyMaterial) {
    return false;
  }
  material.assign(split->data);
  key.assign(split->key);
  return true;
}

// The counter digits of a valid control key.
int CounterOf(std::string_view key) { return (key[2] - '0') * 10 + (key[3] - '0'); }

}  // namespace

bool ServerCrypt::Hello(std::string_view body, std::string_view secureKey, std::string& answer) {
  std::string plain(body);
  if (!secureKey.empty()) TPxCrypt(secureKey).Decrypt(plain);
  std::string clientHello, key;
  if (!SplitHandshake(plain, clientHello, key)) return false;
  if (std::find(seenHellos_.begin(), seenHellos_.end(), clientHello) != seenHellos_.end()) return false;
  if (seenHellos_.size() >= kMaxHellos) return false;
  seenHellos_.push_back(clientHello);
  clientHello_ = std::move(clientHello);
  serverHello_ = RandomBytes(static_cast<std::size_t>(keySize_));
  answer = TPxCrypt(clientHello_).Encrypted(serverHello_ + key);
  reader_.SetKey(serverHello_);
  haveHello_ = true;
  ready_ = false;
  return true;
}

bool ServerCrypt::Start(std::string_view body, std::string& answer) {
  if (!haveHello_ || ready_) return false;
  std::string clientKey, key;
  if (!SplitHandshake(TPxCrypt(reader_).Decrypted(body), clientKey, key)) return false;
  clientKey_ = std::move(clientKey);
  serverKey_ = RandomBytes(static_cast<std::size_t>(keySize_));
  writer_.SetKey(clientKey_ + serverHello_);
  answer = writer_.Encrypted(serverKey_ + key);
  reader_.SetKey(serverKey_ + clientHello_);
  expectedCounter_ = NextControlCounter(CounterOf(key));
  resetKeys_.clear();
  ready_ = true;
  return true;
}

bool ServerCrypt::OpenRequest(std::string_view body, bool reset, std::string& data, bool& compressed,
                              std::string& key) {
  if (!ready_) return false;
  TPxCrypt reader = reset ? TPxCrypt(serverKey_ + clientHello_) : reader_;
  const std::string plain = reader.Decrypted(body);
  auto split = SplitTrailingKey(plain);
  if (!split || !ControlKeyValid(split->key)) return false;
  if (CounterOf(split->key) != (reset ? 1 : expectedCounter_)) return false;
  const std::string controlKey(split->key);
  if (reset) {
    if (resetKeys_.count(controlKey) || resetKeys_.size() >= kMaxResets) return false;
    resetKeys_.insert(controlKey);
    writer_.SetKey(clientKey_ + serverHello_);
  }
  reader_ = reader;
  expectedCounter_ = NextControlCounter(CounterOf(controlKey));
  data.assign(split->data);
  compressed = split->separator == '\0';
  key = controlKey;
  return true;
}

std::string ServerCrypt::SealAnswer(std::string_view data, bool compressed, std::string_view key) {
  std::string out;
  out.reserve(data.size() + 1 + key.size());
  out.append(data);
  out.push_back(compressed ? '\0' : '\r');
  out.append(key);
  writer_.Encrypt(out);
  return out;
}

}  // namespace px::gate
