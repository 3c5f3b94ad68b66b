// Line packets: the run-length coding of one line segment used by the "di" and "pu" parts of
// a screen update. A packet is a type byte, 16-bit little-endian stream lengths, then a
// control stream (opcodes, counts) followed by a data stream (values, words, tail bytes).
//
// Packers take trusted segments shorter than kMaxLineLength + 1 bytes and write into caller
// buffers of kLineWorkSize bytes each; they never allocate. UnpackLine takes untrusted
// packets: every operation is checked against its streams and the capacity, and the first
// one that does not fit throws EPxDecodeError (earlier operations stay applied).
#pragma once

#include <cstddef>
#include <cstdint>

namespace px {

inline constexpr std::size_t kMaxLineLength = 0xFFFF;  // longest segment a line packer takes
inline constexpr std::size_t kLineWorkSize = 0x20000;  // each control/data/packet buffer
inline constexpr std::size_t kLinePacketHeaderSize = 5;  // types 0, 1 and 3
inline constexpr std::size_t kMinLinePacketSize = 7;

enum TPxLinePacketType : std::uint8_t {
  lpFull = 0,                 // fills and literals
  lpAlternating = 1,          // alternating skip and copy runs
  lpAlternatingPacked = 2,    // type 1 whose data stream is itself a type-0 pair
  lpDelta = 3,                // block-stream opcodes with skips
};

struct TPxLineStreams {
  std::size_t dataLength = 0;
  std::size_t controlLength = 0;
  // The packet size used when choosing between two packings.
  std::size_t size() const { return dataLength + controlLength; }
};

// Type-0 streams of a segment; the tail is always emitted.
TPxLineStreams PackLineFull(const std::uint8_t* source, std::size_t length,
                            std::uint8_t* control, std::uint8_t* data);

// Type-3 streams turning oldData into newData; dataLength 0 means no change.
TPxLineStreams PackLineDelta(const std::uint8_t* oldData, const std::uint8_t* newData,
                             std::size_t length, std::uint8_t* control, std::uint8_t* data);

// Writes header, control and data of a type-0 or type-3 packet to out (at least
// kLinePacketHeaderSize + streams.size() bytes). Returns the packet length. Throws
// std::length_error when a stream does not fit its 16-bit length.
std::size_t WriteLinePacket(TPxLinePacketType type, const std::uint8_t* control,
                            const std::uint8_t* data, TPxLineStreams streams, std::uint8_t* out);

// Applies a packet of any type to buffer from byte offset start; capacity = bytes that may be
// written from start. work (workSize bytes) holds the unpacked data of type-2 packets.
// Returns how far past start the last operation reached.
std::size_t UnpackLine(const std::uint8_t* packet, std::size_t packetLength, std::uint8_t* buffer,
                       std::size_t start, std::size_t capacity, std::uint8_t* work,
                       std::size_t workSize);

}  // namespace px
