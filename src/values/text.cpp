/*
 * Converts between the three string kinds, UTF-16 code units (PxText), byte strings (PxString) and
 * byte vectors, and compares field names without regard to ASCII case. Two UTF-8 paths exist:
 * utf8EncodeAppend with utf8Decode work one code unit at a time and stop at bad input, while
 * utf8DecodeStrict joins four-byte forms into surrogate pairs and replaces bad bytes. textToBytes
 * relies on unitToByte to narrow each unit.
 */
#include "values/text.h"

#include <algorithm>

namespace px {

namespace {

// Windows-1252 bytes 0x80..0x9F; 0 marks the five unassigned ones.
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0, 0x017D, 0, 0, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0, 0x017E, 0x0178};

}  // namespace

// Units below 256 pass through unchanged, so the zero entries in the table can never match. A
// higher unit is searched for in the table and gets byte 0x80 plus its position.
std::uint8_t unitToByte(char16_t unit) {
  if (unit < 256) return static_cast<std::uint8_t>(unit);
  for (int i = 0; i < 32; ++i)
    if (kCp1252High[i] == unit) return static_cast<std::uint8_t>(0x80 + i);
  return '?';
}

// The reserve assumes one byte per unit; longer output just grows the string. Example: U+00E9
// becomes 0xC3 0xA9, and U+20AC becomes 0xE2 0x82 0xAC.
void utf8EncodeAppend(PxTextView text, std::string& out) {
  out.reserve(out.size() + text.size());
  for (char16_t u : text) {
    if (u < 0x80) {
      out.push_back(static_cast<char>(u));
    } else if (u < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (u >> 6)));
      out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xE0 | (u >> 12)));
      out.push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
    }
  }
}

PxString utf8Encode(PxTextView text) {
  PxString out;
  utf8EncodeAppend(text, out);
  return out;
}

// A truncated multi-byte sequence ends decoding with the break, and the units already decoded are
// returned.
PxText utf8Decode(std::string_view bytes) {
  PxText out;
  out.reserve(bytes.size());
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t n = bytes.size(), i = 0;
  auto cont = [&](std::size_t k) { return k < n && (p[k] & 0xC0) == 0x80; };
  while (i < n) {
    unsigned char b = p[i];
    if (b < 0x80) {
      out.push_back(b);
      ++i;
    } else if (b & 0x20) {
      if (!cont(i + 1) || !cont(i + 2)) break;
      out.push_back(static_cast<char16_t>(((b & 0x0F) << 12) | ((p[i + 1] & 0x3F) << 6) | (p[i + 2] & 0x3F)));
      i += 3;
    } else {
      if (!cont(i + 1)) break;
      out.push_back(static_cast<char16_t>(((b & 0x1F) << 6) | (p[i + 1] & 0x3F)));
      i += 2;
    }
  }
  return out;
}

PxText utf8DecodeStrict(std::string_view s) {
  PxText out;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    // The sequence length comes from the lead byte's high bits. A stray continuation byte gives 0
    // and is rejected below.
    const int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    bool ok = len > 0 && i + static_cast<std::size_t>(len) <= s.size();
    for (int k = 1; ok && k < len; ++k) {
      const auto c = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
      ok = (c & 0xC0) == 0x80;
      cp = (cp << 6) | (c & 0x3F);
    }
    // On a bad sequence, an out-of-range value or a surrogate value, one U+FFFD is emitted and
    // only one byte is skipped, so decoding resynchronises at the next byte.
    if (!ok || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    // Example: U+1F600 minus 0x10000 is 0xF600, which gives the pair 0xD83D 0xDE00.
    if (cp >= 0x10000) {
      out.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += static_cast<std::size_t>(len);
  }
  return out;
}

PxText bytesToText(std::string_view bytes) {
  PxText out(bytes.size(), u'\0');
  std::transform(bytes.begin(), bytes.end(), out.begin(),
                 [](char c) { return static_cast<char16_t>(static_cast<unsigned char>(c)); });
  return out;
}

PxString textToBytes(PxTextView text) {
  PxString out(text.size(), '\0');
  std::transform(text.begin(), text.end(), out.begin(),
                 [](char16_t u) { return static_cast<char>(unitToByte(u)); });
  return out;
}

PxString toPxString(const PxByteArray& bytes) {
  return PxString(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

PxByteArray toByteArray(std::string_view bytes) {
  return PxByteArray(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                     reinterpret_cast<const std::uint8_t*>(bytes.data()) + bytes.size());
}

PxText asciiToText(std::string_view ascii) { return bytesToText(ascii); }

std::string textToAscii(PxTextView text) {
  std::string out(text.size(), '\0');
  std::transform(text.begin(), text.end(), out.begin(),
                 [](char16_t u) { return u < 128 ? static_cast<char>(u) : '?'; });
  return out;
}

// When one name is a prefix of the other, the shorter name sorts first.
int compareFolded(PxTextView a, PxTextView b) {
  std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    char16_t x = foldUnit(a[i]), y = foldUnit(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

bool equalsFolded(PxTextView a, PxTextView b) {
  // The size check rejects names of different length before any unit is folded.
  return a.size() == b.size() && compareFolded(a, b) == 0;
}

}  // namespace px
