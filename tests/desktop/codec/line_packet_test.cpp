/*
 * Tests line packets: a header holding a type byte and then the control and data lengths as 16-bit
 * little-endian values, followed by a control stream of opcodes and a data stream of the bytes
 * they use. PackLineFull and PackLineDelta fill the two streams, WriteLinePacket joins them behind
 * the header, and UnpackLine checks the header against the packet length and applies the packet to
 * a picture window, using a work buffer when the data itself arrives packed. Type 0 is lpFull and
 * type 3 is lpDelta, as the helpers write them; types 1 and 2 are built by hand. Bad packets must
 * throw EPxDecodeError naming the failed check and leave the guard bytes around the window
 * unchanged.
 */
#include "desktop/codec/line_packet.h"

#include <gtest/gtest.h>

#include "codec_test_util.h"
#include "desktop/codec/decode_error.h"

namespace px {
namespace {

using test::Bytes;
using test::Cat;
using test::Hex;
using test::Words;

// The defaulted == lets EXPECT_EQ compare both streams at once.
struct Streams {
  Bytes control, data;
  bool operator==(const Streams&) const = default;
};

// Both buffers start at kLineWorkSize and shrink to the returned lengths.
Streams LineFull(const Bytes& src) {
  Bytes c(kLineWorkSize), d(kLineWorkSize);
  const TPxLineStreams s = PackLineFull(src.data(), src.size(), c.data(), d.data());
  c.resize(s.controlLength);
  d.resize(s.dataLength);
  return {c, d};
}

Bytes Packet(TPxLinePacketType type, const Streams& s) {
  Bytes out(kLinePacketHeaderSize + s.control.size() + s.data.size());
  out.resize(WriteLinePacket(type, s.control.data(), s.data.data(), {s.data.size(), s.control.size()}, out.data()));
  return out;
}

Bytes DeltaPacket(const Bytes& a, const Bytes& b) {
  Bytes c(kLineWorkSize), d(kLineWorkSize);
  const TPxLineStreams s = PackLineDelta(a.data(), b.data(), a.size(), c.data(), d.data());
  c.resize(s.controlLength);
  d.resize(s.dataLength);
  return Packet(lpDelta, {c, d});
}

// Capacity is the picture from start onward; a small workSize tests the work-buffer limit.
void Apply(const Bytes& packet, Bytes& picture, std::size_t start = 0, std::size_t workSize = 0x10000) {
  Bytes work(workSize);
  UnpackLine(packet.data(), packet.size(), picture.data(), start, picture.size() - start, work.data(), work.size());
}

TEST(LinePacket, DeltaExample) {
  // Header 03 (delta), control length 3, data length 4; control 01 F6 02 skips a word and fills
  // two, and data 05 00 00 00 is the fill value, the same bytes a block-stream delta of these
  // buffers gives.
  EXPECT_EQ(DeltaPacket(Words({0, 0, 0, 0}), Words({0, 5, 5, 0})), Hex("03 03 00 04 00 01 F6 02 05 00 00 00"));
}

struct FullCase {
  const char* name;
  Bytes source;
  Streams expected;
};

TEST(LinePacket, FullOpcodeChoices) {
  // In full lines a 32-bit fill count up to 244 is the control byte itself, while 245 needs F5
  // with the 16-bit count F5 00. 16-bit and 8-bit fills use F7 and FA with a byte count and F8 and
  // FB with a 16-bit count, and the data stream holds the value at its own width.
  const FullCase cases[] = {
      {"32-bit fill of 2 uses the count", test::Repeat(2, 5), {Hex("02"), Hex("05 00 00 00")}},
      {"32-bit fill of 244", test::Repeat(244, 5), {Hex("F4"), Hex("05 00 00 00")}},
      {"32-bit fill of 245", test::Repeat(245, 5), {Hex("F5 F5 00"), Hex("05 00 00 00")}},
      {"16-bit fill of 255", test::Repeat(255, 0x12341234), {Hex("F7 FF"), Hex("34 12")}},
      {"16-bit fill of 256", test::Repeat(256, 0x12341234), {Hex("F8 00 01"), Hex("34 12")}},
      {"8-bit fill of 255", test::Repeat(255, 0x77777777), {Hex("FA FF"), Hex("77")}},
      {"8-bit fill of 256", test::Repeat(256, 0x77777777), {Hex("FB 00 01"), Hex("77")}},
      {"literal and tail", Words({1, 2}, {9}), {Hex("FD 02 00 01"), Hex("01 00 00 00 02 00 00 00 09")}},
      {"literal of 256", test::Distinct(256), {Hex("FE 00 01"), test::Distinct(256)}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LineFull(c.source), c.expected) << c.name;
    Bytes picture(c.source.size(), 0xEE);
    Apply(Packet(lpFull, c.expected), picture);
    EXPECT_EQ(picture, c.source) << c.name;
  }
}

TEST(LinePacket, DeltaSkipsAboveTheOneByteLimitUse242) {
  // 300 unchanged words exceed the one-byte skip, so F2 is followed by 2C 01 = 300; a skip of 241
  // still fits as F1.
  Bytes a = test::Repeat(301, 0), b = a;
  b[4 * 300] = 1;
  EXPECT_EQ(DeltaPacket(a, b), Hex("03 05 00 04 00 F2 2C 01 FD 01 01 00 00 00"));
  b = a;
  b[4 * 241] = 1;
  EXPECT_EQ(DeltaPacket(a, b), Hex("03 03 00 04 00 F1 FD 01 01 00 00 00"));
}

TEST(LinePacket, RoundTripsUpToTheLongestLine) {
  // Lengths 1, 3, 61, 7681 and 65535 are not multiples of 4, so they end in tail bytes.
  for (std::size_t length : {1u, 3u, 4u, 61u, 1000u, 7681u, 65532u, 65535u}) {
    const Bytes before = test::MixedContent(length, static_cast<std::uint32_t>(length));
    Bytes after = test::MixedContent(length, static_cast<std::uint32_t>(length) + 1);
    // The first third is copied from before, so the delta starts with a skip.
    std::copy(before.begin(), before.begin() + static_cast<long>(length / 3), after.begin());

    Bytes picture(length, 0xEE);
    Apply(Packet(lpFull, LineFull(after)), picture);
    EXPECT_EQ(picture, after) << "full " << length;

    picture = before;
    Apply(DeltaPacket(before, after), picture);
    EXPECT_EQ(picture, after) << "delta " << length;
  }
}

TEST(LinePacket, DeltaLeavesSkippedWordsAsTheViewerHasThem) {
  const Bytes hostOld = Words({1, 2, 3, 4});
  const Bytes hostNew = Words({1, 9, 3, 4});
  Bytes viewer = Words({7, 7, 7, 7});
  Apply(DeltaPacket(hostOld, hostNew), viewer);
  // Skipped words keep the viewer's own 7s, not the host's old values; only the changed word is
  // written.
  EXPECT_EQ(viewer, Words({7, 9, 7, 7}));
}

TEST(LinePacket, AlternatingRuns) {
  // skip 2 | copy 1 | switch | copy 2 | skip 1 (no switch) | switch | copy 1 (no switch) |
  // 2 raw bytes | empty 16-bit run
  const Bytes control = Hex("02 01 00 02 FE 01 00 00 00 00 FE 01 00 00 00 FF 02 FD 00 00");
  const Bytes data = Cat({Words({0xA1, 0xA2, 0xA3, 0xA4}), Bytes{0xB1, 0xB2}});
  // The header is written by hand: type 1, then each length as a low byte with a zero high byte.
  Bytes packet = Cat({Bytes{1, static_cast<std::uint8_t>(control.size()), 0, static_cast<std::uint8_t>(data.size()), 0}, control, data});
  Bytes picture(32, 0xEE);
  Apply(packet, picture);
  // 8 bytes skipped, three words copied, 4 bytes skipped, one word copied, two raw bytes, and the
  // last two bytes left untouched.
  EXPECT_EQ(picture, Cat({Bytes(8, 0xEE), Words({0xA1, 0xA2, 0xA3}), Bytes(4, 0xEE), Words({0xA4}), Bytes{0xB1, 0xB2, 0xEE, 0xEE}}));
}

TEST(LinePacket, PackedAlternatingRunsTakeDataFromTheWorkBuffer) {
  // Type-1 control: skip 1, copy 2; its data is a type-0 pair filling 2 words with 0xABABABAB.
  const Bytes packet = Hex("02 02 00 01 00 04 00 01 02 02 AB AB AB AB");
  Bytes picture(16, 0xEE);
  Apply(packet, picture);
  EXPECT_EQ(picture, Cat({Bytes(4, 0xEE), Bytes(8, 0xAB), Bytes(4, 0xEE)}));
  // The unpacked data must fit the work buffer.
  EXPECT_THROW(Apply(packet, picture, 0, 7), EPxDecodeError);
}

struct BadPacket {
  const char* name;
  Bytes packet;
  std::size_t capacity;
  const char* reason;  // part of the error message
};

TEST(LinePacket, RejectsWhatDoesNotFit) {
  const BadPacket cases[] = {
      {"shorter than 7 bytes", Hex("00 01 00 00 00 02"), 16, "shorter"},
      {"empty", Bytes{}, 16, "shorter"},
      {"length below header total", Hex("00 02 00 04 00 02 05 00 00"), 16, "header"},
      {"length above header total", Hex("00 01 00 04 00 02 05 00 00 00 00"), 16, "header"},
      {"type 2 length mismatch", Hex("02 02 00 01 00 05 00 01 02 02 AB AB AB AB"), 16, "header"},
      {"type 0 fill past capacity", Hex("00 01 00 04 00 05 05 00 00 00"), 16, "picture"},
      {"type 0 data cut off", Hex("00 02 00 01 00 F7 02 05"), 16, "input"},
      {"type 0 count cut off", Hex("00 02 00 01 00 F5 01 05"), 16, "input"},
      {"type 0 huge count", Hex("00 05 00 04 00 F6 FF FF FF FF 01 02 03 04"), 16, "picture"},
      {"type 1 copy without data", Hex("01 02 00 02 00 00 02 01 02"), 16, "input"},
      {"type 1 run length cut off", Hex("01 02 00 00 00 FE FF"), 16, "input"},
      {"type 1 skip past capacity", Hex("01 02 00 00 00 05 00"), 16, "picture"},
      {"type 1 huge run", Hex("01 05 00 00 00 FE FF FF FF FF"), 16, "picture"},
      {"type 3 literal past capacity", Hex("03 02 00 08 00 FD 02 01 02 03 04 05 06 07 08"), 4, "picture"},
      {"type 3 tail bytes missing", Hex("03 02 00 01 00 00 02 01"), 16, "input"},
  };
  for (const auto& c : cases) {
    // Unpacking starts at 4, with 4 spare bytes after the capacity, and both must stay 0xEE.
    Bytes picture(c.capacity + 8, 0xEE);
    Bytes work(0x10000);
    try {
      UnpackLine(c.packet.data(), c.packet.size(), picture.data(), 4, c.capacity, work.data(), work.size());
      ADD_FAILURE() << c.name << " accepted";
    } catch (const EPxDecodeError& e) {
      // Each case names the word its failing check puts in the message: shorter, header, picture
      // or input.
      EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << c.name << ": " << e.what();
    }
    EXPECT_TRUE(std::all_of(picture.begin(), picture.begin() + 4, [](std::uint8_t v) { return v == 0xEE; })) << c.name;
    EXPECT_TRUE(std::all_of(picture.end() - 4, picture.end(), [](std::uint8_t v) { return v == 0xEE; })) << c.name;
  }
}

TEST(LinePacket, UnknownTypeHasTheFixedMessage) {
  // Type 4 is not a known packet type, and its message is exactly the fixed text with no reason
  // added.
  const Bytes packet = Hex("04 01 00 01 00 00 01 00");
  Bytes picture(16);
  try {
    Apply(packet, picture);
    FAIL() << "type 4 accepted";
  } catch (const EPxDecodeError& e) {
    EXPECT_STREQ(e.what(), "Error decompressing image");
  }
}

}  // namespace
}  // namespace px
