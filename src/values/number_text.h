// Numbers as text: always "." as the decimal separator, whatever the locale.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "values/types.h"

namespace px {

// General format: up to 15 significant digits, no trailing zeros, "E" exponent
// only below 1E-5 or from 1E15 on. Zero is "0".
std::string floatToText(double v);
// "1.5", "-0.0001", "12"; zero is "0".
std::string currencyToText(PxCurrency c);
std::string int64ToText(std::int64_t v);

// Parsers return nothing on malformed text; surrounding ASCII blanks are allowed.
std::optional<std::int64_t> parseInt64(std::string_view s);
std::optional<std::int32_t> parseInt32(std::string_view s);
std::optional<std::uint32_t> parseUInt32(std::string_view s);
std::optional<double> parseFloat(std::string_view s);
std::optional<PxCurrency> parseCurrency(std::string_view s);

// Nearest integer, ties to even; values outside the 64-bit range saturate.
std::int64_t roundHalfEven(double v);
std::int64_t roundCurrencyToInt(PxCurrency c);

}  // namespace px
