// Any byte string must either decode or fail with EPxInfo; what we encode from a
// decoded node must decode again. (Exact round trips are not a property of the
// format: a message that itself starts with "#0:" loses that prefix, and UTF-8
// decoding stops at a malformed byte.)
#include <cstdint>
#include <cstdlib>

#include "values/values.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    std::size_t pos = 0;
    while (pos < text.size()) {
      auto node = px::TPxValue::FromCode(text, pos, px::kMaxCodeDepth);
      std::string code = node->toCode();
      try {
        (void)px::TPxValue::FromCode(code);
      } catch (const px::EPxInfo&) {
        std::abort();
      }
      (void)node->toJSON();
    }
  } catch (const px::EPxInfo&) {
  }
  return 0;
}
