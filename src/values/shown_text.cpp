/*
 * Escapes text for display. ShownText walks the UTF-16 units, keeping valid surrogate pairs and
 * escaping controls, bidirectional and separator characters, and lone surrogates. ShownUtf8 then
 * encodes that result, relying on it holding only whole pairs.
 */
#include "values/shown_text.h"

namespace px {
namespace {

bool IsHighSurrogate(char16_t u) {
  return u >= 0xD800 && u <= 0xDBFF;
}
bool IsLowSurrogate(char16_t u) {
  return u >= 0xDC00 && u <= 0xDFFF;
}

bool NeedsEscape(char16_t u) {
  // The ranges cover C0 controls, DEL together with the C1 controls, U+2028 to U+202E, and U+2066
  // to U+2069.
  return u < 0x20 || (u >= 0x7F && u <= 0x9F) || (u >= 0x2028 && u <= 0x202E) || (u >= 0x2066 && u <= 0x2069);
}

void AppendHex(std::u16string& out, unsigned v, int digits) {
  // Writes upper-case digits, most significant first, so 0x1B with two digits gives "1B".
  static constexpr char16_t kHex[] = u"0123456789ABCDEF";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out.push_back(kHex[(v >> shift) & 15]);
}

void AppendEscape(std::u16string& out, char16_t u) {
  if (u <= 0xFF) {
    out += u"\\x";
    AppendHex(out, u, 2);
  } else {
    out += u"\\u{";
    AppendHex(out, u, 4);
    out.push_back(u'}');
  }
}

void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

}  // namespace

PxText ShownText(PxTextView text) {
  PxText out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t u = text[i];
    if (u == u'\\') {
      out += u"\\\\";
    } else if (IsHighSurrogate(u) && i + 1 < text.size() && IsLowSurrogate(text[i + 1])) {
      // A high surrogate followed by a low one is a whole pair and is copied unchanged; either
      // half on its own is escaped below.
      out.push_back(u);
      out.push_back(text[++i]);
    } else if (NeedsEscape(u) || IsHighSurrogate(u) || IsLowSurrogate(u)) {
      AppendEscape(out, u);
    } else {
      out.push_back(u);
    }
  }
  return out;
}

std::string ShownUtf8(PxTextView text) {
  const PxText shown = ShownText(text);
  std::string out;
  out.reserve(shown.size());
  for (std::size_t i = 0; i < shown.size(); ++i) {
    char32_t c = shown[i];
    // Only whole pairs are left after escaping.
    if (IsHighSurrogate(shown[i]))
      c = 0x10000 + ((c - 0xD800) << 10) + (shown[++i] - 0xDC00);
    // For the pair D83D DE00, c is 0x1F600, which is written as F0 9F 98 80.
    AppendUtf8(out, c);
  }
  return out;
}

}  // namespace px
