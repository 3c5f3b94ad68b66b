// EPxExecuteError: a failed blocking remote call, with its numeric code.
//
// 0 server error text or no response, 1 timed out, 2 application terminating,
// 3 unknown message, 4 connection problems.
#pragma once

#include <stdexcept>
#include <string>

namespace px {

class EPxExecuteError : public std::runtime_error {
 public:
  EPxExecuteError(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
  int Code() const { return code_; }

 private:
  int code_;
};

}  // namespace px
