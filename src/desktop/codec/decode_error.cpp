/*
 * Throws the decode error; a null detail leaves the bare text.
 */
#include "desktop/codec/decode_error.h"

namespace px {

void ThrowDecodeError(const char* detail) {
  if (!detail) throw EPxDecodeError(kDecodeErrorText);
  throw EPxDecodeError(std::string(kDecodeErrorText) + ": " + detail);
}

}  // namespace px
