// The error raised when screen data cannot be applied.
#pragma once

#include <stdexcept>
#include <string>

namespace px {

// Raised by the unpackers and the screen decoder when an update does not fit: an operation
// past the picture or past its input, a bad packet length, an offset outside the picture, an
// absurd geometry. The message always starts with "Error decompressing image"; a line packet
// of an unknown type carries exactly that text.
class EPxDecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr const char* kDecodeErrorText = "Error decompressing image";

// Throws EPxDecodeError with kDecodeErrorText, followed by ": " and detail when given.
[[noreturn]] void ThrowDecodeError(const char* detail = nullptr);

}  // namespace px
