// Block streams: the run-length coding of pixel data used by the "scr", "diff" and "put" parts
// of a screen update. Data is treated as little-endian 32-bit words plus 0 to 3 tail bytes.
//
// Packers are for trusted data from our own capture; they write into a caller-provided buffer
// of at least MaxBlockStreamSize(length) bytes and never allocate. UnpackStream takes
// untrusted streams: it checks every operation against its input and the buffer's capacity
// and throws EPxDecodeError on the first one that does not fit. Operations applied before
// the failing one stay applied.
#pragma once

#include <cstddef>
#include <cstdint>

namespace px {

// Worst-case size of a block stream packed from length bytes (one and a half times the
// input for single-word literals, plus room for the tail and a trailing skip).
constexpr std::size_t MaxBlockStreamSize(std::size_t length) { return length + length / 2 + 16; }

// Block stream of the whole source: fills and literal runs, no skips. Returns its length.
std::size_t PackFull(const std::uint8_t* source, std::size_t length, std::uint8_t* output);

// Block stream that turns oldData into newData (both length bytes). Returns 0 when they are
// equal; the stream never ends with a skip.
std::size_t PackDelta(const std::uint8_t* oldData, const std::uint8_t* newData,
                      std::uint8_t* output, std::size_t length);

// PackDelta of two buffers that can differ only in the band of `length` bytes from byte
// `offset` (a multiple of 4), given as oldBand and newBand: the stream PackDelta gives over
// the whole buffers, from comparing only the band.
std::size_t PackDeltaOfBand(const std::uint8_t* oldBand, const std::uint8_t* newBand, std::uint8_t* output,
                            std::size_t offset, std::size_t length);

// Applies a block stream to buffer from byte offset start; capacity = bytes that may be
// written from start. Returns how far past start the last operation reached.
std::size_t UnpackStream(const std::uint8_t* stream, std::size_t streamLength,
                         std::uint8_t* buffer, std::size_t start, std::size_t capacity);

}  // namespace px
