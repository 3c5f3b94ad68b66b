// Exceptions that are part of normal operation and never reach the exception file.
#pragma once

#include <optional>
#include <string>

namespace px {

// `className` is the demangled type name; `message` is set for standard exceptions.
bool IsSkippedException(const std::string& className, const std::optional<std::string>& message);

}  // namespace px
