/*
 * Checks that ShownUtf8 and ShownText keep printable text, including right-to-left script and
 * emoji, while rewriting control characters, bidirectional marks, line separators and lone
 * surrogates as visible escapes.
 */
#include <gtest/gtest.h>

#include "values/shown_text.h"

namespace px {
namespace {

// A literal backslash is doubled, so received text that already spells an escape cannot pass for
// one the function produced.
TEST(ShownText, EscapesWhatCouldSteerATerminalOrReorderTextAndKeepsTheRest) {
  struct Case {
    std::u16string in;
    std::string out;  // ShownUtf8
  } cases[] = {
      {u"viewer-1", "viewer-1"},
      {u"\u0639\u0644\u06cc \U0001F600", "\xD8\xB9\xD9\x84\xDB\x8C \xF0\x9F\x98\x80"},  // Persian, emoji kept
      {u"a\x1b[2K\rCTRL#bob", "a\\x1B[2K\\x0DCTRL#bob"},                                // erase line, return
      {u"\n\t", "\\x0A\\x09"},
      {std::u16string(1, u'\0') + u"x", "\\x00x"},
      {u"\x7f\x85\x9b", "\\x7F\\x85\\x9B"},             // DEL, NEL, CSI
      {u"\u202Eevil\u202C", "\\u{202E}evil\\u{202C}"},  // override
      {u"\u2066\u2067\u2068\u2069\u202A", "\\u{2066}\\u{2067}\\u{2068}\\u{2069}\\u{202A}"},
      {u"a\u2028b", "a\\u{2028}b"},
      {u"back\\x1B", "back\\\\x1B"},  // a sent escape cannot pass for ours
      {std::u16string(1, char16_t(0xD800)) + u"z", "\\u{D800}z"},
      {std::u16string(1, char16_t(0xDC00)), "\\u{DC00}"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ShownUtf8(c.in), c.out);
}

// ShownText returns UTF-16, so the emoji's surrogate pair stays intact beside the escaped ESC.
TEST(ShownText, TheTextFormKeepsPairsAndEscapesAlike) {
  EXPECT_EQ(ShownText(u"\U0001F600\x1b"), u"\U0001F600\\x1B");
}

}  // namespace
}  // namespace px
