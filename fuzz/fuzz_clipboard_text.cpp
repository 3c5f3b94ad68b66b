// Clipboard text arrives from viewers: it must decode into formats or fail with EPxInfo,
// and the formats must encode back to text that decodes again.
#include <cstdint>
#include <cstdlib>

#include "desktop/input/clipboard_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    auto formats = px::ClipboardTextToFormats(text);
    (void)px::CopiedFileNames(formats);
    std::string again = px::ClipboardFormatsToText(formats);
    try {
      (void)px::ClipboardTextToFormats(again);
    } catch (const px::EPxInfo&) {
      std::abort();
    }
  } catch (const px::EPxInfo&) {
  }
  return 0;
}
