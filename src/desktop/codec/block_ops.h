// Internal: decoding of the block-stream opcode table, shared by block streams (operands
// inline) and type-3 line packets (counts in the control stream, other operands in data).
#pragma once

#include "desktop/codec/word_io.h"

namespace px::codec_detail {

// Width in bytes of the count and of the value for fill opcodes 244..252.
inline int FillCountWidth(int op) { return op < 247 ? 1 : op < 250 ? 2 : 4; }
inline int FillValueWidth(int op) { return 1 << ((op - 244) % 3); }

// Runs every operation of ctrl; with Split, data supplies the operands after the counts,
// otherwise they follow inline in ctrl. Returns the output position reached. Readers and
// writer are taken by value so they live in registers: stores into the picture could alias
// them otherwise, forcing a reload after every write.
template <bool Split>
std::size_t DecodeBlockOps(InputReader ctrl, [[maybe_unused]] InputReader dataStream, OutputWriter out) {
  InputReader& data = Split ? dataStream : ctrl;
  while (!ctrl.atEnd()) {
    const int op = ctrl.u8();
    if (op >= 244) {  // fills and literals: nearly every operation on a screen
      if (op >= 253) {
        const std::size_t n = op == 253 ? ctrl.u8() : op == 254 ? ctrl.u16() : ctrl.u32();
        out.copy(data.takeWords(n), n * 4);
      } else {
        const std::size_t n = ctrl.count(FillCountWidth(op));
        out.fillWords(n, data.fillValue(FillValueWidth(op)));
      }
    } else if (op == 0) {
      const std::size_t n = ctrl.u8();
      out.copy(data.take(n), n);
    } else if (op <= 241) {
      out.skipWords(static_cast<std::size_t>(op));
    } else {
      out.skipWords(op == 242 ? ctrl.u16() : ctrl.u32());
    }
  }
  return out.position();
}

}  // namespace px::codec_detail
