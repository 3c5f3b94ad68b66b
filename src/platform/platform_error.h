// The error every platform facility raises when the desktop cannot be reached or a
// request it depends on is refused.
#pragma once

#include <stdexcept>
#include <string>

namespace px::platform {

class EPxPlatformError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace px::platform
