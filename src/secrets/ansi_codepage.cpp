/*
 * Converts between Windows-1252 bytes and UTF-16 code units one for one, using a 32-entry table
 * for the bytes 0x80 to 0x9F.
 */
#include "secrets/ansi_codepage.h"

#include <array>

namespace px::secrets {
namespace {

// Windows-1252 0x80..0x9F; unassigned slots keep their own value.
constexpr std::array<char16_t, 32> kHigh = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

}  // namespace

char16_t AnsiToUnit(std::uint8_t byte) {
  if (byte >= 0x80 && byte <= 0x9F) return kHigh[byte - 0x80];
  return byte;
}

std::uint8_t UnitToAnsi(char16_t unit) {
  // Units below 0x80 and from 0xA0 to 0xFF are their own byte. Other units are searched in the
  // table, and a unit not found there becomes '?'.
  if (unit < 0x80 || (unit >= 0xA0 && unit <= 0xFF)) return static_cast<std::uint8_t>(unit);
  for (std::size_t i = 0; i < kHigh.size(); ++i) {
    if (kHigh[i] == unit) return static_cast<std::uint8_t>(0x80 + i);
  }
  return '?';
}

std::string ToAnsi(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  // Each unit gives exactly one byte, so the text keeps its length.
  for (char16_t u : text) out.push_back(static_cast<char>(UnitToAnsi(u)));
  return out;
}

std::u16string FromAnsi(std::string_view bytes) {
  std::u16string out;
  out.reserve(bytes.size());
  for (char c : bytes) out.push_back(AnsiToUnit(static_cast<std::uint8_t>(c)));
  return out;
}

}  // namespace px::secrets
