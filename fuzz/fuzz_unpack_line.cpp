// Line packets and block streams from the wire, applied at a fuzzed position of a picture
// with guard bytes around it: the guards must survive whatever the input.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "desktop/codec/block_stream.h"
#include "desktop/codec/decode_error.h"
#include "desktop/codec/line_packet.h"

namespace {

constexpr std::size_t kPicture = 4096;
constexpr std::size_t kGuard = 64;
constexpr std::uint8_t kGuardByte = 0xA5;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  // Byte 0: bit 0 block stream instead of line packet, bit 1 a tiny work buffer.
  // Bytes 1-2: start offset within the picture.
  const bool blockStream = data[0] & 1;
  const std::size_t workSize = (data[0] & 2) ? 16 : 0x10000;
  const std::size_t start = (data[1] | std::size_t{data[2]} << 8) % (kPicture + 1);
  static std::vector<std::uint8_t> buffer(kPicture + 2 * kGuard);
  static std::vector<std::uint8_t> work(0x10000 + kGuard);
  std::fill(buffer.begin(), buffer.end(), kGuardByte);
  std::fill(work.begin() + static_cast<long>(workSize), work.end(), kGuardByte);

  std::uint8_t* picture = buffer.data() + kGuard;
  std::size_t reached = 0;
  try {
    if (blockStream)
      reached = px::UnpackStream(data + 3, size - 3, picture, start, kPicture - start);
    else
      reached = px::UnpackLine(data + 3, size - 3, picture, start, kPicture - start, work.data(), workSize);
  } catch (const px::EPxDecodeError&) {
  }
  if (reached > kPicture - start) std::abort();
  for (std::size_t i = 0; i < kGuard; ++i)
    if (buffer[i] != kGuardByte || buffer[kGuard + kPicture + i] != kGuardByte || work[workSize + i] != kGuardByte)
      std::abort();
  return 0;
}
