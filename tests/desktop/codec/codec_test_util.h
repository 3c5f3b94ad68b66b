// Small builders shared by the codec tests.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "values/values.h"

namespace px::test {

using Bytes = std::vector<std::uint8_t>;

// Little-endian bytes of 32-bit words, then optional tail bytes.
inline Bytes Words(std::initializer_list<std::uint32_t> words, Bytes tail = {}) {
  Bytes b;
  for (std::uint32_t w : words)
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
  b.insert(b.end(), tail.begin(), tail.end());
  return b;
}

inline Bytes Repeat(std::size_t count, std::uint32_t word) {
  Bytes b;
  b.reserve(count * 4);
  for (std::size_t i = 0; i < count; ++i)
    for (int k = 0; k < 4; ++k) b.push_back(static_cast<std::uint8_t>(word >> (8 * k)));
  return b;
}

// count words that each differ from their neighbours.
inline Bytes Distinct(std::size_t count, std::uint32_t seed = 1) {
  Bytes b;
  b.reserve(count * 4);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint32_t w = seed + static_cast<std::uint32_t>(i) * 0x01000193u;
    for (int k = 0; k < 4; ++k) b.push_back(static_cast<std::uint8_t>(w >> (8 * k)));
  }
  return b;
}

inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (const Bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}

// "F4 04 11" -> bytes.
inline Bytes Hex(const std::string& text) {
  Bytes b;
  std::istringstream in(text);
  std::string tok;
  while (in >> tok) b.push_back(static_cast<std::uint8_t>(std::stoul(tok, nullptr, 16)));
  return b;
}

// Deterministic pseudo-random generator for round-trip data.
struct Lcg {
  std::uint32_t state;
  std::uint32_t next() { return state = state * 1664525u + 1013904223u; }
};

// Mixed content: flat runs of various lengths, literal stretches, repeated pairs.
inline Bytes MixedContent(std::size_t length, std::uint32_t seed) {
  Lcg rng{seed};
  Bytes b;
  b.reserve(length);
  while (b.size() < length) {
    const std::uint32_t kind = rng.next() % 4;
    const std::size_t run = 1 + rng.next() % 40;
    const std::uint32_t value = rng.next();
    for (std::size_t i = 0; i < run && b.size() < length; ++i) {
      const std::uint32_t w = kind == 0 ? rng.next() : kind == 1 ? (value & 0xFF) * 0x01010101u : value;
      for (int k = 0; k < 4 && b.size() < length; ++k) b.push_back(static_cast<std::uint8_t>(w >> (8 * k)));
    }
  }
  return b;
}

// An update record holding only the picture's geometry ("res").
inline std::unique_ptr<TPxRecord> Res(int width, int height, int code, int bits = 32) {
  auto rec = std::make_unique<TPxRecord>();
  TPxRecord* res = rec->NewRecord(u"res");
  res->setAsInteger(u"Width", width);
  res->setAsInteger(u"Height", height);
  res->setAsInteger(u"Bits", bits);
  res->setAsInteger(u"Bytes", code);
  return rec;
}

}  // namespace px::test
