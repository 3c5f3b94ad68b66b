/*
 * Drives TPxScreenDecoder with hand-built update records: a "res" record sets a zero picture, then
 * "pal", line-packet parts ("di", "pu"), block-stream parts ("put", "diff") and "scr" block
 * records ("img", "zip") write into the bottom-up pixel buffer. Parts pair each string with the
 * same index of an "at" array holding an offset from the top row's start, while a block record's
 * own "at" counts from the buffer's first byte. Bad input throws EPxDecodeError, keeping the
 * geometry and any parts applied before it, and ChangedTop/ChangedBottom report the rows each
 * update touched.
 */
#include "desktop/codec/screen_decoder.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <functional>

#include "codec_test_util.h"
#include "desktop/codec/block_stream.h"
#include "desktop/codec/decode_error.h"
#include "desktop/codec/line_packet.h"
#include "values/values.h"

namespace px {
namespace {

using test::Bytes;
using test::Hex;
using test::Res;
using test::Words;

PxString Str(const Bytes& b) {
  return PxString(b.begin(), b.end());
}

// Adds parts with their parallel "at" array.
void AddParts(TPxRecord& rec, const char16_t* name, const std::vector<std::pair<Bytes, int>>& parts) {
  TPxArray* list = rec.NewArray(name);
  TPxArray* at = rec.NewArray(u"at");
  // Index i of the named array and index i of "at" belong together; a missing or non-numeric "at"
  // is rejected, as the bad-update cases show.
  for (std::size_t i = 0; i < parts.size(); ++i) {
    list->setAsString(static_cast<int>(i), Str(parts[i].first));
    at->setAsInteger(static_cast<int>(i), parts[i].second);
  }
}

void AddBlock(TPxRecord& rec, const char16_t* kind, const Bytes& stream, int at) {
  // Reuses an existing "scr" array so several calls append blocks in order, each as a new record
  // at the next index.
  TPxArray* scr = rec.asArray(u"scr") ? const_cast<TPxArray*>(rec.asArray(u"scr")) : rec.NewArray(u"scr");
  TPxRecord* block = scr->NewRecord(scr->Count());
  block->setAsInteger(u"at", at);
  block->setAsString(kind, Str(stream));
}

Bytes Zip(const Bytes& b) {
  // compressBound is zlib's largest output for this input, so compress2 fits; it sets size to the
  // bytes written, which the resize keeps.
  Bytes out(compressBound(uLong(b.size())));
  uLongf size = uLongf(out.size());
  compress2(out.data(), &size, b.data(), uLong(b.size()), 6);
  out.resize(size);
  return out;
}

Bytes FullStream(const Bytes& src) {
  Bytes out(MaxBlockStreamSize(src.size()));
  out.resize(PackFull(src.data(), src.size(), out.data()));
  return out;
}

Bytes FullLine(const Bytes& src) {
  Bytes c(kLineWorkSize), d(kLineWorkSize), p(kLineWorkSize);
  const TPxLineStreams s = PackLineFull(src.data(), src.size(), c.data(), d.data());
  p.resize(WriteLinePacket(lpFull, c.data(), d.data(), s, p.data()));
  return p;
}

// A 4 x 3 32-bit picture: rows of 16 bytes, the top row at offset 32.
class ScreenDecoderTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(decoder.SetScreenData(Res(4, 3, 4).get())); }
  const Bytes& pixels() const { return decoder.Image()->Pixels; }
  bool apply(const TPxRecord& rec) { return decoder.SetScreenData(&rec); }
  TPxScreenDecoder decoder;
};

TEST(ScreenDecoder, NothingWithoutAPicture) {
  TPxScreenDecoder decoder;
  // Null is refused, and without a "res" record neither a palette nor line parts make a picture,
  // so Image stays null.
  EXPECT_FALSE(decoder.SetScreenData(nullptr));
  TPxRecord rec;
  rec.setAsString(u"pal", MakePaletteString(16));
  AddParts(rec, u"di", {{FullLine(Words({1})), 0}});
  EXPECT_FALSE(decoder.SetScreenData(&rec));
  EXPECT_EQ(decoder.Image(), nullptr);
}

