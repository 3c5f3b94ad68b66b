// Text conversions of the X11 clipboard: malformed input is replaced, never fatal.
#include <gtest/gtest.h>

#include "platform/x11/text_encoding.h"

namespace px::platform::x11 {
namespace {

TEST(TextEncoding, MalformedInputIsReplacedCharacterByCharacter) {
  // Each bad byte becomes one U+FFFD as the cases show. The overlong pair gives two, the
  // three-byte surrogate three, and a lone 0xFF one before the valid 'b'.
  struct Case { std::string utf8; std::u32string text; } cases[] = {
      {"a\xC3\xA9", U"a\u00e9"},
      {"\xF0\x9F\x98\x80", U"\U0001F600"},
      {"\xC3", U"\uFFFD"},                    // truncated
      {"\xC0\xAF", U"\uFFFD\uFFFD"},          // overlong
      {"\xED\xA0\x80", U"\uFFFD\uFFFD\uFFFD"},  // encoded surrogate
      {"\xFF" "b", U"\uFFFDb"},
  };
  for (const Case& c : cases) EXPECT_EQ(DecodeUtf8(c.utf8), c.text) << c.utf8;

  // Little-endian 3D D8 00 DE is units D83D DE00, the surrogate pair for U+1F600.
  EXPECT_EQ(DecodeUtf16Le(std::string("\x3D\xD8\x00\xDE", 4)), U"\U0001F600");
  EXPECT_EQ(DecodeUtf16Le(std::string("\x00\xD8" "a\x00", 4)), U"\uFFFDa") << "lone high surrogate";
  // Two zero bytes end decoding, so the trailing "b" is dropped.
  EXPECT_EQ(DecodeUtf16Le(std::string("a\x00\x00\x00" "b\x00", 6)), U"a") << "stops at the terminator";
  EXPECT_EQ(EncodeUtf16Le(U"\U0001F600"), std::string("\x3D\xD8\x00\xDE", 4));

  // The euro sign goes to 0x80 in Windows-1252. Arabic has no byte there and becomes '?'.
  EXPECT_EQ(EncodeCp1252(U"\u20ac\u0633\u00e9"), "\x80?\xe9");
  // Undefined byte 0x81 decodes to U+0081 rather than a replacement.
  EXPECT_EQ(DecodeCp1252("\x80\x81\x9f"), U"\u20ac\u0081\u0178");
  // Latin-1 stops at U+00FF, so U+0100 becomes '?'.
  EXPECT_EQ(EncodeLatin1(U"\u00ff\u0100"), "\xff?");
  EXPECT_EQ(EncodeUtf8(DecodeUtf8("\xd8\xb3\xd9\x84\xd8\xa7\xd9\x85")), "\xd8\xb3\xd9\x84\xd8\xa7\xd9\x85");
}

}  // namespace
}  // namespace px::platform::x11
