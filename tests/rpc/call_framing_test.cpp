/*
 * Checks the wire-level helpers of the remote-call layer: CompressBody's choice between plain and
 * deflated bodies, the text AppendCallCode writes for a call, and how ReadResults and ReadCalls
 * bound what they parse. Every compressed body is proved by inflating it back once its trailing 0
 * marker is removed. The zlib half checks that ZlibPack falls back to a level-0 stream when its
 * input is mostly incompressible, such as deflated pixels or random bytes. It also checks that
 * ZlibPack's output is never much larger than a plain ZlibCompress, and that ZlibInflate throws
 * ZlibError on an output limit, truncation or non-zlib input.
 */
#include "rpc/call_framing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "rpc/random_bytes.h"
#include "rpc/zlib_codec.h"

namespace px {
namespace {

TEST(CallFraming, CompressionRule) {
  struct Case {
    std::string text;
    TPxCompression level;
    bool compressed;
  };
  // Each row gives the input, the level asked for and whether CompressBody should report
  // compressing; the 255/256 pair pins the size threshold, and cNone refuses even highly
  // compressible text.
  const Case cases[] = {
      {std::string(255, 'a'), cMax, false},  // under 256 bytes: always plain
      {std::string(256, 'a'), cMax, true},
      {std::string(4000, 'a'), cFast, true},
      {std::string(4000, 'a'), cNone, false},
      {RandomBytes(300), cDefault, false},                                 // saves less than 2 bytes: plain, no marker
      {"AR=1;S=300000\"" + RandomBytes(300000) + "\";", cDefault, false},  // relayed batches
      {std::string(70000, 'x') + RandomBytes(300000), cDefault, true},     // shrinks at the start
      {RandomBytes(70000) + std::string(300000, 'x'), cDefault, true},     // shrinks after the start
      {"AR=1;S=30000\"" + RandomBytes(30000) + "\";", cDefault, false},    // short, compressed already
      {std::string(3000, 'y') + RandomBytes(3000), cDefault, true},
  };
  for (const Case& c : cases) {
    std::string body = c.text;
    // The body is changed in place, so a copy is passed; the streamed size tells the failing row
    // apart.
    EXPECT_EQ(CompressBody(body, c.level), c.compressed) << c.text.size();
    if (c.compressed) {
      ASSERT_EQ(body.back(), '\0');
      // Counting the marker, the result must still be at least one byte shorter than the input, so
      // smaller gains leave the body plain.
      EXPECT_LE(body.size() + 1, c.text.size());
      // The 1 MiB output limit covers the largest row, 370000 bytes.
      EXPECT_EQ(ZlibInflate(std::string_view(body).substr(0, body.size() - 1), 1 << 20), c.text);
    } else {
      EXPECT_EQ(body, c.text);
    }
  }
}

TEST(CallFraming, CallsAreWrittenAsFunctionCalls) {
  TPxValue call;
  auto* f = call.NewFunction(u"Login");
  f->setreqVer(0);
  f->setAsText(u"user", u"abc");
  f->setAsInteger(u"id", 5);
  std::string out;
  // Text parameters carry their length before the quoted value, 3 for abc, while integers are
  // written bare; every item ends in a semicolon.
  AppendCallCode(call, out);
  EXPECT_EQ(out, "FC=Login;RE=2;user:T=3\"abc\";id:I=5;");
}

TEST(CallFraming, ReadResults) {
  auto two = ReadResults("I=1;T=1\"x\";", 2);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0]->asInteger(), 1);
  EXPECT_EQ(two[1]->asText(), u"x");
  // A null extra result and bytes that are no value are ignored.
  EXPECT_EQ(ReadResults("I=1;X=;", 1).size(), 1u);
  EXPECT_EQ(ReadResults("I=1;\r\n", 1).size(), 1u);
  // Fewer results than calls: the caller sees how many arrived.
  EXPECT_EQ(ReadResults("I=1;", 3).size(), 1u);
  // No expected results and an empty answer is not an error.
  EXPECT_EQ(ReadResults("", 0).size(), 0u);

  struct Bad {
    const char* text;
    std::size_t expected;
    const char* message;
  };
  const Bad bad[] = {
      {"I=1;I=2;", 1, "More Results received than Calls sent."},
      {"", 1, "Response missing Result(s)."},
      {"Q=1;", 1, nullptr},
  };
  for (const Bad& b : bad) {
    try {
      ReadResults(b.text, b.expected);
      ADD_FAILURE() << b.text;
    } catch (const EPxInfo& e) {
      // A null message only requires that EPxInfo is thrown, as for the unknown Q tag.
      if (b.message) {
        EXPECT_STREQ(e.what(), b.message);
      }
    }
  }
}