TEST_F(ScreenDecoderTest, ResolutionStartsAZeroPicture) {
  EXPECT_EQ(decoder.ScreenWidth(), 4);
  EXPECT_EQ(decoder.ScreenHeight(), 3);
  EXPECT_EQ(decoder.ScreenBPP(), 32);
  EXPECT_EQ(decoder.BytesPerPixel(), 4);
  EXPECT_EQ(decoder.BPPWidth(), 16u);
  EXPECT_EQ(decoder.BlockSize(), 48u);
  EXPECT_EQ(pixels(), Bytes(48, 0));

  TPxRecord put;
  // Offset −32 is buffer byte 0, so these 48 bytes fill the whole picture and the zeros checked
  // below show that the new "res" clears it.
  AddParts(put, u"put", {{FullStream(test::Repeat(12, 0x01020304)), -32}});
  ASSERT_TRUE(apply(put));
  // A new "res" with a palette format: fresh zero picture, then the palette of the same update.
  auto rec = Res(5, 2, 0, 4);
  rec->setAsString(u"pal", MakePaletteString(16));
  ASSERT_TRUE(apply(*rec));
  // Five 4-bit pixels give rows of 2 bytes, so two rows make 4.
  EXPECT_EQ(decoder.BPPWidth(), 2u);
  EXPECT_EQ(pixels(), Bytes(4, 0));
  EXPECT_EQ(decoder.Image()->Palette, MakePaletteString(16));
  TPxRecord empty;
  empty.setAsString(u"pal", "");
  EXPECT_FALSE(apply(empty));
  EXPECT_EQ(decoder.Image()->Palette, MakePaletteString(16));
}

TEST_F(ScreenDecoderTest, LinePacketsAreRelativeToTheTopRow) {
  // Pixel (1, 1): at = 1 * 4 - 1 * 16; the second packet starts the top row.
  Bytes c(64), d(64), p(64);
  const Bytes zero = Words({0, 0}), now = Words({0, 7});
  const TPxLineStreams s = PackLineDelta(zero.data(), now.data(), zero.size(), c.data(), d.data());
  p.resize(WriteLinePacket(lpDelta, c.data(), d.data(), s, p.data()));
  TPxRecord rec;
  // The first offset, −12 from the top row's byte 32, is byte 20; the delta leaves that word and
  // writes 7 into the next.
  AddParts(rec, u"di", {{p, 1 * 4 - 16}, {FullLine(Words({9})), 0}});
  ASSERT_TRUE(apply(rec));
  Bytes expected(48, 0);
  expected[16 + 8] = 7;  // row 1 from the top is buffer row 1; pixel 1 + one skipped word
  expected[32] = 9;
  EXPECT_EQ(pixels(), expected);

  TPxRecord pu;
  // "pu" parts take the same top-relative offsets: −32 writes the bottom row, buffer bytes 0..15.
  AddParts(pu, u"pu", {{FullLine(test::Repeat(4, 0x11)), -32}});
  ASSERT_TRUE(apply(pu));
  EXPECT_EQ(Bytes(pixels().begin(), pixels().begin() + 16), test::Repeat(4, 0x11));
}

TEST_F(ScreenDecoderTest, BlocksFromImgAndZipMatch) {
  const Bytes picture = test::MixedContent(48, 3);
  TPxRecord img;
  // A block's "at" of 0 is the buffer's first byte, so a full 48-byte stream covers the picture.
  AddBlock(img, u"img", FullStream(picture), 0);
  ASSERT_TRUE(apply(img));
  EXPECT_EQ(pixels(), picture);

  TPxScreenDecoder other;
  auto rec = Res(4, 3, 4);
  AddBlock(*rec, u"zip", Zip(FullStream(picture)), 0);
  ASSERT_TRUE(other.SetScreenData(rec.get()));
  EXPECT_EQ(other.Image()->Pixels, picture);

  // "diff" applies block streams at top-relative offsets; elements of "scr" that are not
  // records, or carry neither form, are skipped.
  TPxRecord diff;
  // Offset −32 starts this stream at buffer byte 0; bytes 8..15, the bottom row's right half, must
  // come out 0xAA.
  AddParts(diff, u"diff", {{Hex("02 F4 02 AA"), -32}});
  ASSERT_TRUE(apply(diff));
  EXPECT_EQ(Bytes(pixels().begin() + 8, pixels().begin() + 16), Bytes(8, 0xAA));
  TPxRecord odd;
  TPxArray* scr = odd.NewArray(u"scr");
  scr->setAsInteger(0, 5);
  scr->NewRecord(1)->setAsInteger(u"at", 0);
  // Element 0 is a number and element 1 carries only "at", so both are skipped and the update
  // still succeeds.
  EXPECT_TRUE(apply(odd));
}

