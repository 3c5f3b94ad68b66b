// Input of the inspector commands: a file, or standard input for "-".
#pragma once

#include <optional>
#include <ostream>
#include <string>

namespace pexaldo::tools {

// The whole content, or nothing after writing "cannot open FILE" to err.
std::optional<std::string> readInput(const std::string& file, std::ostream& err);

}  // namespace pexaldo::tools
