#include <gtest/gtest.h>

#include "values/text.h"

namespace px {
namespace {

TEST(Utf8, EncodesPerCodeUnitIncludingEachSurrogateSeparately) {
  EXPECT_EQ(utf8Encode(u"A"), "A");
  EXPECT_EQ(utf8Encode(u"\u00e9"), "\xC3\xA9");
  EXPECT_EQ(utf8Encode(u"\u20ac"), "\xE2\x82\xAC");
  // U+1F600 as a surrogate pair: two three-byte sequences, not one four-byte one.
  EXPECT_EQ(utf8Encode(u"\U0001F600"), "\xED\xA0\xBD\xED\xB8\x80");
  EXPECT_EQ(utf8Decode("\xED\xA0\xBD\xED\xB8\x80"), u"\U0001F600");
}

TEST(Utf8, DecodingStopsAtTheFirstMalformedByteAndKeepsWhatCameBefore) {
  struct Case {
    const char* bytes;
    std::u16string text;
  } cases[] = {
      {"ab\xC3", u"ab"},                  // cut off
      {"ab\xE2\x82", u"ab"},              // cut off three-byte sequence
      {"ab\xC3(cd", u"ab"},               // follower not 10xxxxxx
      {"a\xC3\xA9z", u"a\u00e9z"},
      {"\xF0\x9F\x98\x80", u"\u07D8"},     // lead with bit 0x20 set reads three bytes, unchecked
      {"\x80\x80", std::u16string(1, u'\0')},  // a follower as lead: two-byte form
  };
  for (const auto& c : cases) EXPECT_EQ(utf8Decode(c.bytes), c.text) << c.bytes;
}

TEST(Utf8, StrictDecodingForOutsideTextReplacesMalformedSequences) {
  EXPECT_EQ(utf8DecodeStrict("a\xF0\x9F\x98\x80"), u"a\U0001F600");  // four-byte form to a surrogate pair
  EXPECT_EQ(utf8DecodeStrict("a\xC3(b"), u"a\uFFFD(b");
  EXPECT_EQ(utf8DecodeStrict("\xED\xA0\xBD"), u"\uFFFD\uFFFD\uFFFD");  // encoded surrogates are not text
}

TEST(Bytes, UnitsAbove255MapThroughWindows1252OrBecomeQuestionMarks) {
  EXPECT_EQ(textToBytes(u"a\u00ff"), "a\xFF");
  EXPECT_EQ(textToBytes(u"\u20ac\u2122\u0178\u0152"), "\x80\x99\x9F\x8C");
  EXPECT_EQ(textToBytes(u"\u0627"), "?");  // Arabic alef has no Windows-1252 byte
  EXPECT_EQ(bytesToText("\x80\xFF"), u"\u0080\u00ff");
}

TEST(FieldNames, FoldOnlyAsciiLetters) {
  EXPECT_TRUE(equalsFolded(u"UserName", u"USERNAME"));
  EXPECT_FALSE(equalsFolded(u"\u00e9", u"\u00c9"));  // é and É are different names
  EXPECT_LT(compareFolded(u"a", u"B"), 0);
  EXPECT_GT(compareFolded(u"_", u"Z"), 0);  // '_' sorts after the folded capitals
}

}  // namespace
}  // namespace px
