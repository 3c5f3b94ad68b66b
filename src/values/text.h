// Conversions between the three string kinds, and ASCII helpers.
//
// UTF-8 here works per UTF-16 code unit (a surrogate pair becomes two 3-byte
// sequences), and decoding is lenient: it stops at the first malformed byte and
// keeps what it decoded so far. Peers rely on exactly this behaviour.
#pragma once

#include "values/types.h"

namespace px {

PxString utf8Encode(PxTextView text);
void utf8EncodeAppend(PxTextView text, std::string& out);
PxText utf8Decode(std::string_view bytes);
// Standard UTF-8 (four-byte forms to surrogate pairs) for text from outside the wire
// format, such as file names and X11 selections; malformed sequences become U+FFFD.
PxText utf8DecodeStrict(std::string_view bytes);

// One byte per code unit of the same value.
PxText bytesToText(std::string_view bytes);
// Code units above 255 become their Windows-1252 byte, or '?' when there is none.
PxString textToBytes(PxTextView text);
std::uint8_t unitToByte(char16_t unit);

PxString toPxString(const PxByteArray& bytes);
PxByteArray toByteArray(std::string_view bytes);

// ASCII-only text (numbers, dates, codes) between the two forms.
PxText asciiToText(std::string_view ascii);
std::string textToAscii(PxTextView text);  // units above 127 become '?'

// UTF-8 for messages and logs.
inline std::string toUtf8(PxTextView text) { return utf8Encode(text); }
inline PxText fromUtf8(std::string_view s) { return utf8Decode(s); }

// Field-name folding: ASCII a-z to A-Z, everything else exact.
inline char16_t foldUnit(char16_t c) { return (c >= u'a' && c <= u'z') ? char16_t(c - 32) : c; }
int compareFolded(PxTextView a, PxTextView b);
bool equalsFolded(PxTextView a, PxTextView b);

struct FoldedLess {
  using is_transparent = void;
  bool operator()(PxTextView a, PxTextView b) const { return compareFolded(a, b) < 0; }
};

}  // namespace px
