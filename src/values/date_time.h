// Date-time values (days since 30 Dec 1899, fraction = time of day) as text.
#pragma once

#include <string>
#include <string_view>

#include "values/types.h"

namespace px {

struct PxDateParts {
  int year = 1899, month = 12, day = 30;
  int hour = 0, minute = 0, second = 0, millisecond = 0;
};

PxDateParts decodeDateTime(TDateTime v);
// Throws EConvertError for impossible dates or times.
TDateTime encodeDate(int year, int month, int day);

// "2024-3-5 14:7:9.50" style without leading zeros; the date alone without a
// fraction, the time alone with a zero day count. Used by the code format and asText.
std::string dateTimeToCodeText(TDateTime v);
// "2024-03-05T14:07:09.050" style for JSON; empty for 0.
std::string dateTimeToJsonText(TDateTime v);
// Accepts "y-m-d", "y/m/d", either followed by " " or "T" and "h:n:s.ms", or a time alone.
// Throws EConvertError ending in "\r\nInvalid date format.".
TDateTime parseDateTime(std::string_view text);

}  // namespace px
