// Numbers of the transfer window: "%.0n"-style whole numbers with thousands separators, the
// "x / y KB" size labels and the bar positions (0..10000).
#pragma once

#include <QString>

#include <cstdint>

namespace px::ui {

inline constexpr int kBarMax = 10000;

// A whole number (halves away from zero) with the user's thousands separator.
QString WholeNumber(double v);
// "a / b KB" with both byte counts divided by 1024.
QString KBPair(std::int64_t done, std::int64_t total);
// nearest(done / total × 10000), ties to even; 0 when total is 0 or less.
int BarPosition(std::int64_t done, std::int64_t total);

}  // namespace px::ui
