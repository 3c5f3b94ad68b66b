// The "decode" command of pexaldo-inspect, callable from tests.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace pexaldo::tools {

// Prints every node of text, one per line (JSON, or code text when asCode).
// Returns 0, or 1 after writing the reader's error message to err.
int decodeText(std::string_view text, bool asCode, std::ostream& out, std::ostream& err);
// decode [FILE|-] [--code]; returns the exit status.
int runDecode(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace pexaldo::tools
