/*
 * Formats the transfer window's numbers: WholeNumber rounds and groups digits with the user's
 * thousands separator, KBPair builds the size labels from it, and BarPosition maps a byte ratio
 * onto 0..kBarMax in exact integer arithmetic.
 */
#include "filetransfer/ui/progress_text.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "filetransfer/size_text.h"

namespace px::ui {

QString WholeNumber(double v) {
  // llround rounds halves away from zero and the sign is put back after grouping: -1234.5 becomes
  // "-1,235" with a comma separator.
  const long long n = std::llround(v);
  const QString digits = QString::number(n < 0 ? -n : n);
  const QString sep = QString::fromStdU16String(ThousandsSeparator());
  QString out;
  for (qsizetype i = 0; i < digits.size(); ++i) {
    // A separator goes before every digit whose remaining count is a multiple of three: "1234567"
    // gives 1,234,567.
    if (i > 0 && (digits.size() - i) % 3 == 0)
      out += sep;
    out += digits[i];
  }
  return n < 0 ? QStringLiteral("-") + out : out;
}

QString KBPair(std::int64_t done, std::int64_t total) {
  return WholeNumber(static_cast<double>(done) / 1024) + QStringLiteral(" / ") +
         WholeNumber(static_cast<double>(total) / 1024) + QStringLiteral(" KB");
}

int BarPosition(std::int64_t done, std::int64_t total) {
  if (total <= 0)
    return 0;
  // In whole numbers: a double makes 3 / 20000 × 10000 fall just short of its half.
  done = std::clamp<std::int64_t>(done, 0, total);
  const std::int64_t scaled = done * kBarMax;
  std::int64_t q = scaled / total;
  const std::int64_t twice = (scaled % total) * 2;
  // Ties round to even: done 1 of 20000 gives scaled 10000, q 0, twice 20000 = total, q even, so
  // 0; done 3 gives q 1, same tie, q odd, so 2.
  if (twice > total || (twice == total && q % 2 == 1))
    ++q;
  return static_cast<int>(q);
}

}  // namespace px::ui
