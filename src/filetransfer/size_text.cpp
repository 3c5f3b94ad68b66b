/*
 * Formats byte counts for display: the unit changes at 100 of the next larger unit (102400 B is
 * shown as 100 KB), the quotient is rounded to a whole number, and the separator goes between each
 * group of three digits counted from the right.
 */
#include "filetransfer/size_text.h"

#include <cmath>
#include <string>

#include "platform/number_format.h"
#include "values/text.h"

namespace px {

PxText ThousandsSeparator() {
  const PxText sep = utf8DecodeStrict(platform::UserThousandsSeparator());
  // An empty locale separator falls back to "," so large numbers are always grouped.
  return sep.empty() ? PxText(u",") : sep;
}

PxText SizeToText(std::int64_t size, const PxText& separator) {
  const double s = static_cast<double>(size);
  double value;
  const char16_t* unit;
  if (size < 102400) {
    value = s;
    unit = u" B";
  } else if (size < 104857600) {
    value = s / 1024.0;
    unit = u" KB";
  } else if (size < 107374182400LL) {
    value = s / 1048576.0;
    unit = u" MB";
  } else {
    value = s / 1073741824.0;
    unit = u" GB";
  }
  // Example: 102912 / 1024 is 100.5, which llround makes 101, giving "101 KB".
  const long long whole = std::llround(value);
  std::string digits = std::to_string(whole < 0 ? -whole : whole);
  PxText out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // Example: digits "102399" has size 6; at i = 3, (6 - 3) % 3 is 0, so the output is "102,399".
    if (i > 0 && (digits.size() - i) % 3 == 0) out += separator;
    out.push_back(static_cast<char16_t>(digits[i]));
  }
  // Digits are grouped from the magnitude and the sign is added in front afterwards, so "-" is
  // never followed by a separator.
  if (whole < 0) out.insert(out.begin(), u'-');
  return out + unit;
}

}  // namespace px
