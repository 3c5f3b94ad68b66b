#include "exceptionlog/skip_rules.h"

#include <string_view>

namespace px {
namespace {

std::string_view UnqualifiedName(std::string_view name) {
  const std::size_t colons = name.rfind("::");
  return colons == std::string_view::npos ? name : name.substr(colons + 2);
}

}  // namespace

bool IsSkippedException(const std::string& className, const std::optional<std::string>& message) {
  // The silent abort (uikit/abort.h) ends an operation the user has already been told about.
  return UnqualifiedName(className) == "EAbort" && message && *message == "Operation aborted";
}

}  // namespace px
