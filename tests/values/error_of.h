// The message of whatever the call throws, or "(no error)".
#pragma once

#include <exception>
#include <string>

namespace px::test {

template <class F>
std::string errorOf(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

}  // namespace px::test
