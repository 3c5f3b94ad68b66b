// History files: what the writer emits reads back the same, RTF written by
// other programs keeps its text, colours and bold, and what is not RTF or is
// cut short is refused.
#include "chat/rich_text.h"

#include <gtest/gtest.h>

#include "chat/chat_text.h"
#include "values/text.h"

namespace px::chat {
namespace {

// The log mixes a coloured bold-free control line, RTF's own special characters (braces and
// backslash), characters outside ASCII including one beyond the Basic Multilingual Plane, a tab,
// an empty line, and a line of two runs that differ in colour and bold, so every escape path of
// the writer is read back.
TEST(RichText, WrittenLogReadsBackRunForRun) {
  const RichText log = {
      {{u"CTRL#A1:", 8421504, false}},
      {{u"   hello {world} \\ done", 128, true}},
      {{u"   \u0633\u0644\u0627\u0645 \U0001F600 tab\there", 0, false}},
      {},
      {{u"B has ", kDefaultColor, false}, {u"LEFT", 128, true}},
  };
  const std::string rtf = WriteRtf(log);
  // rfind with position 0 only matches at the start, so this checks that the output begins with
  // the RTF header.
  EXPECT_EQ(rtf.rfind("{\\rtf1", 0), 0u);
  // Every byte must be below 128, so all non-ASCII text has to leave the writer as escapes.
  for (unsigned char c : rtf) EXPECT_LT(c, 128) << "RTF is 7-bit text";
  EXPECT_EQ(ReadRtf(rtf), log);
  // An empty log must also survive the round trip, still with no lines.
  EXPECT_EQ(ReadRtf(WriteRtf({})), RichText{});
}

TEST(RichText, ForeignRichTextKeepsItsTextColoursAndBold) {
  struct Case {
    const char* what;
    std::string rtf;
    RichText expected;
  };
  // Colour table entry 0 is empty and means the default colour; \cf1 picks red 255, green 0, blue
  // 0, which is expected as 0x0000FF, and \cf2 (blue 128) as 0x800000, so the stored value keeps
  // red in the low byte. \b0 ends bold before the space, which keeps colour 1.
  const Case cases[] = {
      {"word-processor header, font and colour tables, generator, styles",
       "{\\rtf1\\ansi\\ansicpg1252\\deff0\\nouicompat{\\fonttbl{"
       "\\f0\\fnil\\fcharset0 Calibri;}}\r\n"
       "{\\colortbl ;\\red255\\green0\\blue0;\\red0\\green0\\blue128;}\r\n"
       "{\\*\\generator Riched20 10.0.19041}\\viewkind4\\uc1 \r\n"
       "\\pard\\sa200\\sl276\\slmult1\\cf1\\b Red bold\\b0  \\cf2 "
       "navy\\cf0\\par\r\nsecond\\par\r\n}\r\n",
       {{{u"Red bold", 0x0000FF, true}, {u" ", 0x0000FF, false}, {u"navy", 0x800000, false}}, {{u"second"}}}},
      {"hex bytes in the 1252 code page, escapes, \\u with its fallback",
       "{\\rtf1 caf\\'e9 \\'80 \\{x\\} \\\\ \\u1587?\\uc2\\u1604\\'3f\\'3f!}",
       {{{u"caf\u00e9 \u20ac {x} \\ \u0633\u0644!"}}}},
      {"unknown destinations and pictures are skipped, groups restore bold",
       "{\\rtf1{\\*\\unknown hidden}{\\pict\\pngblip 89504e47}{\\b "
       "in}out\\line next\\tab end}",
       {{{u"in", kDefaultColor, true}, {u"out"}}, {{u"next\tend"}}}},
      {"a colour index beyond the table is the default colour", "{\\rtf1{\\colortbl;}\\cf9 x}", {{{u"x"}}}},
  };
  // SCOPED_TRACE tags any failure with the case's description.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ReadRtf(c.rtf), c.expected);
  }
}

TEST(RichText, WhatIsNotWholeRichTextIsRefused) {
  // One outer brace plus 1000 nested ones, closed by 1001, so the braces balance and only the
  // depth can cause the refusal.
  const std::string deep = "{\\rtf1" + std::string(1000, '{') + std::string(1001, '}');
  const std::pair<const char*, std::string> cases[] = {
      {"plain text", "hello\r\n"},
      {"empty", ""},
      {"HTML", "<html><body>x</body></html>"},
      {"cut in the middle", "{\\rtf1\\ansi{\\fonttbl{\\f0 Arial;}}\\pard hello"},
      {"cut inside a control word", "{\\rtf1 x\\"},
      {"cut inside a hex byte", "{\\rtf1 x\\'e"},
      {"nested too deeply", deep},
  };
  for (const auto& [what, rtf] : cases) {
    SCOPED_TRACE(what);
    // Each input must throw ERichText rather than yield partial text.
    EXPECT_THROW(ReadRtf(rtf), ERichText);
  }
}

TEST(ChatText, EveryMessageTextHasOneMeaning) {
  // A single NUL is built with PxText(1, u'\0') because the literal u"\0" would yield an empty
  // string. Two characters are a Line even when the second is a carriage return.
  const std::pair<PxText, TextKind> cases[] = {
      {u"a", TextKind::Key},
      {u"\u0633", TextKind::Key},
      {PxText(1, u'\0'), TextKind::TypingErased},
      {u"\x01", TextKind::TypingHidden},
      {u"\b", TextKind::Backspace},
      {u"\r", TextKind::Enter},
      {u"\x05", TextKind::Invalid},
      {u"\n", TextKind::Invalid},
      {u"\x7f", TextKind::Invalid},
      {u"", TextKind::Invalid},
      {u"ab", TextKind::Line},
      {u"a\r", TextKind::Line},
  };
  for (const auto& [text, kind] : cases) EXPECT_EQ(Classify(text), kind) << toUtf8(text);
  // The literal is split before "d" because "\x07d" would be read as one hex escape. Tab, CR and
  // LF each become one space, and the other control characters are dropped.
  EXPECT_EQ(ShownLine(u"a\tb\r\nc\x05\x07"
                      u"d"),
            u"a b  cd");
  // With the second argument true, CRLF, a lone CR and a lone LF each become a single LF.
  EXPECT_EQ(ShownLine(u"a\r\nb\rc\nd", true), u"a\nb\nc\nd");
  // Text longer than 2048 characters is cut to 2048 and the marker is appended; text of exactly
  // 2048 comes back unchanged.
  EXPECT_EQ(CutLine(PxText(3000, u'x'), u"..."), PxText(2048, u'x') + u"...");
  EXPECT_EQ(CutLine(PxText(2048, u'x'), u"..."), PxText(2048, u'x'));
}

}  // namespace
}  // namespace px::chat
