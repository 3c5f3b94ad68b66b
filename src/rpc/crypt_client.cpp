/*
 * Runs the client side of an encrypted session: HELLO and START swap random bytes, then every body
 * goes out as data, an optional CR and a fresh control key through Writer, and every answer is
 * opened with Reader and must end with the control key last sent. Each Read* step keys the cipher
 * the next message uses, so calls must keep handshake order; the final keys cross the halves,
 * Writer from ServerKey+ClientHello and Reader from ClientKey+ServerHello.
 */
#include "rpc/crypt_client.h"

#include "rpc/control_key.h"
#include "rpc/random_bytes.h"

namespace px {

TPxCryptClient::TPxCryptClient(int keySize, TPxEncryptionMode mode)
    : Mode(mode), KeySize(keySize > 0 ? keySize : 16) {}

std::string TPxCryptClient::NewControlKey() {
  ControlCounter = NextControlCounter(ControlCounter);
  ControlKey = MakeControlKey(ControlCounter);
  return ControlKey;
}

std::string TPxCryptClient::MakeHello(std::string_view secureKey) {
  ClientHello = RandomBytes(static_cast<std::size_t>(KeySize));
  std::string body = ClientHello + '\r' + NewControlKey();
  // A throwaway cipher keyed by the pre-key, so HELLO leaves Reader and Writer untouched.
  if (!secureKey.empty()) TPxCrypt(secureKey).Encrypt(body);
  return body;
}

bool TPxCryptClient::OpenAnswer(std::string_view body, std::string& before) {
  // At least one byte must come before the key.
  if (body.size() <= ControlKey.size()) return false;
  // Reader advances over the whole body even when the key check below fails.
  std::string plain = Reader.Decrypted(body);
  // With an 8-byte control key and a 20-byte body, split is 12, bytes 12 to 19 must equal
  // ControlKey and the first 12 are kept.
  const std::size_t split = plain.size() - ControlKey.size();
  if (std::string_view(plain).substr(split) != ControlKey) return false;
  plain.resize(split);
  before = std::move(plain);
  return true;
}

CryptStep TPxCryptClient::ReadHelloAnswer(std::string_view body) {
  HaveHello = true;
  if (body.empty()) return CryptStep::Empty;
  Reader.SetKey(ClientHello);
  if (!OpenAnswer(body, ServerHello) || ServerHello.empty()) return CryptStep::WrongKey;
  Writer.SetKey(ServerHello);
  return CryptStep::Ok;
}

std::string TPxCryptClient::MakeStart() {
  ClientKey = RandomBytes(static_cast<std::size_t>(KeySize));
  std::string body = ClientKey + '\r' + NewControlKey();
  Writer.Encrypt(body);
  return body;
}

CryptStep TPxCryptClient::ReadStartAnswer(std::string_view body) {
  HaveStart = true;
  if (body.empty()) return CryptStep::Empty;
  if (body.size() <= ControlKey.size()) return CryptStep::WrongKey;
  Reader.SetKey(ClientKey + ServerHello);
  if (!OpenAnswer(body, ServerKey) || ServerKey.empty()) return CryptStep::WrongKey;
  Writer.SetKey(ServerKey + ClientHello);
  AllReady = true;
  return CryptStep::Ok;
}

std::string TPxCryptClient::EncryptRequest(std::string_view body, bool compressed) {
  std::string out(body);
  if (!compressed) out.push_back('\r');
  out += NewControlKey();
  Writer.Encrypt(out);
  return out;
}

CryptStep TPxCryptClient::DecryptResponse(std::string_view body, std::string& plain, bool& compressed) {
  std::string before;
  if (!OpenAnswer(body, before) || before.empty()) return CryptStep::WrongKey;
  // The byte before the key is the separator: '\0' means compressed, anything else plain; it is
  // dropped either way.
  compressed = before.back() == '\0';
  before.pop_back();
  plain = std::move(before);
  return CryptStep::Ok;
}

void TPxCryptClient::Reset() {
  Writer.SetKey(ServerKey + ClientHello);
  Reader.SetKey(ClientKey + ServerHello);
  ControlCounter = 0;
}

}  // namespace px
