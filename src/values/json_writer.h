// Helpers of the compact JSON writer (diagnostics and the login check value).
#pragma once

#include <string>
#include <string_view>

#include "values/types.h"

namespace px::json {

// Escaped and quoted; characters outside 32..126 as \u00xx (lower-case hex).
void appendText(std::string& out, PxTextView text);
void appendBytes(std::string& out, std::string_view bytes);  // one unit per byte, no UTF-8 decoding
void appendBase64(std::string& out, std::string_view bytes);

}  // namespace px::json
