// Device keys: the Ed25519 key pair that identifies one installation to the gateway.
//
// The gateway binds a login name to the first public key it sees with that name; from then
// on a login of the name must carry a signature by that key over the gateway session ID and
// the login name. Two fields of the login information record carry them ("DeviceKey",
// "DeviceSig", lower-case hex), so the record's check value covers them and peers that do not
// know these fields keep working.
//
// The private key lives in one PEM file, created readable by its owner only (0600) in a folder
// made 0700 when missing. It is never logged, shown or sent. Thread-safe after construction.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "values/values.h"

namespace px::secrets {

inline constexpr char16_t kDeviceKeyField[] = u"DeviceKey";
inline constexpr char16_t kDeviceSigField[] = u"DeviceSig";
inline constexpr std::size_t kDevicePublicKeySize = 32;
inline constexpr std::size_t kDeviceSignatureSize = 64;

class DeviceKeyError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class DeviceKey {
 public:
  // Reads the key at path, or creates and stores a new one when the file does not exist.
  // Throws DeviceKeyError when the file cannot be read, written or parsed, or when others
  // than its owner may read it (the message names the file, never its content).
  static std::shared_ptr<const DeviceKey> LoadOrCreate(const std::string& path);
  // A fresh key that is kept nowhere (tests, throw-away identities).
  static std::shared_ptr<const DeviceKey> Generate();

  ~DeviceKey();
  DeviceKey(const DeviceKey&) = delete;
  DeviceKey& operator=(const DeviceKey&) = delete;

  // The raw 32-byte public key.
  const std::string& PublicKey() const { return public_; }
  // A 64-byte signature of message.
  std::string Sign(std::string_view message) const;

 private:
  struct Pkey;
  explicit DeviceKey(std::unique_ptr<Pkey> key);
  std::unique_ptr<Pkey> key_;
  std::string public_;
};

// What a login signature covers: the session the login is sent on and the login name as sent.
std::string LoginSignedText(std::string_view sessionId, std::u16string_view loginName);

// True when signature is a valid signature of message by the raw public key.
bool VerifyDeviceSignature(std::string_view publicKey, std::string_view message, std::string_view signature);

// Adds "DeviceKey" and "DeviceSig" for a login of loginName on sessionId to info and renews
// its check value with seed.
void SignLoginInfo(TPxRecord& info,
                   const DeviceKey& key,
                   std::string_view sessionId,
                   std::u16string_view loginName,
                   std::uint32_t seed);

// The key and signature a login information record carries (raw bytes); empty when absent or
// not well-formed hex of the right length.
struct LoginProof {
  std::string publicKey, signature;
  bool present = false;  // either field was there at all
};
LoginProof ReadLoginProof(const TPxRecord& info);

std::string ToHex(std::string_view bytes);

}  // namespace px::secrets
