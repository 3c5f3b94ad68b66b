#include "rpc/crypt.h"

namespace px {
namespace {

std::uint32_t Fold(std::uint32_t v) { return v > 0xFFFF ? (v & 0xFFFF) + (v >> 16) : v; }

std::uint8_t CodeOf(std::uint32_t v) { return static_cast<std::uint8_t>(((v >> 8) ^ v) & 0xFF); }

}  // namespace

void TPxCrypt::SetKey(std::string_view key) {
  key_.assign(key);
  pos_ = 0;
  std::uint32_t sum = 0;
  for (char c : key_) sum += static_cast<std::uint8_t>(c);
  value_ = Fold(sum);
  err_ = value_ + static_cast<std::uint32_t>(key_.size());
  NextCode();
}

// A zero keystream byte would leave the plain text visible: step once more.
void TPxCrypt::NextCode() {
  code_ = CodeOf(value_);
  if (code_ == 0) {
    value_ += err_;
    code_ = CodeOf(value_);
  }
}

void TPxCrypt::Advance(std::uint8_t plain) {
  value_ = ((plain & 0x0Fu) + 1u) * value_ + (plain & 0xF0u);
  pos_ = pos_ < key_.size() ? pos_ + 1 : 1;
  value_ += static_cast<std::uint8_t>(key_[pos_ - 1]);
  value_ = Fold(value_);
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

void TPxCrypt::Encrypt(std::string& data) {
  if (key_.empty()) return;
  for (char& c : data) c = static_cast<char>(EncryptByte(static_cast<std::uint8_t>(c)));
}

void TPxCrypt::Decrypt(std::string& data) {
  if (key_.empty()) return;
  for (char& c : data) c = static_cast<char>(DecryptByte(static_cast<std::uint8_t>(c)));
}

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
