// Text a peer sent (a login name, a display name, a file name, a chat line) made safe to show
// in a terminal, a log line or a window: it can neither move the cursor, clear a line, start
// a terminal sequence nor reorder what is shown around it.
//
// Escaped: C0 and C1 controls and DEL as \xNN, bidirectional embeddings, overrides and
// isolates (U+202A-202E, U+2066-2069), line and paragraph separators (U+2028, U+2029) and
// lone surrogates as \u{NNNN}. A backslash is doubled, so an escape cannot be forged by
// sending its text. Everything else (Persian, emoji) is kept as it is.
#pragma once

#include <string>

#include "values/types.h"

namespace px {

PxText ShownText(PxTextView text);
// The same, as UTF-8 with surrogate pairs joined (for terminals and log files).
std::string ShownUtf8(PxTextView text);

}  // namespace px
