// Conversions between the text forms the clipboard meets: UTF-8 (X11), UTF-16LE (numbered
// format 13), Windows-1252 (format 1) and Latin-1 (the X STRING type). Malformed input is
// replaced character by character (U+FFFD, or '?' where the target cannot hold it); never
// throws on bad bytes.
#pragma once

#include <string>

namespace px::platform::x11 {

std::u32string DecodeUtf8(const std::string& s);
std::string EncodeUtf8(const std::u32string& s);
std::u32string DecodeUtf16Le(const std::string& bytes);   // stops at the first zero unit
std::string EncodeUtf16Le(const std::u32string& s);       // without a terminator
std::u32string DecodeCp1252(const std::string& bytes);    // stops at the first zero byte
std::string EncodeCp1252(const std::u32string& s);        // '?' for what it cannot hold
std::u32string DecodeLatin1(const std::string& bytes);
std::string EncodeLatin1(const std::u32string& s);        // '?' for what it cannot hold

}  // namespace px::platform::x11
