/*
 * Converts date-time values (a day count with the time of day as the fraction) to calendar parts
 * and text, and back. decodeDateTime and encodeDate shift the day count by kUnixEpochDelphiDay so
 * that the civil-calendar helpers can work in days since 1970-01-01. The two writers build their
 * text from decodeDateTime, and parseDateTime builds its value from encodeDate plus a computed
 * time fraction. Failures are reported as EConvertError.
 */
#include "values/date_time.h"

#include <cmath>
#include <cstdio>

#include "values/errors.h"
#include "values/number_text.h"

namespace px {

namespace {

constexpr std::int64_t kMsPerDay = 86400000;
constexpr std::int64_t kUnixEpochDelphiDay = 25569;  // 1970-01-01

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // January and February count as months of the previous year, so each counted year starts in
  // March (m - 3 maps March to 0) and a leap day falls at its end.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Inverse of daysFromCivil: z is days since 1970-01-01, so z = 0 gives 1970-1-1.
void civilFromDays(std::int64_t z, int& y, int& m, int& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2));
}

bool isLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

[[noreturn]] void invalidDate(std::string_view text) {
  throw EConvertError("'" + std::string(text) + "' is not a valid date\r\nInvalid date format.");
}

// Splits "a<sep>b<sep>c" into three decimal numbers.
bool threeNumbers(std::string_view s, char sep, int out[3]) {
  for (int i = 0; i < 3; ++i) {
    auto p = i < 2 ? s.find(sep) : std::string_view::npos;
    if (i < 2 && p == std::string_view::npos) return false;
    auto v = parseInt32(s.substr(0, p));
    if (!v) return false;
    out[i] = *v;
    if (i < 2) s.remove_prefix(p + 1);
  }
  return true;
}

}  // namespace

PxDateParts decodeDateTime(TDateTime v) {
  PxDateParts p;
  // Out-of-range input returns the struct defaults, 1899-12-30 00:00:00.000, which is the date of
  // day 0.
  if (!std::isfinite(v) || std::fabs(v) > 3.0e6) return p;  // far outside any calendar we write
  double days = std::trunc(v);
  // For negative values the time comes from the magnitude of the fraction: -1.25 gives days -1 and
  // ms 0.25 * 86400000 = 21600000, which is 06:00.
  auto ms = static_cast<std::int64_t>(std::llround(std::fabs(v - days) * kMsPerDay));
  // Rounding a fraction just below 1 can give a full day; clamping keeps it at 23:59:59.999 rather
  // than rolling into hour 24.
  if (ms >= kMsPerDay) ms = kMsPerDay - 1;
  civilFromDays(static_cast<std::int64_t>(days) - kUnixEpochDelphiDay, p.year, p.month, p.day);
  p.hour = static_cast<int>(ms / 3600000);
  p.minute = static_cast<int>(ms / 60000 % 60);
  p.second = static_cast<int>(ms / 1000 % 60);
  p.millisecond = static_cast<int>(ms % 1000);
  return p;
}

TDateTime encodeDate(int year, int month, int day) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The day limit includes 29 February only in leap years: 2024-2-29 is accepted, while 2023-2-29
  // throws.
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 ||
      day > kDays[month - 1] + (month == 2 && isLeap(year) ? 1 : 0))
    throw EConvertError("Invalid argument to date encode");
  return static_cast<double>(daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) +
                             kUnixEpochDelphiDay);
}

std::string dateTimeToCodeText(TDateTime v) {
  PxDateParts p = decodeDateTime(v);
  double days = std::trunc(v);
  // Day 0 prints as the time alone, so v = 0 gives "0:0:0.0". The millisecond count is printed
  // unpadded, so 50 ms prints as ".50".
  bool hasFraction = v != days;
  char buf[80];
  if (days != 0 && hasFraction) {
    std::snprintf(buf, sizeof buf, "%d-%d-%d %d:%d:%d.%d", p.year, p.month, p.day, p.hour, p.minute, p.second,
                  p.millisecond);
  } else if (days != 0) {
    std::snprintf(buf, sizeof buf, "%d-%d-%d", p.year, p.month, p.day);
  } else {
    std::snprintf(buf, sizeof buf, "%d:%d:%d.%d", p.hour, p.minute, p.second, p.millisecond);
  }
  return buf;
}

