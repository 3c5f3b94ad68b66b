// Screen updates as they arrive: code text parsed into a record, then applied to a fresh
// decoder (small limits keep each run fast). Anything but a clean error is a finding.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "desktop/codec/decode_error.h"
#include "desktop/codec/screen_decoder.h"
#include "values/values.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::unique_ptr<px::TPxRecord> record;
  try {
    record = px::TPxRecord::FromCode(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const px::EPxError&) {
    return 0;
  }
  px::TPxScreenDecoder decoder(px::TPxScreenDecoder::Limits{1024, 1024, 1 << 20});
  try {
    decoder.SetScreenData(record.get());
  } catch (const px::EPxDecodeError&) {
  }
  if (const px::TPxScreenImage* image = decoder.Image()) {
    if (image->Pixels.size() != decoder.BlockSize()) std::abort();
    std::vector<std::uint32_t> rgb(std::size_t(image->Width) * std::size_t(image->Height));
    px::ConvertToRgb32(*image, rgb.data());
  }
  return 0;
}
