// The fixed "ANSI" code page of the wire: Windows-1252 on every platform.
//
// Bytes 0x80-0x9F map to their Windows-1252 characters; the five bytes that code
// page leaves unassigned (0x81, 0x8D, 0x8F, 0x90, 0x9D) map to the code point of the
// same value, so every byte has exactly one character and back.
//
// Pure functions, thread-safe, never throw (except std::bad_alloc).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace px::secrets {

// One byte to its UTF-16 code unit.
char16_t AnsiToUnit(std::uint8_t byte);

// One UTF-16 code unit to its byte; characters outside the code page become '?'.
std::uint8_t UnitToAnsi(char16_t unit);

std::string ToAnsi(std::u16string_view text);
std::u16string FromAnsi(std::string_view bytes);

}  // namespace px::secrets
