/*
 * Converts numbers to and from text with "." as the only decimal separator, and rounds between
 * floating, fixed-point and integer forms. A currency amount is an int64 scaled by 10000, so four
 * decimals are kept exactly. The parsers share trimBlanks and a whole-string check. parseCurrency
 * reads plain decimals exactly and hands anything else to parseFloat. floatToText writes INF, -INF
 * and NAN, the same spellings parseFloat accepts.
 */
#include "values/number_text.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace px {

namespace {

// Strips only spaces and tabs; a newline or other whitespace makes the later parse fail.
std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

template <class T>
std::optional<T> parseIntegral(std::string_view s) {
  s = trimBlanks(s);
  // std::from_chars rejects a leading '+', so one is removed here; a '-' is left to from_chars,
  // which refuses it for unsigned types.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  T v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Out-of-range values and trailing characters both give no result, e.g. "12x", or "4294967296"
  // for uint32.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

// Scales to ten-thousandths and then rounds, e.g. 1.23456 gives 12345.6, stored as 12346.
PxCurrency PxCurrency::fromDouble(double v) { return PxCurrency{roundHalfEven(v * 10000.0)}; }

std::int64_t roundHalfEven(double v) {
  // NaN has no integer value, so it maps to 0.
  if (std::isnan(v)) return 0;
  double r = std::nearbyint(v);  // default rounding mode: to nearest, ties to even
  // The upper literal rounds to 2^63 as a double, so any result from 2^63 up saturates; the lower
  // bound is exactly -2^63.
  if (r >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (r <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(r);
}

std::int64_t roundCurrencyToInt(PxCurrency c) {
  // Integer division truncates toward zero and the remainder takes the dividend's sign, so ties
  // show up as ±5000: 25000 gives 2, 35000 gives 4, and -35000 gives q=-3, r=-5000 and ends at -4.
  std::int64_t q = c.scaled / 10000, r = c.scaled % 10000;
  if (r > 5000 || (r == 5000 && (q & 1))) ++q;
  else if (r < -5000 || (r == -5000 && (q & 1))) --q;
  return q;
}

std::string int64ToText(std::int64_t v) {
  // 24 bytes hold the longest int64 text, "-9223372036854775808", which is 20 characters.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  return std::string(buf, end);
}

std::string floatToText(double v) {
  if (v == 0) return "0";
  if (std::isnan(v)) return "NAN";
  if (std::isinf(v)) return v > 0 ? "INF" : "-INF";
  // 15 significant digits: d.dddddddddddddde±x
  char buf[40];
  // Precision 14 after the point gives 15 significant digits, e.g. 1234.5 becomes
  // "1.23450000000000e+03".
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific, 14);
  (void)ec;
  std::string_view sci(buf, end - buf);
  bool negative = sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  auto epos = sci.find('e');
  int exponent = std::atoi(std::string(sci.substr(epos + 1)).c_str());
  // Drops the point and the trailing zeros, so that mantissa leaves the digits "12345".
  std::string digits;
  for (char c : sci.substr(0, epos))
    if (c != '.') digits.push_back(c);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

  std::string out = negative ? "-" : "";
  // Exponents below -5, or from 15 up, use the E form: 1e-6 gives "1E-6" and 1e15 gives "1E15".
  if (exponent < -5 || exponent >= 15) {
    out += digits[0];
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += "E" + std::to_string(exponent);
  } else if (exponent < 0) {
    // Zeros fill the gap after "0.", e.g. exponent -4 with digits "12" gives "0.00012".
    out += "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
  } else {
    // Exponent 3 means four integer digits, so "12345" splits as "1234.5"; the digits "1" with
    // exponent 2 are padded to "100".
    auto intDigits = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= intDigits) {
      out += digits + std::string(intDigits - digits.size(), '0');
    } else {
      out += digits.substr(0, intDigits) + "." + digits.substr(intDigits);
    }
  }
  return out;
}

std::string currencyToText(PxCurrency c) {
  // Negating in unsigned arithmetic also gives the magnitude of INT64_MIN.
  std::uint64_t mag = c.scaled < 0 ? 0 - static_cast<std::uint64_t>(c.scaled) : static_cast<std::uint64_t>(c.scaled);
  std::string out = c.scaled < 0 ? "-" : "";
  out += std::to_string(mag / 10000);
  // The fraction is printed with four places and its trailing zeros cut: 15000 gives "1.5" and -1
  // gives "-0.0001". A whole amount gets no point.
  if (auto frac = mag % 10000) {
    char f[5];
    std::snprintf(f, sizeof f, "%04u", static_cast<unsigned>(frac));
    std::string fs(f);
    while (fs.back() == '0') fs.pop_back();
    out += "." + fs;
  }
  return out;
}

std::optional<std::int64_t> parseInt64(std::string_view s) { return parseIntegral<std::int64_t>(s); }
std::optional<std::int32_t> parseInt32(std::string_view s) { return parseIntegral<std::int32_t>(s); }
std::optional<std::uint32_t> parseUInt32(std::string_view s) { return parseIntegral<std::uint32_t>(s); }

std::optional<double> parseFloat(std::string_view s) {
  s = trimBlanks(s);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  // Only these exact upper-case spellings name the special values; "+INF" also works because the
  // plus was already dropped.
  if (s == "INF") return std::numeric_limits<double>::infinity();
  if (s == "-INF") return -std::numeric_limits<double>::infinity();
  if (s == "NAN") return std::numeric_limits<double>::quiet_NaN();
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // A value that is too large or too small for a double gives no result.
  if (ec == std::errc::result_out_of_range) return std::nullopt;
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  // from_chars accepts "inf"/"nan" spellings that are not ours; keep only finite text here.
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

std::optional<PxCurrency> parseCurrency(std::string_view s) {
  s = trimBlanks(s);
  std::string_view body = s;
  bool negative = false;
  if (!body.empty() && (body.front() == '-' || body.front() == '+')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  // Exact decimal when it is plain digits, so large amounts keep every cent.
  auto dot = body.find('.');
  // Only the first '.' splits the text; a second one makes fp fail the digit test.
  std::string_view ip = body.substr(0, dot), fp = dot == std::string_view::npos ? "" : body.substr(dot + 1);
  auto allDigits = [](std::string_view x) {
    for (char c : x)
      if (c < '0' || c > '9') return false;
    return true;
  };
  // Both parts must be plain digits and not both empty, so "." and "1e3" take the floating path
  // below.
  if (!body.empty() && allDigits(ip) && allDigits(fp) && (ip.size() + fp.size()) > 0) {
    unsigned __int128 acc = 0;
    for (char c : ip) {
      acc = acc * 10 + static_cast<unsigned>(c - '0');
      // Stopping once acc passes 2^64 keeps acc*10000 well inside 128 bits; such amounts fail the
      // limit below anyway.
      if (acc > (static_cast<unsigned __int128>(1) << 64)) return std::nullopt;
    }
    acc *= 10000;
    unsigned __int128 frac = 0;
    // Takes exactly four fraction digits, padded with zeros, so "1.5" gives 5000 and acc becomes
    // 15000.
    for (std::size_t i = 0; i < 4; ++i) frac = frac * 10 + (i < fp.size() ? static_cast<unsigned>(fp[i] - '0') : 0);
    acc += frac;
    // Round half to even on the digits beyond the fourth decimal.
    if (fp.size() > 4) {
      char first = fp[4];
      bool rest = fp.find_first_not_of('0', 5) != std::string_view::npos;
      // Past the fourth decimal, more than half rounds up and exactly half goes to even: "0.00015"
      // goes from 1 to 2, "0.00005" stays 0, and "0.000051" gives 1.
      if (first > '5' || (first == '5' && (rest || (acc & 1)))) acc += 1;
    }
    // A negative amount may reach 2^63, so INT64_MIN can be read.
    unsigned __int128 limit = negative ? (static_cast<unsigned __int128>(1) << 63)
                                       : (static_cast<unsigned __int128>(1) << 63) - 1;
    if (acc > limit) return std::nullopt;
    auto mag = static_cast<std::uint64_t>(acc);
    return PxCurrency{negative ? static_cast<std::int64_t>(0 - mag) : static_cast<std::int64_t>(mag)};
  }
  // Text with an exponent goes through parseFloat with its sign, e.g. "1.5e2" gives 1500000
  // scaled.
  auto f = parseFloat(s);
  // Out-of-range amounts are refused here rather than saturated by roundHalfEven.
  if (!f || std::fabs(*f * 10000.0) >= 9.2233720368547758e18) return std::nullopt;
  return PxCurrency::fromDouble(*f);
}

}  // namespace px
