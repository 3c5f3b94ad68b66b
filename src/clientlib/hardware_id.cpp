/*
 * Derives a stable hardware ID from the machine's identity text. MachineIdentity reads the DMI
 * serials or falls back to the machine-id file. HidDigits reduces that text to at most 80 hex
 * digits, and ComputeHID appends "00" and the HidCheck CRC as eight upper-case hex digits. The CRC
 * table is built once, on first use.
 */
#include "clientlib/hardware_id.h"

#include <array>
#include <cctype>
#include <fstream>
#include <sstream>

namespace px {

namespace {

constexpr std::size_t kMaxHidDigits = 80;

bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

std::array<std::uint32_t, 256> MakeTable() {
  std::array<std::uint32_t, 256> t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i << 24;
    // Each entry is byte i moved to the top bits and put through eight MSB-first steps with the
    // polynomial.
    for (int k = 0; k < 8; ++k) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
    t[i] = c;
  }
  return t;
}

// Small files only (sysfs attributes, machine-id); a missing or unreadable one gives "".
std::string ReadSmallFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return {};
  // At most 4096 bytes are read, and trailing newlines, carriage returns and zero bytes are
  // stripped.
  std::string s(4096, '\0');
  in.read(s.data(), static_cast<std::streamsize>(s.size()));
  s.resize(static_cast<std::size_t>(in.gcount()));
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == '\0')) s.pop_back();
  return s;
}

bool HasHex(std::string_view s) {
  for (char c : s)
    if (IsHex(c)) return true;
  return false;
}

}  // namespace

std::string HidDigits(std::string_view identityText) {
  std::string noSpaces;
  noSpaces.reserve(identityText.size());
  for (char c : identityText)
    if (c != ' ') noSpaces.push_back(c);
  std::string out;
  for (std::size_t i = 0; i < noSpaces.size() && out.size() < kMaxHidDigits; ++i) {
    const char c = noSpaces[i];
    const bool last = i + 1 == noSpaces.size();
    // A digit is dropped when the next character is the same, so each run keeps only its last
    // digit: "AAB11" gives "AB1".
    if (IsHex(c) && (last || noSpaces[i + 1] != c)) out.push_back(c);
  }
  return out;
}

std::uint32_t HidCheck(std::string_view digits) {
  static const std::array<std::uint32_t, 256> table = MakeTable();
  std::uint32_t crc = 0xFFFFFFFFu;
  // Byte i of the UTF-16LE text: the character i/2 at even positions, 0 at odd ones.
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // For "AB" only two bytes are hashed: 'A', then 0.
    const std::uint8_t b = (i % 2 == 0) ? static_cast<std::uint8_t>(digits[i / 2]) : 0;
    crc = (crc << 8) ^ table[((crc >> 24) ^ b) & 0xFF];
  }
  return ~crc;
}

std::string ComputeHID(std::string_view identityText) {
  const std::string digits = HidDigits(identityText);
  static const char kHex[] = "0123456789ABCDEF";
  std::string crc(8, '0');
  const std::uint32_t v = HidCheck(digits);
  // Nibbles are taken from the top down, so 0x1A2B3C4D is written as "1A2B3C4D".
  for (int i = 0; i < 8; ++i) crc[static_cast<std::size_t>(i)] = kHex[(v >> (28 - 4 * i)) & 15];
  return digits + "00" + crc;
}

std::string MachineIdentity(const std::filesystem::path& dmiDir, const std::filesystem::path& machineIdFile) {
  std::string dmi;
  for (const char* name : {"product_serial", "board_serial", "product_uuid"}) dmi += ReadSmallFile(dmiDir / name);
  if (HasHex(dmi)) return dmi;
  return ReadSmallFile(machineIdFile);
}

}  // namespace px
