// TPxCrypt: the basic byte-stream cipher of the request encryption.
//
// One instance ciphers one direction of one session; its state runs on across
// messages, and the keystream depends on the plain text, so a receiver that misses
// or alters one byte garbles everything after it (every message therefore ends with
// a control key the receiver checks). A key of length 0 leaves data unchanged.
//
// Not a strong cipher: it only keeps wire bodies from being readable in passing.
// Not thread-safe; one owner at a time. Never throws.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace px {

class TPxCrypt {
 public:
  TPxCrypt() = default;
  explicit TPxCrypt(std::string_view key) { SetKey(key); }

  // Re-keys from scratch; the bytes are copied.
  void SetKey(std::string_view key);

  std::uint8_t EncryptByte(std::uint8_t plain);
  std::uint8_t DecryptByte(std::uint8_t cipher);

  void Encrypt(std::string& data);   // in place
  void Decrypt(std::string& data);   // in place
  std::string Encrypted(std::string_view data);
  std::string Decrypted(std::string_view data);

  // State, readable for tests and diagnostics.
  std::uint32_t CValue() const { return value_; }
  std::uint8_t CCode() const { return code_; }
  std::uint32_t CErr() const { return err_; }
  std::size_t CPos() const { return pos_; }
  bool Keyed() const { return !key_.empty(); }

  // The whole running state (key and the running values) as bytes, so a session can
  // move between processes; Import takes only what Export wrote (false, unchanged,
  // otherwise). The bytes hold the key: keep them as secret as the key itself.
  std::string Export() const;
  bool Import(std::string_view state);

 private:
  void NextCode();
  void Advance(std::uint8_t plain);
  template <bool kDecrypt>
  void Run(std::string& data);

  std::string key_;
  std::uint32_t value_ = 0;
  std::uint32_t err_ = 0;
  std::uint8_t code_ = 0;
  std::size_t pos_ = 0;
};

}  // namespace px
