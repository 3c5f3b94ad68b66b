/*
 * Implements block-stream packing and unpacking over one combined stream with operands inline. The
 * packers write through a SingleSink, so the length is how far its control pointer moved. Both
 * deltas share PackDeltaInto, and UnpackStream runs the shared opcode decoder.
 */
#include "desktop/codec/block_stream.h"

#include "desktop/codec/block_ops.h"
#include "desktop/codec/pack_core.h"

namespace px {

using namespace codec_detail;

std::size_t PackFull(const std::uint8_t* source, std::size_t length, std::uint8_t* output) {
  SingleSink s{output};
  const std::size_t words = length / 4;
  PackWords<FillTable::Block>(s, source, 0, words);
  // Example: 10 bytes pack as two words, then 2 tail bytes.
  if (length % 4) EmitTail(s, source + 4 * words, length % 4);
  return static_cast<std::size_t>(s.ctrl - output);
}

std::size_t PackDelta(const std::uint8_t* oldData, const std::uint8_t* newData,
                      std::uint8_t* output, std::size_t length) {
  SingleSink s{output};
  PackDeltaInto(s, oldData, newData, length);
  return static_cast<std::size_t>(s.ctrl - output);
}

std::size_t PackDeltaOfBand(const std::uint8_t* oldBand, const std::uint8_t* newBand, std::uint8_t* output,
                            std::size_t offset, std::size_t length) {
  SingleSink s{output};
  // offset / 4 is the word index of the band, so skips still count from the start of the whole
  // buffer.
  PackDeltaInto(s, oldBand, newBand, length, offset / 4);
  return static_cast<std::size_t>(s.ctrl - output);
}

std::size_t UnpackStream(const std::uint8_t* stream, std::size_t streamLength,
                         std::uint8_t* buffer, std::size_t start, std::size_t capacity) {
  // One reader serves as both control and data, because the unsplit decoder reads operands inline.
  const InputReader in(stream, streamLength);
  return DecodeBlockOps<false>(in, in, OutputWriter(buffer + start, capacity));
}

}  // namespace px
