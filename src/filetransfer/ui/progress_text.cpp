#include "filetransfer/ui/progress_text.h"

#include <algorithm>
#include <cmath>

#include "filetransfer/size_text.h"

namespace px::ui {

QString WholeNumber(double v) {
  const long long n = std::llround(v);
  const QString digits = QString::number(n < 0 ? -n : n);
  const QString sep = QString::fromStdU16String(ThousandsSeparator());
  QString out;
  for (qsizetype i = 0; i < digits.size(); ++i) {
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
  const double v = std::nearbyint(static_cast<double>(done) / static_cast<double>(total) * kBarMax);
  return static_cast<int>(std::clamp(v, 0.0, static_cast<double>(kBarMax)));
}

}  // namespace px::ui
