/*
 * Derives the shared login password from a user name: the name's single-byte form is prefixed by
 * its byte count, encrypted in zero-padded AES blocks, and each resulting byte's character code is
 * written as hex; PasswordsEqual compares two such results.
 */
#include "secrets/login_password.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <memory>
#include <stdexcept>
#include <vector>

#include "secrets/ansi_codepage.h"

namespace px::secrets {
namespace {

// Gives the value of one hex digit of either case, or -1 so callers can reject the input.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// AES-128-ECB over whole blocks, no padding (the caller pads with zeros).
std::vector<std::uint8_t> EncryptBlocks(const std::vector<std::uint8_t>& plain, const AesKey128& key) {
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) throw std::runtime_error("AES: cannot create cipher context");
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, key.data(), nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
    throw std::runtime_error("AES: cannot initialise AES-128-ECB");
  }
  // Room for one extra block, as the cipher API asks; with padding off and whole blocks the tail
  // is empty, and the resize trims back to the input size.
  std::vector<std::uint8_t> out(plain.size() + 16);
  int written = 0;
  if (EVP_EncryptUpdate(ctx.get(), out.data(), &written, plain.data(), static_cast<int>(plain.size())) != 1) {
    throw std::runtime_error("AES: encryption failed");
  }
  int tail = 0;
  if (EVP_EncryptFinal_ex(ctx.get(), out.data() + written, &tail) != 1) {
    throw std::runtime_error("AES: encryption failed");
  }
  out.resize(static_cast<std::size_t>(written + tail));
  return out;
}

}  // namespace

std::optional<AesKey128> ParseAesKeyHex(std::string_view hex) {
  if (hex.size() != 32) return std::nullopt;
  AesKey128 key{};
  // Two digits per byte, high digit first: "1f" gives 1 * 16 + 15 = 31.
  for (std::size_t i = 0; i < 16; ++i) {
    int hi = HexDigit(hex[2 * i]);
    int lo = HexDigit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    key[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return key;
}

std::u16string LoginPassword(std::u16string_view userName, const AesKey128& key) {
  const std::string name = ToAnsi(userName);
  std::vector<std::uint8_t> bytes;
  std::uint64_t count = name.size();
  // Least significant byte first: a 5-byte name gives 05 followed by seven 00 bytes.
  for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<std::uint8_t>(count >> (8 * i)));

  std::vector<std::uint8_t> plain(name.begin(), name.end());
  // Rounds up to whole blocks: 5 bytes become 16 and 17 become 32; an empty name stays empty and
  // skips encryption.
  plain.resize((plain.size() + 15) / 16 * 16, 0);
  if (!plain.empty()) {
    std::vector<std::uint8_t> cipher = EncryptBlocks(plain, key);
    bytes.insert(bytes.end(), cipher.begin(), cipher.end());
  }

  static constexpr char kHex[] = "0123456789ABCDEF";
  std::u16string out;
  for (std::uint8_t b : bytes) {
    char16_t unit = AnsiToUnit(b);
    std::u16string digits;
    // Writes every hex digit of the unit, so a unit above 0xFF such as 0x20AC gives "20AC";
    // shorter results such as "A" are then padded to "0A".
    for (unsigned v = unit; v != 0; v >>= 4) digits.insert(digits.begin(), kHex[v & 0xF]);
    while (digits.size() < 2) digits.insert(digits.begin(), u'0');
    out += digits;
  }
  return out;
}

bool PasswordsEqual(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  // Two empty views are equal without reading their data; otherwise the byte comparison takes the
  // same time wherever the units differ.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size() * sizeof(char16_t)) == 0;
}

}  // namespace px::secrets
