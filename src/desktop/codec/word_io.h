// Internal helpers of the codec: little-endian loads and stores at any alignment, and the
// bounds-checked reader and writer every unpacker works through.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "desktop/codec/decode_error.h"

namespace px::codec_detail {

static_assert(std::endian::native == std::endian::little,
              "the codec reads pixel words in place and needs a little-endian machine");

inline std::uint32_t LoadWord(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline void StoreWord(std::uint8_t* p, std::uint32_t v) { std::memcpy(p, &v, 4); }
inline void StoreU16(std::uint8_t* p, std::uint16_t v) { std::memcpy(p, &v, 2); }

inline void Store64(std::uint8_t* p, std::uint64_t v) { std::memcpy(p, &v, 8); }

// Appends the low 16 bits of v, little-endian: the coordinates of the tile streams.
inline void AppendU16(std::string& out, int v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}

// Stores n copies of v. Runs of a few words, the common case on screens, use a fixed number
// of overlapping stores instead of a loop, which keeps branches few and predictable.
inline void FillWords(std::uint8_t* p, std::size_t n, std::uint32_t v) {
  const std::uint64_t pair = (std::uint64_t(v) << 32) | v;
  const std::size_t len = n * 4;
  if (n <= 2) {
    if (n == 2) Store64(p, pair);
    else if (n == 1) StoreWord(p, v);
    return;
  }
  if (n <= 4) {  // 12 or 16 bytes; offsets stay multiples of 4 so the pattern lines up
    Store64(p, pair);
    Store64(p + len - 8, pair);
    return;
  }
  if (n <= 8) {  // 20..32 bytes
    Store64(p, pair);
    Store64(p + 8, pair);
    Store64(p + len - 16, pair);
    Store64(p + len - 8, pair);
    return;
  }
  std::size_t i = 0;
  for (; i + 32 <= len; i += 32) {
    Store64(p + i, pair);
    Store64(p + i + 8, pair);
    Store64(p + i + 16, pair);
    Store64(p + i + 24, pair);
  }
  for (; i + 8 <= len; i += 8) Store64(p + i, pair);
  if (i < len) StoreWord(p + i, v);
}

// memcpy for the short copies that dominate literal runs, without the call.
inline void CopyBytes(std::uint8_t* d, const std::uint8_t* s, std::size_t len) {
  if (len <= 16) {
    if (len >= 8) {
      std::uint64_t a, b;
      std::memcpy(&a, s, 8);
      std::memcpy(&b, s + len - 8, 8);
      std::memcpy(d, &a, 8);
      std::memcpy(d + len - 8, &b, 8);
    } else if (len >= 4) {
      std::uint32_t a, b;
      std::memcpy(&a, s, 4);
      std::memcpy(&b, s + len - 4, 4);
      std::memcpy(d, &a, 4);
      std::memcpy(d + len - 4, &b, 4);
    } else {
      for (std::size_t i = 0; i < len; ++i) d[i] = s[i];
    }
  } else if (len <= 32) {
    std::uint64_t a[2], b[2];
    std::memcpy(a, s, 16);
    std::memcpy(b, s + len - 16, 16);
    std::memcpy(d, a, 16);
    std::memcpy(d + len - 16, b, 16);
  } else {
    std::memcpy(d, s, len);
  }
}

// Reads operands from untrusted input; every read checks what is left first.
class InputReader {
 public:
  InputReader(const std::uint8_t* data, std::size_t size) : p_(data), end_(data + size) {}
  bool atEnd() const { return p_ == end_; }
  std::size_t left() const { return static_cast<std::size_t>(end_ - p_); }
  std::uint8_t u8() {
    need(1);
    return *p_++;
  }
  std::uint16_t u16() {
    need(2);
    std::uint16_t v;
    std::memcpy(&v, p_, 2);
    p_ += 2;
    return v;
  }
  std::uint32_t u32() {
    need(4);
    std::uint32_t v;
    std::memcpy(&v, p_, 4);
    p_ += 4;
    return v;
  }
  // Count of width 1, 2 or 4 bytes.
  std::uint32_t count(int width) { return width == 1 ? u8() : width == 2 ? u16() : u32(); }
  // Fill value of width 1, 2 or 4 bytes, replicated across a word.
  std::uint32_t fillValue(int width) {
    if (width == 1) return u8() * 0x01010101u;
    if (width == 2) return u16() * 0x00010001u;
    return u32();
  }
  const std::uint8_t* take(std::size_t n) {
    need(n);
    const std::uint8_t* at = p_;
    p_ += n;
    return at;
  }
  // Takes 4 * words bytes without overflowing the product.
  const std::uint8_t* takeWords(std::size_t words) {
    if (words > left() / 4) ThrowDecodeError("operands past the end of the input");
    return take(words * 4);
  }

 private:
  void need(std::size_t n) const {
    if (n > left()) ThrowDecodeError("operands past the end of the input");
  }
  const std::uint8_t* p_;
  const std::uint8_t* end_;
};

// Writes into the caller's buffer from a start position; nothing is written past capacity.
class OutputWriter {
 public:
  OutputWriter(std::uint8_t* base, std::size_t capacity) : base_(base), cap_(capacity) {}
  std::size_t position() const { return pos_; }
  void skipWords(std::size_t words) { pos_ += wordBytes(words); }
  void fillWords(std::size_t words, std::uint32_t v) {
    const std::size_t bytes = wordBytes(words);
    FillWords(base_ + pos_, words, v);
    pos_ += bytes;
  }
  void copy(const std::uint8_t* src, std::size_t bytes) {
    if (bytes > cap_ - pos_) ThrowDecodeError("operation past the end of the picture");
    CopyBytes(base_ + pos_, src, bytes);
    pos_ += bytes;
  }

 private:
  std::size_t wordBytes(std::size_t words) const {
    if (words > (cap_ - pos_) / 4) ThrowDecodeError("operation past the end of the picture");
    return words * 4;
  }
  std::uint8_t* base_;
  std::size_t cap_;
  std::size_t pos_ = 0;
};

}  // namespace px::codec_detail
