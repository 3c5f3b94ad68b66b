/*
 * Maps any caught exception to its EPxError class name, falling back to "Exception".
 */
#include "values/errors.h"

namespace px {

const char* exceptionClassName(const std::exception& e) {
  if (auto* pe = dynamic_cast<const EPxError*>(&e)) return pe->className();
  return "Exception";
}

}  // namespace px
