#include "gateserver/session_crypt.h"

#include "rpc/control_key.h"
#include "rpc/random_bytes.h"

namespace px::gate {
namespace {

// Keys longer than this are not handshake material but garbage.
constexpr std::size_t kMaxKeyMaterial = 1024;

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

}  // namespace

bool ServerCrypt::Hello(std::string_view body, std::string_view secureKey, std::string& answer) {
  haveHello_ = ready_ = false;
  std::string plain(body);
  if (!secureKey.empty()) TPxCrypt(secureKey).Decrypt(plain);
  std::string key;
  if (!SplitHandshake(plain, clientHello_, key)) return false;
  serverHello_ = RandomBytes(static_cast<std::size_t>(keySize_));
  answer = TPxCrypt(clientHello_).Encrypted(serverHello_ + key);
  reader_.SetKey(serverHello_);
  haveHello_ = true;
  return true;
}

bool ServerCrypt::Start(std::string_view body, std::string& answer) {
  if (!haveHello_) return false;
  ready_ = false;
  std::string key;
  if (!SplitHandshake(reader_.Decrypted(body), clientKey_, key)) return false;
  serverKey_ = RandomBytes(static_cast<std::size_t>(keySize_));
  writer_.SetKey(clientKey_ + serverHello_);
  answer = writer_.Encrypted(serverKey_ + key);
  reader_.SetKey(serverKey_ + clientHello_);
  ready_ = true;
  return true;
}

void ServerCrypt::Reset() {
  if (!ready_) return;
  reader_.SetKey(serverKey_ + clientHello_);
  writer_.SetKey(clientKey_ + serverHello_);
}

bool ServerCrypt::OpenRequest(std::string_view body, std::string& data, bool& compressed, std::string& key) {
  if (!ready_) return false;
  const std::string plain = reader_.Decrypted(body);
  auto split = SplitTrailingKey(plain);
  if (!split || !ControlKeyValid(split->key)) return false;
  data.assign(split->data);
  compressed = split->separator == '\0';
  key.assign(split->key);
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
