// Login password derivation shared by the clients and the gateway.
//
// The password is a pure function of the login user name and a 128-bit key that
// every client and the gateway share (a setting, never a constant in code):
// an 8-byte little-endian byte count of the name in the clear, then the name's
// Windows-1252 bytes encrypted with AES-128-ECB (last block zero-padded), read back
// as Windows-1252 text, each character written as upper-case hex (at least 2 digits).
//
// Thread-safe. Never logs anything; callers must not log the result either.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace px::secrets {

using AesKey128 = std::array<std::uint8_t, 16>;

// The default shared key; only the settings layer should refer to it.
inline constexpr std::string_view kDefaultLoginKeyHex = "8C1F4A7E2B9D3C6051E8A2F47B0D9C13";

// Parses exactly 32 hex digits (either case); nullopt on anything else.
std::optional<AesKey128> ParseAesKeyHex(std::string_view hex);

// Throws std::runtime_error only when the crypto library itself fails.
std::u16string LoginPassword(std::u16string_view userName, const AesKey128& key);

// Constant-time comparison of two passwords of any length.
bool PasswordsEqual(std::u16string_view a, std::u16string_view b);

}  // namespace px::secrets
