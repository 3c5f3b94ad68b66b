// SizeToText: the display text of a byte count ("102,399 B", "100 KB", "100 MB", "100 GB").
#pragma once

#include <cstdint>

#include "values/types.h"

namespace px {

// The user's thousands separator (from the numeric locale; "," when it has none).
PxText ThousandsSeparator();
// Bytes below 102400, KB below 104857600, MB below 107374182400, else GB; whole numbers with
// thousands separators (the quotient rounded, halves away from zero).
PxText SizeToText(std::int64_t size, const PxText& separator = ThousandsSeparator());

}  // namespace px