TEST_F(ScreenDecoderTest, OnlyTheFirstPartKindApplies) {
  TPxRecord rec;
  // With "di" present only the line parts apply: word 1 lands at buffer byte 0 and the "scr"
  // block, which would fill byte 4 too, is ignored.
  AddParts(rec, u"di", {{FullLine(Words({1})), -32}});
  AddBlock(rec, u"img", Hex("F4 0C 55"), 0);
  ASSERT_TRUE(apply(rec));
  EXPECT_EQ(pixels()[0], 1);
  EXPECT_EQ(pixels()[4], 0) << "scr must not apply alongside di";

  TPxRecord notArray;  // "di" that is not an array does not count
  notArray.setAsString(u"di", "x");
  AddBlock(notArray, u"img", Hex("F4 0C 55"), 0);
  // A string named "di" is not a part array, so the decoder falls through to "scr" and the block
  // fills all 48 bytes.
  ASSERT_TRUE(apply(notArray));
  EXPECT_EQ(pixels(), Bytes(48, 0x55));

  TPxRecord empty;
  // An empty "di" array is still the chosen kind, so the "scr" block beside it is not applied.
  empty.NewArray(u"di");
  AddBlock(empty, u"img", Hex("F4 0C 66"), 0);
  EXPECT_FALSE(apply(empty)) << "an empty chosen array applies nothing";
  EXPECT_EQ(pixels(), Bytes(48, 0x55));
}

TEST_F(ScreenDecoderTest, DecodesFromCodeText) {
  TPxRecord rec;
  AddBlock(rec, u"img", FullStream(test::Repeat(12, 0x00C0FFEE)), 0);
  const auto parsed = TPxRecord::FromCode(rec.toCode());
  ASSERT_TRUE(apply(*parsed));
  EXPECT_EQ(pixels(), test::Repeat(12, 0x00C0FFEE));
}

struct BadUpdate {
  const char* name;
  // Each case builds a fresh record through this factory, so no record is shared between cases.
  std::function<std::unique_ptr<TPxRecord>()> make;
};

TEST_F(ScreenDecoderTest, RejectsUpdatesThatDoNotFit) {
  auto withParts = [](const char16_t* kind, Bytes part, int at) {
    return [=] {
      auto rec = std::make_unique<TPxRecord>();
      AddParts(*rec, kind, {{part, at}});
      return rec;
    };
  };
  auto withBlock = [](const char16_t* kind, Bytes stream, int at) {
    return [=] {
      auto rec = std::make_unique<TPxRecord>();
      AddBlock(*rec, kind, stream, at);
      return rec;
    };
  };
  // A megabyte of zeros compresses to little but inflates far beyond the 48-byte picture.
  Bytes bomb(1 << 20, 0);
  // Bounds traced on the 48-byte buffer: five words from the top row end at byte 52, −33 is byte
  // −1, 17 is byte 49, and a block at 49 starts past the end.
  const BadUpdate cases[] = {
      {"line past the picture", withParts(u"di", FullLine(test::Repeat(5, 1)), 0)},
      {"line offset below the picture", withParts(u"di", FullLine(Words({1})), -33)},
      {"line offset beyond the picture", withParts(u"pu", FullLine(Words({1})), 17)},
      {"bad line packet", withParts(u"di", Hex("00 01 00"), 0)},
      {"unknown line type", withParts(u"di", Hex("07 01 00 01 00 00 01 00"), 0)},
      {"block stream past the picture", withParts(u"put", Hex("F4 05 01"), 0)},
      {"block offset beyond the picture", withBlock(u"img", Hex("F4 01 01"), 49)},
      {"block offset negative", withBlock(u"img", Hex("F4 01 01"), -1)},
      {"block fills past the picture", withBlock(u"img", Hex("F4 0D 01"), 0)},
      {"zip is not zlib", withBlock(u"zip", Hex("01 02 03 04"), 0)},
      {"zip cut off", withBlock(
                          u"zip",
                          [] {
                            Bytes z = Zip(Bytes(40, 1));
                            z.resize(z.size() / 2);
                            return z;
                          }(),
                          0)},
      {"zip inflates far beyond the picture", withBlock(u"zip", Zip(bomb), 0)},
      {"part is not a string",
       [] {
         auto rec = std::make_unique<TPxRecord>();
         rec->NewArray(u"di")->setAsInteger(0, 1);
         rec->NewArray(u"at")->setAsInteger(0, 0);
         return rec;
       }},
      {"offsets missing",
       [] {
         auto rec = std::make_unique<TPxRecord>();
         rec->NewArray(u"di")->setAsString(0, Str(FullLine(Words({1}))));
         return rec;
       }},
      {"offset is not a number",
       [] {
         auto rec = std::make_unique<TPxRecord>();
         AddParts(*rec, u"di", {{FullLine(Words({1})), 0}});
         const_cast<TPxArray*>(rec->asArray(u"at"))->setAsText(0, u"left");
         return rec;
       }},
      {"block without offset",
       [] {
         auto rec = std::make_unique<TPxRecord>();
         rec->NewArray(u"scr")->NewRecord(0)->setAsString(u"img", Str(Hex("F4 01 01")));
         return rec;
       }},
  };
  for (const auto& c : cases) {
    const Bytes before = pixels();
    // After each rejection the geometry and buffer size must be unchanged, so the next update
    // still fits.
    EXPECT_THROW(apply(*c.make()), EPxDecodeError) << c.name;
    EXPECT_EQ(decoder.BlockSize(), 48u) << c.name;
    EXPECT_EQ(pixels().size(), 48u) << c.name;
  }
}

