/*
 * Tests the block stream codec: PackFull encodes a whole buffer as fill, literal and tail opcodes,
 * PackDelta encodes only what changed against an older buffer by adding skip opcodes over
 * unchanged words, and PackDeltaOfBand does the same for one band given its offset. UnpackStream
 * applies a stream to a picture window (start, capacity) and throws EPxDecodeError when a stream
 * is cut off or runs past capacity, leaving the bytes outside the window alone. The helpers size
 * their output with MaxBlockStreamSize and shrink it to the length returned, and most cases unpack
 * what they packed to check the round trip.
 */
#include "desktop/codec/block_stream.h"

#include <gtest/gtest.h>

#include <cstring>

#include "codec_test_util.h"
#include "desktop/codec/decode_error.h"

namespace px {
namespace {

using test::Bytes;
using test::Cat;
using test::Hex;
using test::Words;

Bytes Full(const Bytes& src) {
  Bytes out(MaxBlockStreamSize(src.size()));
  out.resize(PackFull(src.data(), src.size(), out.data()));
  return out;
}

// Both buffers must have a's length, the only size passed.
Bytes Delta(const Bytes& a, const Bytes& b) {
  Bytes out(MaxBlockStreamSize(a.size()));
  out.resize(PackDelta(a.data(), b.data(), out.data(), a.size()));
  return out;
}

void Apply(const Bytes& stream, Bytes& picture) {
  UnpackStream(stream.data(), stream.size(), picture.data(), 0, picture.size());
}

struct PackCase {
  const char* name;
  Bytes source;
  Bytes expected;
};

TEST(BlockStream, PackFullExamples) {
  // Reading the cases: "literal then fill" is FD 02 (two literal words, 1 and 2) then F6 03 (three
  // copies of the 32-bit 3); in "300 words 16-bit", F8 takes the 16-bit count 2C 01 = 300 and then
  // the 16-bit value AB00.
  const PackCase cases[] = {
      {"four equal words", Words({0x11111111, 0x11111111, 0x11111111, 0x11111111}), Hex("F4 04 11")},
      {"literal then fill", Words({1, 2, 3, 3, 3}), Hex("FD 02 01 00 00 00 02 00 00 00 F6 03 03 00 00 00")},
      {"16-bit fill and tail", Words({0x00400040, 0x00400040}, {7, 8}), Hex("F5 02 40 00 00 02 07 08")},
      {"300 words 16-bit", test::Repeat(300, 0xAB00AB00), Hex("F8 2C 01 00 AB")},
      {"two equal words are a fill", Words({5, 5}), Hex("F6 02 05 00 00 00")},
      {"halves differ: 32-bit value", Words({0x0000FFFF, 0x0000FFFF}), Hex("F6 02 FF FF 00 00")},
      {"halves equal: 16-bit value", Words({0x12341234, 0x12341234}), Hex("F5 02 34 12")},
      {"all bytes equal: 8-bit value", Words({0x77777777, 0x77777777}), Hex("F4 02 77")},
      {"single word", Words({9}), Hex("FD 01 09 00 00 00")},
      {"literal stops before a pair", Words({1, 2, 2, 3}), Hex("FD 01 01 00 00 00 F6 02 02 00 00 00 FD 01 03 00 00 00")},
      {"tail only", Bytes{1, 2, 3}, Hex("00 03 01 02 03")},
      {"empty", Bytes{}, Bytes{}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Full(c.source), c.expected) << c.name;
    // Prefilled with 0xEE so any byte the stream fails to write shows.
    Bytes picture(c.source.size(), 0xEE);
    Apply(c.expected, picture);
    EXPECT_EQ(picture, c.source) << c.name;
  }
}

TEST(BlockStream, PackDeltaExamples) {
  const Bytes tailA = Cat({Words({1, 2, 3, 4}), Bytes{1, 2}});
  const Bytes tailB = Cat({Words({1, 2, 3, 4}), Bytes{1, 3}});
  // 01 skips one unchanged word and F6 02 fills two words with 5; the last word is equal and is
  // left out.
  EXPECT_EQ(Delta(Words({0, 0, 0, 0}), Words({0, 5, 5, 0})), Hex("01 F6 02 05 00 00 00"));
  // The buffers differ only in the last tail byte: 04 skips four words, then 00 02 writes both
  // tail bytes, 01 03.
  EXPECT_EQ(Delta(tailA, tailB), Hex("04 00 02 01 03"));
  EXPECT_TRUE(Delta(tailA, tailA).empty());
  EXPECT_TRUE(Delta(Bytes{}, Bytes{}).empty());
  // Unchanged words after the last change are never emitted.
  EXPECT_EQ(Delta(Words({1, 0, 0}), Words({2, 0, 0})), Hex("FD 01 02 00 00 00"));
  // A changed run is packed on its own: the fill stops where old and new agree again.
  EXPECT_EQ(Delta(Words({0, 0, 7, 0}), Words({7, 7, 7, 7})), Hex("F6 02 07 00 00 00 01 FD 01 07 00 00 00"));
}

// Count and opcode switch points: each case packs `source` and checks the stream's first bytes.
struct SwitchCase {
  const char* name;
  Bytes stream;
  Bytes prefix;
  std::size_t size;
};

TEST(BlockStream, SwitchPoints) {
  // Words with all bytes equal, so each fill uses an 8-bit value.
  auto fill = [](std::size_t n) { return Full(test::Repeat(n, 0x11111111)); };
  auto literal = [](std::size_t n) { return Full(test::Distinct(n)); };
  // A skip of n equal words followed by one changed word.
  auto skip = [](std::size_t n) {
    // n + 1 zero words with the first byte of the last one changed, giving a skip of n words and
    // then a one-word literal.
    Bytes a = test::Repeat(n + 1, 0), b = a;
    b[4 * n] = 0x42;
    return Delta(a, b);
  };
  // Counts up to 255 take one byte, up to 65535 two, and above that four; skips up to 241 are the
  // opcode byte itself (F1), from 242 they are F2 with a 16-bit count, and from 65536 F3 with a
  // 32-bit count. Sizes add up the same way: fill 256 is F7, two count bytes and one value byte.
  const SwitchCase cases[] = {
      {"fill 255", fill(255), Hex("F4 FF 11"), 3},
      {"fill 256", fill(256), Hex("F7 00 01 11"), 4},
      {"fill 65535", fill(65535), Hex("F7 FF FF 11"), 4},
      {"fill 65536", fill(65536), Hex("FA 00 00 01 00 11"), 6},
      {"literal 255", literal(255), Hex("FD FF"), 2 + 4 * 255},
      {"literal 256", literal(256), Hex("FE 00 01"), 3 + 4 * 256},
      {"literal 65535", literal(65535), Hex("FE FF FF"), 3 + 4 * 65535},
      {"literal 65536", literal(65536), Hex("FF 00 00 01 00"), 5 + 4 * 65536},
      {"skip 241", skip(241), Hex("F1 FD 01 42 00 00 00"), 7},
      {"skip 242", skip(242), Hex("F2 F2 00 FD 01 42 00 00 00"), 9},
      {"skip 65535", skip(65535), Hex("F2 FF FF FD 01"), 9},
      {"skip 65536", skip(65536), Hex("F3 00 00 01 00 FD 01"), 11},
  };
  for (const auto& c : cases) {
    ASSERT_GE(c.stream.size(), c.prefix.size()) << c.name;
    EXPECT_EQ(Bytes(c.stream.begin(), c.stream.begin() + static_cast<long>(c.prefix.size())), c.prefix) << c.name;
    EXPECT_EQ(c.stream.size(), c.size) << c.name;
  }
}

TEST(BlockStream, RoundTripsMixedContent) {
  for (std::uint32_t seed = 1; seed <= 40; ++seed) {
    // Since 37 leaves 1 modulo 4, length modulo 4 equals 2*seed modulo 4: odd seeds leave a 2-byte
    // tail (seed 5 gives 186), even seeds whole words (seed 2 gives 76).
    const std::size_t length = seed * 37 + seed % 4;
    const Bytes before = test::MixedContent(length, seed);
    Bytes after = before;
    test::Lcg rng{seed * 7};
    for (int k = 0; k < 6; ++k) {  // a few changed stretches, some in the tail
      const std::size_t at = rng.next() % length;
      for (std::size_t i = at; i < std::min(length, at + rng.next() % 30); ++i) after[i] = static_cast<std::uint8_t>(rng.next() % 3);
    }
    const Bytes full = Full(after);
    EXPECT_LE(full.size(), MaxBlockStreamSize(length));
    Bytes picture(length, 0x5A);
    Apply(full, picture);
    EXPECT_EQ(picture, after) << "full, seed " << seed;

    const Bytes delta = Delta(before, after);
    EXPECT_LE(delta.size(), MaxBlockStreamSize(length));
    // A delta writes only changed words, so it is applied on top of before.
    picture = before;
    Apply(delta, picture);
    EXPECT_EQ(picture, after) << "delta, seed " << seed;
  }
}

// The delta of a band equals the delta of the whole buffers when only the band differs,
// including a band at either end, an unchanged band and skips longer than one opcode holds.
TEST(BlockStream, DeltaOfABandEqualsTheWholeDelta) {
  struct BandCase {
    std::size_t length, offset, bandLength, changeAt, changeLength;
  } cases[] = {
      {400, 0, 40, 4, 8},       {400, 360, 40, 396, 4}, {400, 100, 200, 100, 200},
      {400, 100, 200, 0, 0},    {2000, 1200, 400, 1500, 3}, {262144 + 64, 262144, 64, 262150, 20},
  };
  // The cases cover a band at the start, one at the end, an unchanged band (change length 0), and
  // a band at 262144 bytes, whose leading skip of 65536 words needs the 32-bit skip form.
  for (const BandCase& c : cases) {
    const Bytes before = test::MixedContent(c.length, static_cast<std::uint32_t>(c.length + c.offset));
    Bytes after = before;
    for (std::size_t i = c.changeAt; i < c.changeAt + c.changeLength; ++i) after[i] ^= 0x5A;
    // The band's stream starts with a skip over the offset, which a bound for bandLength alone
    // does not cover, hence the extra room.
    Bytes band(MaxBlockStreamSize(c.bandLength) + 16);
    band.resize(PackDeltaOfBand(before.data() + c.offset, after.data() + c.offset, band.data(), c.offset,
                                c.bandLength));
    EXPECT_EQ(band, Delta(before, after)) << "band at " << c.offset << ", change at " << c.changeAt;
  }
}

TEST(BlockStream, WorstCaseFitsTheBound) {
  // Single-word literals between pairs and single changed words between skips.
  Bytes alternating;
  // Groups of a one-word literal followed by a pair, so every literal pays its full opcode
  // overhead for a single word.
  for (std::uint32_t i = 0; i < 100; ++i) alternating = Cat({alternating, Words({i * 3 + 1, i * 3 + 2, i * 3 + 2})});
  EXPECT_LE(Full(alternating).size(), MaxBlockStreamSize(alternating.size()));
  Bytes a = test::Repeat(200, 0), b = a;
  // Every other word changed: one-word skips alternate with one-word literals.
  for (std::size_t i = 0; i < 200; i += 2) b[4 * i] = 1;
  EXPECT_LE(Delta(a, b).size(), MaxBlockStreamSize(a.size()));
  // n from 0 to 7 covers empty input, tail bytes alone, and one word with a tail.
  for (std::size_t n = 0; n < 8; ++n) {
    Bytes tiny(n, 0x33);
    EXPECT_LE(Full(tiny).size(), MaxBlockStreamSize(n));
  }
}

struct BadStream {
  const char* name;
  Bytes stream;
  std::size_t capacity;
};

TEST(BlockStream, UnpackRejectsWhatDoesNotFit) {
  const BadStream cases[] = {
      {"fill value missing", Hex("F4 04"), 16},
      {"fill past capacity", Hex("F4 05 11"), 16},
      {"16-bit count cut off", Hex("F7 01"), 16},
      {"literal words cut off", Hex("FD 02 01 00 00 00"), 16},
      {"literal past capacity", Hex("FD 01 01 02 03 04"), 3},
      {"tail bytes cut off", Hex("00 03 01 02"), 16},
      {"tail past capacity", Hex("00 02 01 02"), 1},
      {"skip past capacity", Hex("05"), 16},
      {"skip count cut off", Hex("F2 05"), 16},
      {"huge skip", Hex("F3 FF FF FF FF"), 16},
      {"huge literal count", Hex("FF FF FF FF FF 00 00 00 00"), 16},
      {"huge fill", Hex("FC FF FF FF FF 01 02 03 04"), 1 << 20},
      {"zero capacity", Hex("F4 01 00"), 0},
  };
  for (const auto& c : cases) {
    // Unpacking starts at 8, with 8 spare bytes after the capacity; both guard areas must stay
    // untouched.
    Bytes picture(c.capacity + 16, 0xEE);
    const Bytes untouched = picture;
    EXPECT_THROW(UnpackStream(c.stream.data(), c.stream.size(), picture.data(), 8, c.capacity), EPxDecodeError) << c.name;
    EXPECT_TRUE(std::equal(picture.begin(), picture.begin() + 8, untouched.begin())) << c.name;
    EXPECT_TRUE(std::equal(picture.end() - 8, picture.end(), untouched.end() - 8)) << c.name;
  }
}

TEST(BlockStream, UnpackFillsExactlyToCapacityAndKeepsEarlierOperations) {
  Bytes picture(24, 0xEE);
  // A skip of 4 words covers exactly the 16 bytes of capacity and returns 16.
  EXPECT_EQ(UnpackStream(Hex("04").data(), 1, picture.data(), 4, 16), 16u);  // skip to the end is fine
  const Bytes stream = Hex("F4 01 AA F4 09 BB");
  // F4 01 AA writes one word; F4 09 BB would need 36 bytes with only 12 left, so it throws after
  // the first word is already written.
  EXPECT_THROW(UnpackStream(stream.data(), stream.size(), picture.data(), 4, 16), EPxDecodeError);
  EXPECT_EQ(picture, Cat({Bytes(4, 0xEE), Bytes(4, 0xAA), Bytes(16, 0xEE)}));
  try {
    UnpackStream(stream.data(), stream.size(), picture.data(), 4, 16);
  } catch (const EPxDecodeError& e) {
    // Only the start of the message is fixed.
    EXPECT_EQ(std::string(e.what()).rfind("Error decompressing image", 0), 0u) << e.what();
  }
}

}  // namespace
}  // namespace px
