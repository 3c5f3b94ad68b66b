// EAbort: the silent abort. Thrown after the user has been told what went wrong (the notice
// dialog's error form), it abandons the current operation; the application-wide error handler
// lets it pass without showing anything and the exception log skips it.
#pragma once

#include <exception>

namespace px::ui {

class EAbort : public std::exception {
 public:
  const char* what() const noexcept override { return "Operation aborted"; }
};

}  // namespace px::ui
