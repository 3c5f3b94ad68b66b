// Internal: the run-length packing shared by block streams and line packets. A sink says
// where bytes go: block streams write everything to one stream in operation order; line
// packets put opcodes and counts in the control stream and values, words and tail bytes in
// the data stream. Output buffers are sized by the caller for the worst case; no checks here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "desktop/codec/word_io.h"

namespace px::codec_detail {

inline constexpr std::size_t kMaxCount = 0xFFFFFFFFu;  // widest count an operation carries

struct SingleSink {
  std::uint8_t* ctrl;
  std::uint8_t*& data() { return ctrl; }
};
struct SplitSink {
  std::uint8_t* ctrl;
  std::uint8_t* dataPtr;
  std::uint8_t*& data() { return dataPtr; }
};

// Block streams and type-3 packets share one opcode table; type-0 packets have their own
// fill opcodes.
enum class FillTable { Block, Type0 };

inline void Put8(std::uint8_t*& p, std::uint32_t v) { *p++ = static_cast<std::uint8_t>(v); }
inline void Put16(std::uint8_t*& p, std::uint32_t v) {
  StoreU16(p, static_cast<std::uint16_t>(v));
  p += 2;
}
inline void Put32(std::uint8_t*& p, std::uint32_t v) {
  StoreWord(p, v);
  p += 4;
}
// Width code 0, 1, 2 for 1, 2, 4 bytes.
inline void PutWidth(std::uint8_t*& p, int width, std::uint32_t v) {
  if (width == 0) Put8(p, v);
  else if (width == 1) Put16(p, v);
  else Put32(p, v);
}
inline int CountWidth(std::size_t n) { return n <= 0xFF ? 0 : n <= 0xFFFF ? 1 : 2; }
// 32 bits when the halves differ, else 16 when the two low bytes differ, else 8.
inline int ValueWidth(std::uint32_t v) {
  if ((v >> 16) != (v & 0xFFFF)) return 2;
  return (v & 0xFF) != ((v >> 8) & 0xFF) ? 1 : 0;
}

template <FillTable T, class Sink>
inline void EmitFill(Sink& s, std::size_t n, std::uint32_t v) {
  const int vw = ValueWidth(v);
  const int cw = CountWidth(n);
  const auto count = static_cast<std::uint32_t>(n);
  if constexpr (T == FillTable::Block) {
    Put8(s.ctrl, 244 + 3 * cw + vw);
    PutWidth(s.ctrl, cw, count);
  } else if (vw == 2) {
    if (n <= 244) {
      Put8(s.ctrl, count);
    } else {
      Put8(s.ctrl, cw == 2 ? 246 : 245);
      PutWidth(s.ctrl, cw == 2 ? 2 : 1, count);
    }
  } else {
    Put8(s.ctrl, (vw == 1 ? 247 : 250) + cw);
    PutWidth(s.ctrl, cw, count);
  }
  PutWidth(s.data(), vw, v);
}

template <class Sink>
inline void EmitLiteral(Sink& s, const std::uint8_t* words, std::size_t n) {
  const int cw = CountWidth(n);
  Put8(s.ctrl, 253 + cw);
  PutWidth(s.ctrl, cw, static_cast<std::uint32_t>(n));
  std::memcpy(s.data(), words, n * 4);
  s.data() += n * 4;
}

template <class Sink>
inline void EmitSkip(Sink& s, std::size_t n) {
  while (n > 0) {
    const std::size_t part = n > kMaxCount ? kMaxCount : n;
    if (part <= 241) {
      Put8(s.ctrl, part);
    } else if (part <= 0xFFFF) {
      Put8(s.ctrl, 242);
      Put16(s.ctrl, part);
    } else {
      Put8(s.ctrl, 243);
      Put32(s.ctrl, static_cast<std::uint32_t>(part));
    }
    n -= part;
  }
}

template <class Sink>
inline void EmitTail(Sink& s, const std::uint8_t* bytes, std::size_t n) {
  Put8(s.ctrl, 0);
  Put8(s.ctrl, n);
  std::memcpy(s.data(), bytes, n);
  s.data() += n;
}

// Packs words [i, end) of src as fills (runs of two or more) and literal runs.
template <FillTable T, class Sink>
void PackWords(Sink& s, const std::uint8_t* src, std::size_t i, std::size_t end) {
  while (i < end) {
    const std::size_t limit = end - i > kMaxCount ? i + kMaxCount : end;
    const std::uint32_t v = LoadWord(src + 4 * i);
    std::size_t j = i + 1;
    if (j < limit && LoadWord(src + 4 * j) == v) {
      ++j;
      while (j < limit && LoadWord(src + 4 * j) == v) ++j;
      EmitFill<T>(s, j - i, v);
    } else {
      // A literal ends before the first word that equals its successor.
      if (j < limit) {
        std::uint32_t cur = LoadWord(src + 4 * j);
        while (j + 1 < limit) {
          const std::uint32_t next = LoadWord(src + 4 * (j + 1));
          if (next == cur) break;
          cur = next;
          ++j;
        }
        if (j + 1 == limit) j = limit;
      }
      EmitLiteral(s, src + 4 * i, j - i);
    }
    i = j;
  }
}

// First word index in [i, n) where a and b differ, or n. Equal stretches go through memcmp
// in blocks, which is what keeps the delta of an unchanged frame near memcmp speed.
inline std::size_t FirstDifferentWord(const std::uint8_t* a, const std::uint8_t* b, std::size_t i,
                                      std::size_t n) {
  constexpr std::size_t kBlockWords = 128;
  while (n - i >= kBlockWords && std::memcmp(a + 4 * i, b + 4 * i, 4 * kBlockWords) == 0)
    i += kBlockWords;
  while (i < n && LoadWord(a + 4 * i) == LoadWord(b + 4 * i)) ++i;
  return i;
}

// The delta of two equal-length buffers: skips over equal words, changed runs packed from b,
// the tail only when it differs. Emits nothing when a and b are equal. leadWords equal words
// known to come before a and b join the first skip.
template <class Sink>
void PackDeltaInto(Sink& s, const std::uint8_t* a, const std::uint8_t* b, std::size_t length,
                   std::size_t leadWords = 0) {
  const std::size_t n = length / 4;
  std::size_t i = 0;
  std::size_t trailing = 0;
  for (;;) {
    const std::size_t e = FirstDifferentWord(a, b, i, n);
    if (e == n) {
      trailing = std::exchange(leadWords, 0) + n - i;
      break;
    }
    EmitSkip(s, std::exchange(leadWords, 0) + e - i);
    std::size_t f = e + 1;
    while (f < n && LoadWord(a + 4 * f) != LoadWord(b + 4 * f)) ++f;
    PackWords<FillTable::Block>(s, b, e, f);
    i = f;
  }
  const std::size_t tail = length % 4;
  if (tail && std::memcmp(a + 4 * n, b + 4 * n, tail) != 0) {
    EmitSkip(s, trailing);
    EmitTail(s, b + 4 * n, tail);
  }
}

}  // namespace px::codec_detail