TEST_F(ScreenDecoderTest, PartsBeforeAFailureStay) {
  TPxRecord rec;
  // The first part writes 3 at byte 0; the second, five words from the top row's byte 32, runs
  // past byte 48 and throws.
  AddParts(rec, u"di", {{FullLine(Words({3})), -32}, {FullLine(test::Repeat(5, 4)), 0}});
  EXPECT_THROW(apply(rec), EPxDecodeError);
  EXPECT_EQ(pixels()[0], 3);
  EXPECT_EQ(pixels()[32], 0);
}

// The viewer redraws only the rows an update reports: they must cover every row it wrote.
TEST_F(ScreenDecoderTest, ChangedRowsCoverWhatEachUpdateWrote) {
  // Rows count from the top and ChangedBottom is one past the last; right after SetUp the new
  // geometry covers rows 0..2.
  EXPECT_EQ(decoder.ChangedTop(), 0);  // a new geometry: the whole picture
  EXPECT_EQ(decoder.ChangedBottom(), 3);
  struct Case {
    const char* what;
    std::function<void(TPxRecord&)> fill;
    int top, bottom;
    bool fails = false;
  };
  const Case cases[] = {
      {"nothing", [](TPxRecord&) {}, 0, 0},
      {"a block in the middle row",
       [](TPxRecord& r) {
         // Buffer bytes 16..31 are buffer row 1, which is also picture row 1 of three.
         AddBlock(r, u"img", FullStream(Words({1, 2, 3, 4})), 16);
       },
       1, 2},
      {"a block reaching into the top row",
       [](TPxRecord& r) {
         // Bytes 28..35 cross from buffer row 1 into row 2, the top row, so picture rows 0 and 1
         // are reported.
         AddBlock(r, u"img", FullStream(Words({1, 2})), 28);
       },
       0, 2},
      {"lines in the top and bottom rows",
       [](TPxRecord& r) {
         // Offset 0 is the top row and −32 the bottom, so the range spans all three rows.
         AddParts(r, u"di", {{FullLine(Words({5})), 0}, {FullLine(Words({6})), -32}});
       },
       0, 3},
      {"a palette", [](TPxRecord& r) { r.setAsString(u"pal", MakePaletteString(16)); }, 0, 3},
      {"a failure half-way",
       [](TPxRecord& r) {
         // A failing update still reports rows 0..3, covering the bottom-row write made before the
         // throw.
         AddParts(r, u"di", {{FullLine(Words({3})), -32}, {FullLine(test::Repeat(5, 4)), 0}});
       },
       0, 3, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TPxRecord rec;
    c.fill(rec);
    if (c.fails)
      EXPECT_THROW(apply(rec), EPxDecodeError);
    else
      apply(rec);
    EXPECT_EQ(decoder.ChangedTop(), c.top);
    EXPECT_EQ(decoder.ChangedBottom(), c.bottom);
  }
}

TEST(ScreenDecoder, RejectsAbsurdGeometryAndKeepsThePicture) {
  TPxScreenDecoder decoder;
  ASSERT_TRUE(decoder.SetScreenData(Res(2, 2, 4).get()));
  struct Case {
    int width, height, code;
  } cases[] = {{0, 10, 4},  {10, 0, 4},   {-5, 10, 4},       {16385, 1, 4}, {1, 16385, 1},
               {10, 10, 5}, {10, 10, -1}, {16384, 16384, 4}, {1, 10, 0}};
  for (const auto& c : cases) {
    EXPECT_THROW(decoder.SetScreenData(Res(c.width, c.height, c.code).get()), EPxDecodeError)
        << c.width << "x" << c.height << " code " << c.code;
    EXPECT_EQ(decoder.ScreenWidth(), 2);
    ASSERT_NE(decoder.Image(), nullptr);
    EXPECT_EQ(decoder.Image()->Pixels.size(), 16u);
  }
  auto text = Res(2, 2, 4);
  const_cast<TPxRecord*>(text->asRecord(u"res"))->setAsText(u"Width", u"wide");
  EXPECT_THROW(decoder.SetScreenData(text.get()), EPxDecodeError);

  // Both sizes fit 100×100, so the third limit decides: 25·10·4 = 1000 bytes passes and 26·10·4 =
  // 1040 fails.
  TPxScreenDecoder small(TPxScreenDecoder::Limits{100, 100, 1000});
  EXPECT_TRUE(small.SetScreenData(Res(25, 10, 4).get()));
  EXPECT_THROW(small.SetScreenData(Res(26, 10, 4).get()), EPxDecodeError);
}

}  // namespace
}  // namespace px