std::string dateTimeToJsonText(TDateTime v) {
  // Zero gives an empty string, while any other value on day 0 gives the time alone.
  if (v == 0) return "";
  PxDateParts p = decodeDateTime(v);
  double days = std::trunc(v);
  char date[32] = "", time[32] = "";
  std::snprintf(date, sizeof date, "%04d-%02d-%02d", p.year, p.month, p.day);
  if (p.millisecond)
    std::snprintf(time, sizeof time, "%02d:%02d:%02d.%03d", p.hour, p.minute, p.second, p.millisecond);
  else
    std::snprintf(time, sizeof time, "%02d:%02d:%02d", p.hour, p.minute, p.second);
  if (days == 0) return time;
  if (v == days) return date;
  return std::string(date) + "T" + time;
}

TDateTime parseDateTime(std::string_view text) {
  const bool hasDash = text.find('-') != std::string_view::npos;
  const bool hasSlash = text.find('/') != std::string_view::npos;
  const bool hasT = text.find('T') != std::string_view::npos;
  const bool hasColon = text.find(':') != std::string_view::npos;
  double date = 0;
  std::string_view rest = text;
  char sep = 0;
  if (hasDash) sep = '-';
  else if (hasSlash) sep = '/';
  else if (hasT || !hasColon) sep = '-';
  if (sep) {
    // The date part ends at 'T' when the text has one, otherwise at the first space. When neither
    // is present, the whole text is the date and rest becomes empty.
    auto end = text.find(hasT ? 'T' : ' ');
    int ymd[3];
    if (!threeNumbers(text.substr(0, end), sep, ymd)) invalidDate(text);
    try {
      date = encodeDate(ymd[0], ymd[1], ymd[2]);
    } catch (const EConvertError&) {
      invalidDate(text);
    }
    rest = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
  if (hasColon) {
    // Anything from the first '+' or '-' in the time part onward (a zone offset) is dropped and
    // not applied.
    auto zone = rest.find_first_of("+-");
    std::string_view t = rest.substr(0, zone);
    int h = 0, n = 0, s = 0, ms = 0;
    auto c1 = t.find(':');
    if (c1 == std::string_view::npos) invalidDate(text);
    auto hv = parseInt32(t.substr(0, c1));
    std::string_view after = t.substr(c1 + 1);
    auto c2 = after.find(':');
    auto nv = parseInt32(after.substr(0, c2));
    if (!hv || !nv) invalidDate(text);
    h = *hv;
    n = *nv;
    if (c2 != std::string_view::npos) {
      std::string_view sec = after.substr(c2 + 1);
      auto dot = sec.find('.');
      auto sv = parseInt32(sec.substr(0, dot));
      if (!sv) invalidDate(text);
      s = *sv;
      if (dot != std::string_view::npos) {
        // The digits after the dot are read as a whole millisecond count, so ".050" and ".50" both
        // give 50 ms, and ".5" gives 5 ms.
        auto mv = parseInt32(sec.substr(dot + 1));
        if (!mv) invalidDate(text);
        ms = *mv;
      }
    }
    if (h < 0 || h > 23 || n < 0 || n > 59 || s < 0 || s > 59 || ms < 0 || ms > 999) invalidDate(text);
    // For 14:07:09.050 this is (50400 + 420 + 9) * 1000 + 50 = 50829050 ms, divided by 86400000.
    double time = static_cast<double>((h * 3600 + n * 60 + s) * 1000LL + ms) / kMsPerDay;
    // A negative day count takes the time away from it, which matches decodeDateTime reading the
    // time from the magnitude of the fraction.
    date = date < 0 ? date - time : date + time;
  }
  return date;
}

}  // namespace px