TEST(CallFraming, ReadCallsIsBounded) {
  EXPECT_EQ(ReadCalls("FC=a;RE=0;FC=b;RE=0;", 2).size(), 2u);
  EXPECT_THROW(ReadCalls("FC=a;RE=0;FC=b;RE=0;", 1), EPxInfo);
  // Even with room for ten calls, this single call is refused.
  EXPECT_THROW(ReadCalls("FC=a;RE=5;", 10), EPxInfo);
}

// Deflated noisy pixels: what a tile update carries.
std::string DeflatedPicture(std::size_t bytes) {
  // A fixed seed keeps the picture, and so every expectation below, the same on each run.
  std::mt19937 random(7);
  std::string pixels(bytes * 3, '\0');
  for (std::size_t i = 0; i < pixels.size(); ++i)
    pixels[i] = static_cast<char>((i % 5120) / 40 + (i / 5120) + random() % 24);
  std::string z = ZlibCompress(pixels, -1);
  // Three times the wanted size of pixels is deflated and then cut to at most that many bytes; the
  // cut stream is only used as data, never inflated.
  z.resize(std::min(z.size(), bytes));
  return z;
}

// A desktop message as the gateway client writes a row of it.
std::string Message(const std::string& nz, const std::string& extra = {}) {
  return "FC=desk;RE=3;nz:S=" + std::to_string(nz.size()) + "\"" + nz + "\";g:I=3;n:I=17;" + extra;
}

// Packed at level 0 rather than the default level asked for (zlib header FLEVEL).
bool Stored(const std::string& z) {
  // The check needs more than two bytes, so an empty packing counts as not stored.
  return z.size() > 2 && (static_cast<unsigned char>(z[1]) >> 6) == 0;
}

TEST(ZlibCodec, CompressedDataIsStoredAndEveryRowInflatesAsBefore) {
  std::string text;
  while (text.size() < 60000)
    text += "FC=key;RE=2;k:I=65;d:B=T;lorem ipsum dolor sit amet ";
  std::string pixels;
  for (int i = 0; i < 40000; ++i)
    pixels += std::string{static_cast<char>(i % 251), static_cast<char>(i / 200), 0x30, 0};
  std::string counting(300000, '\0');
  // i*7 mod 251 spreads byte values evenly but repeats every 251 bytes, which deflate can match,
  // so this input stays compressed.
  for (std::size_t i = 0; i < counting.size(); ++i)
    counting[i] = static_cast<char>(i * 7 % 251);
  struct Case {
    const char* what;
    std::string data;
    bool stored;
  };
  const Case cases[] = {
      {"large tile update", Message(DeflatedPicture(200000)), true},
      {"tile update of a line", Message(DeflatedPicture(3000)), true},
      {"tile update of a key", Message(DeflatedPicture(300)), false},  // too short to judge
      {"tiles and a plain tail as long", Message(DeflatedPicture(20000), text.substr(0, 20000)), false},
      {"plain head and tiles", text.substr(0, 20000) + Message(DeflatedPicture(20000)), false},
      {"32-bit pixels", Message(pixels), false},
      {"text", text, false},
      {"random bytes", RandomBytes(50000), true},
      {"evenly spread but repeating bytes", counting, false},
      {"nothing", "", false},
  };
  for (const Case& c : cases) {
    const std::string packed = ZlibPack(c.data, -1);
    EXPECT_EQ(Stored(packed), c.stored) << c.what;
    EXPECT_EQ(ZlibInflate(packed, 1 << 20), c.data) << c.what;
    // Never more bytes than deflating everything again.
    EXPECT_LE(packed.size(), ZlibCompress(c.data, -1).size() + c.data.size() / 1000) << c.what;
  }
}

TEST(ZlibCodec, InflateRefusesBombsAndDamage) {
  const std::string big(1 << 20, 'z');
  const std::string z = ZlibCompress(big, 9);
  EXPECT_EQ(ZlibInflate(z, big.size()), big);
  // A limit just one byte below the true size is enough to refuse.
  EXPECT_THROW(ZlibInflate(z, big.size() - 1), ZlibError);
  EXPECT_THROW(ZlibInflate(z.substr(0, z.size() / 2), big.size()), ZlibError);
  EXPECT_THROW(ZlibInflate("not zlib", 100), ZlibError);
}

}  // namespace
}  // namespace px
