/*
 * Writes JSON strings: text and raw bytes are escaped unit by unit into quotes, and bytes can
 * instead be written as quoted Base64.
 */
#include "values/json_writer.h"

namespace px::json {

namespace {

template <class Units>
void appendEscaped(std::string& out, const Units& units) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (auto raw : units) {
    // Going through the unsigned type makes bytes of 128 and above come out as 128–255, not as
    // negative values.
    auto u = static_cast<std::uint32_t>(static_cast<std::make_unsigned_t<decltype(raw)>>(raw));
    switch (u) {
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '/': out += "\\/"; break;
      default:
        if (u < 32 || u > 126) {
          out += "\\u";
          out += kHex[(u >> 12) & 15];
          out += kHex[(u >> 8) & 15];
          out += kHex[(u >> 4) & 15];
          out += kHex[u & 15];
        } else {
          out += static_cast<char>(u);
        }
    }
  }
  out += '"';
}

}  // namespace

void appendText(std::string& out, PxTextView text) { appendEscaped(out, text); }
void appendBytes(std::string& out, std::string_view bytes) { appendEscaped(out, bytes); }

void appendBase64(std::string& out, std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  out += '"';
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t n = bytes.size(), i = 0;
  for (; i + 3 <= n; i += 3) {
    std::uint32_t v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One or two leftover bytes give two or three characters padded with "==" or "=": the single
  // byte "M" gives two characters plus "==".
  if (n - i == 1) {
    std::uint32_t v = p[i] << 16;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (n - i == 2) {
    std::uint32_t v = (p[i] << 16) | (p[i + 1] << 8);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  out += '"';
}

}  // namespace px::json
