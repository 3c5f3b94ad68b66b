/*
 * Tests the login password format with fixed keys: a 16-digit hex prefix holding the byte count of
 * the Windows-1252 text, low byte first (3 gives "0300000000000000", 16 gives "1000000000000000"),
 * followed by hex of the AES cipher blocks, where each cipher byte is written as the code unit its
 * code page maps it to. It also checks hex key parsing, password comparison and that the code page
 * round-trips all 256 bytes.
 */
#include "secrets/login_password.h"

#include <gtest/gtest.h>

#include "secrets/ansi_codepage.h"

namespace px::secrets {
namespace {

AesKey128 FipsKey() { return *ParseAesKeyHex("009e604a6e419cd6a010ed980eea3d8a"); }

TEST(LoginPassword, AesKnownAnswerThroughTheCodePage) {
  // FIPS-197 C.1: 00112233..ff -> 69c4e0d86a7b0430d8cdb78070b4c55a. The name is the
  // Windows-1252 text of those bytes; cipher byte 0x80 reads back as U+20AC.
  std::u16string name;
  // Steps of 0x11 give the 16 bytes 00, 11, …, FF, mapped to units so ToAnsi yields exactly those
  // bytes again.
  for (int b = 0; b < 256; b += 0x11) name.push_back(AnsiToUnit(static_cast<std::uint8_t>(b)));
  ASSERT_EQ(ToAnsi(name).size(), 16u);
  EXPECT_EQ(LoginPassword(name, FipsKey()), u"1000000000000000" u"69313DCFA71D0849F35E2C" u"20AC" u"70B4C55A");
}

TEST(LoginPassword, CountPrefixAndZeroPadding) {
  const AesKey128 key = *ParseAesKeyHex(kDefaultLoginKeyHex);
  EXPECT_EQ(LoginPassword(u"", key), u"0000000000000000");
  const std::u16string abc = LoginPassword(u"abc", key);
  // The explicit length keeps the trailing NUL, which the literal-only constructor would drop,
  // giving a 4-byte text.
  const std::u16string abc0 = LoginPassword(std::u16string(u"abc\0", 4), key);
  EXPECT_EQ(abc.substr(0, 16), u"0300000000000000");
  EXPECT_EQ(abc0.substr(0, 16), u"0400000000000000");
  // The partial block is padded with zero bytes before encryption.
  EXPECT_EQ(abc.substr(16), abc0.substr(16));
  // 17 bytes take two cipher blocks.
  EXPECT_GE(LoginPassword(u"HOST#0123456789AB", key).size(), 16u + 64u);
  EXPECT_NE(LoginPassword(u"HOST#1", key), LoginPassword(u"CTRL#1", key));
}

TEST(LoginPassword, KeyParsing) {
  EXPECT_TRUE(ParseAesKeyHex("8c54cfbd567eb497d79879618b4b593d"));
  // 31 digits or a non-hex character give no key.
  EXPECT_FALSE(ParseAesKeyHex("8C2DC91F43267E4C93A86BAB8EAA5D5"));
  EXPECT_FALSE(ParseAesKeyHex("8C4G3I1V3P1D2T4043D9E9D01T8R5C2I"));
  EXPECT_TRUE(PasswordsEqual(u"AB", u"AB"));
  EXPECT_FALSE(PasswordsEqual(u"AB", u"AC"));
  EXPECT_FALSE(PasswordsEqual(u"AB", u"ABC"));
}

TEST(AnsiCodePage, HighRangeRoundTrips) {
  for (int b = 0; b < 256; ++b) {
    EXPECT_EQ(UnitToAnsi(AnsiToUnit(static_cast<std::uint8_t>(b))), b);
  }
  EXPECT_EQ(AnsiToUnit(0x80), u'\u20AC');
  // 0x81 has no Windows-1252 character and maps to U+0081, which is what lets every byte
  // round-trip.
  EXPECT_EQ(AnsiToUnit(0x81), u'\u0081');
  EXPECT_EQ(UnitToAnsi(u'\u2122'), 0x99);
  // A unit outside the code page becomes '?'.
  EXPECT_EQ(UnitToAnsi(u'\u0600'), '?');
}

}  // namespace
}  // namespace px::secrets
