/*
 * Packs line segments into separate control and data buffers and frames them as line packets, and
 * applies packets of all four types to a byte buffer. PackLineFull and PackLineDelta fill the
 * caller's buffers through a SplitSink and the shared packers. WriteLinePacket then writes a type
 * byte, the two 16-bit lengths and both streams. UnpackLine checks the header against the packet
 * length and hands the control and data regions to the decoder for its type. Type 2 is decoded in
 * two passes: a type-0 pass into the work buffer, whose output then serves as a type-1 data
 * stream.
 */
#include "desktop/codec/line_packet.h"

#include <stdexcept>

#include "desktop/codec/block_ops.h"
#include "desktop/codec/pack_core.h"

namespace px {

using namespace codec_detail;

namespace {

// Little-endian: bytes 0x34, 0x12 give 0x1234.
std::uint16_t HeaderU16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

// Mirrors EmitFill<Type0>, EmitLiteral and EmitTail. Op 0 is a tail of up to 255 raw bytes. Ops
// 1..244 fill that many words with one 32-bit data value, and 245/246 take a 2- or 4-byte count
// instead. Ops 247..252 fill with the narrower values. Ops 253..255 copy literal words.
std::size_t DecodeType0(InputReader ctrl, InputReader data, OutputWriter out) {
  while (!ctrl.atEnd()) {
    const int op = ctrl.u8();
    if (op == 0) {
      const std::size_t n = ctrl.u8();
      out.copy(data.take(n), n);
    } else if (op <= 244) {
      out.fillWords(static_cast<std::size_t>(op), data.u32());
    } else if (op <= 246) {
      const std::size_t n = ctrl.count(op == 245 ? 2 : 4);
      out.fillWords(n, data.u32());
    } else if (op <= 252) {
      // Ops 247..249 pair with 16-bit values and 250..252 with 8-bit ones; the count is 1, 2 or 4
      // bytes wide, e.g. op 248 gives 1 << (248 - 247) = 2 count bytes.
      const int base = op < 250 ? 247 : 250;
      const std::size_t n = ctrl.count(1 << (op - base));
      out.fillWords(n, data.fillValue(op < 250 ? 2 : 1));
    } else {
      // The count width is 1, 2 or 4 bytes, matching EmitLiteral's 253 + count width; n words are
      // n * 4 data bytes.
      const std::size_t n = ctrl.count(op == 253 ? 1 : op == 254 ? 2 : 4);
      out.copy(data.takeWords(n), n * 4);
    }
  }
  return out.position();
}

// A run op of 1..252 or 253 (16-bit count) switches mode afterwards, while op 254 (32-bit count)
// keeps it, so a longer run can continue with another op. Op 0 only switches, and op 255 copies
// raw bytes without switching; e.g. ops 3, 2 skip three words, then copy two.
std::size_t DecodeType1(InputReader ctrl, InputReader data, OutputWriter out) {
  bool copying = false;  // runs start in skip mode
  // A skip run advances the output without copying data, and a copy run takes its words from the
  // data stream.
  auto run = [&](std::size_t words) {
    if (copying) out.copy(data.takeWords(words), words * 4);
    else out.skipWords(words);
  };
  while (!ctrl.atEnd()) {
    const int op = ctrl.u8();
    if (op == 0) {
      copying = !copying;
    } else if (op <= 252) {
      run(static_cast<std::size_t>(op));
      copying = !copying;
    } else if (op == 253) {
      run(ctrl.u16());
      copying = !copying;
    } else if (op == 254) {
      run(ctrl.u32());
    } else {
      const std::size_t n = ctrl.u8();
      out.copy(data.take(n), n);
    }
  }
  return out.position();
}

}  // namespace

// Whole words go through the type-0 fill table; e.g. length 10 packs two words, then a tail of 2
// bytes. The braces follow the struct's order, data length first.
TPxLineStreams PackLineFull(const std::uint8_t* source, std::size_t length, std::uint8_t* control,
                            std::uint8_t* data) {
  SplitSink s{control, data};
  const std::size_t words = length / 4;
  PackWords<FillTable::Type0>(s, source, 0, words);
  if (length % 4) EmitTail(s, source + 4 * words, length % 4);
  return {static_cast<std::size_t>(s.dataPtr - data), static_cast<std::size_t>(s.ctrl - control)};
}

// Uses the block opcode table, which type 3 shares; equal segments emit nothing, so both lengths
// come back 0.
TPxLineStreams PackLineDelta(const std::uint8_t* oldData, const std::uint8_t* newData,
                             std::size_t length, std::uint8_t* control, std::uint8_t* data) {
  SplitSink s{control, data};
  PackDeltaInto(s, oldData, newData, length);
  return {static_cast<std::size_t>(s.dataPtr - data), static_cast<std::size_t>(s.ctrl - control)};
}

std::size_t WriteLinePacket(TPxLinePacketType type, const std::uint8_t* control,
                            const std::uint8_t* data, TPxLineStreams streams, std::uint8_t* out) {
  // Only types 0 and 3 use the 5-byte header with two lengths.
  if (type != lpFull && type != lpDelta) throw std::invalid_argument("WriteLinePacket: type 0 or 3 only");
  if (streams.controlLength > 0xFFFF || streams.dataLength > 0xFFFF)
    throw std::length_error("WriteLinePacket: stream longer than 65535 bytes");
  out[0] = type;
  StoreU16(out + 1, static_cast<std::uint16_t>(streams.controlLength));
  StoreU16(out + 3, static_cast<std::uint16_t>(streams.dataLength));
  // Empty streams are not copied, so their pointers are never read.
  if (streams.controlLength) std::memcpy(out + 5, control, streams.controlLength);
  if (streams.dataLength) std::memcpy(out + 5 + streams.controlLength, data, streams.dataLength);
  return kLinePacketHeaderSize + streams.size();
}

std::size_t UnpackLine(const std::uint8_t* packet, std::size_t packetLength, std::uint8_t* buffer,
                       std::size_t start, std::size_t capacity, std::uint8_t* work,
                       std::size_t workSize) {
  if (packetLength < kMinLinePacketSize) ThrowDecodeError("line packet shorter than 7 bytes");
  const std::uint8_t type = packet[0];
  if (type > lpDelta) ThrowDecodeError();
  const std::size_t a = HeaderU16(packet + 1);
  const std::size_t b = HeaderU16(packet + 3);
  // Type 2 carries a third length at offset 5. For example, a type-0 packet with a = 3 and b = 8
  // must be exactly 5 + 3 + 8 = 16 bytes long.
  const std::size_t header = type == lpAlternatingPacked ? 7 : kLinePacketHeaderSize;
  const std::size_t c = type == lpAlternatingPacked ? HeaderU16(packet + 5) : 0;
  // An exact match rejects both cut-off packets and trailing bytes.
  if (packetLength != header + a + b + c) ThrowDecodeError("line packet length does not match its header");

  const std::uint8_t* body = packet + header;
  const OutputWriter out(buffer + start, capacity);
  if (type == lpAlternatingPacked) {
    // The inner type-0 pair is the control region at a (b bytes) and the data region after it (c
    // bytes); it unpacks into work.
    const std::size_t unpacked = DecodeType0(InputReader(body + a, b), InputReader(body + a + b, c), OutputWriter(work, workSize));
    // The outer type-1 control is the first a bytes, and its data is what the inner pass unpacked.
    return DecodeType1(InputReader(body, a), InputReader(work, unpacked), out);
  }
  const InputReader ctrl(body, a);
  const InputReader data(body + a, b);
  if (type == lpFull) return DecodeType0(ctrl, data, out);
  if (type == lpAlternating) return DecodeType1(ctrl, data, out);
  // Only type 3 reaches here.
  return DecodeBlockOps<true>(ctrl, data, out);
}

}  // namespace px
