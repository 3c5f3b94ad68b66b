#include "rpc/crypt.h"

namespace px {
namespace {

// Without a branch: at or below 0xFFFF the high half is 0 and the sum is v itself.
std::uint32_t Fold(std::uint32_t v) { return (v & 0xFFFF) + (v >> 16); }

std::uint8_t CodeOf(std::uint32_t v) { return static_cast<std::uint8_t>(((v >> 8) ^ v) & 0xFF); }

// The running value after one plain byte and the key byte at the new position.
std::uint32_t Step(std::uint32_t value, std::uint8_t plain, std::uint8_t keyByte) {
  return Fold(((plain & 0x0Fu) + 1u) * value + ((plain & 0xF0u) + keyByte));
}

// The keystream byte of `value`. A zero byte would leave the plain text visible: the value
// steps once more.
std::uint8_t NextCodeOf(std::uint32_t& value, std::uint32_t err) {
  std::uint8_t code = CodeOf(value);
  if (code == 0) {
    value += err;
    code = CodeOf(value);
  }
  return code;
}

void PutU32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

std::uint32_t GetU32(std::string_view in) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(in[i])) << (8 * i);
  return v;
}

// value, err, pos (32 bits each, little-endian), code, then the key.
constexpr std::size_t kStateHeader = 13;

}  // namespace

std::string TPxCrypt::Export() const {
  std::string out;
  out.reserve(kStateHeader + key_.size());
  PutU32(out, value_);
  PutU32(out, err_);
  PutU32(out, static_cast<std::uint32_t>(pos_));
  out.push_back(static_cast<char>(code_));
  out.append(key_);
  return out;
}

bool TPxCrypt::Import(std::string_view state) {
  if (state.size() < kStateHeader) return false;
  const std::uint32_t pos = GetU32(state.substr(8));
  const std::string_view key = state.substr(kStateHeader);
  // A position past the key would index outside it on the next byte.
  if (pos > key.size()) return false;
  value_ = GetU32(state);
  err_ = GetU32(state.substr(4));
  pos_ = pos;
  code_ = static_cast<std::uint8_t>(state[12]);
  key_.assign(key);
  return true;
}

void TPxCrypt::SetKey(std::string_view key) {
  key_.assign(key);
  pos_ = 0;
  std::uint32_t sum = 0;
  for (char c : key_) sum += static_cast<std::uint8_t>(c);
  value_ = Fold(sum);
  err_ = value_ + static_cast<std::uint32_t>(key_.size());
  NextCode();
}

void TPxCrypt::NextCode() { code_ = NextCodeOf(value_, err_); }

void TPxCrypt::Advance(std::uint8_t plain) {
  pos_ = pos_ < key_.size() ? pos_ + 1 : 1;
  value_ = Step(value_, plain, static_cast<std::uint8_t>(key_[pos_ - 1]));
  NextCode();
}

std::uint8_t TPxCrypt::EncryptByte(std::uint8_t plain) {
  if (key_.empty()) return plain;
  std::uint8_t out = plain ^ code_;
  Advance(plain);
  return out;
}

std::uint8_t TPxCrypt::DecryptByte(std::uint8_t cipher) {
  if (key_.empty()) return cipher;
  std::uint8_t plain = cipher ^ code_;
  Advance(plain);
  return plain;
}

// The per-byte steps of Advance on local copies: written through `char`, the data may alias
// every member, which would make the compiler reload and store the state on each byte.
template <bool kDecrypt>
void TPxCrypt::Run(std::string& data) {
  if (key_.empty()) return;
  const auto* key = reinterpret_cast<const std::uint8_t*>(key_.data());
  const std::size_t keyLength = key_.size();
  std::uint32_t value = value_;
  const std::uint32_t err = err_;
  std::size_t pos = pos_;
  std::uint8_t code = code_;
  for (char& c : data) {
    const auto in = static_cast<std::uint8_t>(c);
    const auto out = static_cast<std::uint8_t>(in ^ code);
    const std::uint8_t plain = kDecrypt ? out : in;
    c = static_cast<char>(out);
    pos = pos < keyLength ? pos + 1 : 1;
    value = Step(value, plain, key[pos - 1]);
    code = NextCodeOf(value, err);
  }
  value_ = value;
  pos_ = pos;
  code_ = code;
}

void TPxCrypt::Encrypt(std::string& data) { Run<false>(data); }

void TPxCrypt::Decrypt(std::string& data) { Run<true>(data); }

std::string TPxCrypt::Encrypted(std::string_view data) {
  std::string out(data);
  Encrypt(out);
  return out;
}

std::string TPxCrypt::Decrypted(std::string_view data) {
  std::string out(data);
  Decrypt(out);
  return out;
}

}  // namespace px
