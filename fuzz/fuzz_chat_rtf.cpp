// History files come from anywhere: the reader must accept them or refuse them with ERichText,
// and what it accepted must write out as rich text it reads again.
#include <cstdint>
#include <cstdlib>

#include "chat/rich_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rtf(reinterpret_cast<const char*>(data), size);
  try {
    const px::chat::RichText text = px::chat::ReadRtf(rtf);
    try {
      (void)px::chat::ReadRtf(px::chat::WriteRtf(text));
    } catch (const px::chat::ERichText&) {
      std::abort();
    }
  } catch (const px::chat::ERichText&) {
  }
  return 0;
}
