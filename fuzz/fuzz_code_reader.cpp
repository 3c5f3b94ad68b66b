// Any byte string must either decode or fail with EPxInfo; a decoded node must
// re-encode to text that decodes again to the same encoding.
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
      auto again = px::TPxValue::FromCode(code);
      if (again->toCode() != code) std::abort();
      (void)node->toJSON();
    }
  } catch (const px::EPxInfo&) {
  }
  return 0;
}
