#include "desktop/codec/line_packer.h"

#include <gtest/gtest.h>

#include "codec_test_util.h"

namespace px {
namespace {

using test::Bytes;
using test::Words;

constexpr TPxLineMasks kNoMask{};
constexpr TPxLineMasks kMask{0x00F0F0F0, 0};

// Runs a packer and checks the invariant that matters most: the viewer's row after applying
// the packet equals the host's stored copy.
class LinePackerTest : public ::testing::Test {
 protected:
  std::size_t Changed(const Bytes& now, int percent, bool& firstPass, TPxLineMasks masks) {
    Bytes viewer = stored;
    const std::size_t size = PackChangedLine(stored.data(), now.data(), now.size(), percent, firstPass, masks, work, packet.data());
    if (size) {
      Bytes scratch(0x10000);
      UnpackLine(packet.data(), size, viewer.data(), 0, viewer.size(), scratch.data(), scratch.size());
    }
    EXPECT_EQ(viewer, stored) << "viewer and host copy disagree";
    return size;
  }
  int Type() const { return packet[0]; }

  TPxLinePackWork work;
  Bytes packet = Bytes(kLineWorkSize);
  Bytes stored;
};

TEST_F(LinePackerTest, FullColoursPickTheSmallerPacketFullOnATie) {
  bool first = false;
  stored = test::Repeat(64, 0x00101010);
  Bytes now = stored;
  EXPECT_EQ(Changed(now, 0, first, kNoMask), 0u);
  now[4 * 10] = 0x99;
  EXPECT_GT(Changed(now, 0, first, kNoMask), 0u);
  EXPECT_EQ(Type(), lpDelta);
  EXPECT_EQ(stored, now);
  now = test::Repeat(64, 0x00202020);
  Changed(now, 0, first, kNoMask);
  EXPECT_EQ(Type(), lpFull);
  // One word: delta and full packets are both 6 bytes of streams.
  stored = Words({0});
  Changed(Words({5}), 0, first, kNoMask);
  EXPECT_EQ(Type(), lpFull);
  // With a mask but no first pass, full colours go out and the flag stays clear.
  Changed(Words({0x00585858}), 0, first, kMask);
  EXPECT_EQ(stored, Words({0x00585858}));
  EXPECT_FALSE(first);
}

TEST_F(LinePackerTest, FirstPassWithoutPercentSendsReducedColours) {
  bool first = true;
  stored = test::Repeat(16, 0x00111111);
  Bytes now = stored;
  now[4 * 3] = 0x12;  // equal once reduced: nothing to send, still due for refinement
  EXPECT_EQ(Changed(now, 0, first, kMask), 0u);
  EXPECT_TRUE(first);
  EXPECT_EQ(stored, test::Repeat(16, 0x00111111));

  test::Bytes expected = stored;
  now = stored;
  for (int k = 0; k < 3; ++k) now[4 * 3 + k] = 0x58;
  for (int k = 0; k < 3; ++k) expected[4 * 3 + k] = 0x50;
  EXPECT_GT(Changed(now, 0, first, kMask), 0u);
  EXPECT_EQ(Type(), lpDelta);
  EXPECT_TRUE(first);
  EXPECT_EQ(stored, expected) << "unchanged words keep their full colours";

  Changed(test::Repeat(16, 0x00A8A8A8), 0, first, kMask);
  EXPECT_EQ(Type(), lpFull);
  EXPECT_EQ(stored, test::Repeat(16, 0x00A0A0A0));
  EXPECT_TRUE(first);
}

TEST_F(LinePackerTest, PercentDecidesBetweenReducedAndFull) {
  // Full delta: a two-word literal (10 bytes of streams); reduced delta: a two-word fill (6).
  const Bytes now = Words({0x00515151, 0x00525252});
  struct Case {
    int percent;
    bool reduced;
  } cases[] = {{39, true}, {40, false}, {100, false}};
  for (const auto& c : cases) {
    bool first = true;
    stored = Words({0, 0});
    EXPECT_GT(Changed(now, c.percent, first, kMask), 0u) << c.percent;
    EXPECT_EQ(first, c.reduced) << c.percent;
    EXPECT_EQ(stored, c.reduced ? Words({0x00505050, 0x00505050}) : now) << c.percent;
  }
  bool first = true;
  stored = now;
  EXPECT_EQ(Changed(now, 50, first, kMask), 0u);
  EXPECT_FALSE(first) << "an unchanged line needs no refinement";
  first = true;
  stored = Words({0x00505050, 0x00505050});
  EXPECT_EQ(Changed(now, 50, first, kMask), 0u);
  EXPECT_TRUE(first) << "equal once reduced: refined later";
}

TEST(LinePacker, WholeLineIsAlwaysTypeZero) {
  TPxLinePackWork work;
  Bytes packet(kLineWorkSize);
  const Bytes now = Words({0x00515151, 0x00525252});  // full: 10 bytes of streams, reduced: 5
  struct Case {
    int percent;
    TPxLineMasks masks;
    bool first;
    bool reduced;
  } cases[] = {
      {0, kMask, true, true},       {40, kMask, true, true},   {50, kMask, true, false},
      {49, kMask, true, false},  // threshold 51 * 10 / 100 = 5 in whole numbers
      {40, kMask, false, false},    {40, kNoMask, true, false},
  };
  for (const auto& c : cases) {
    bool first = c.first;
    Bytes stored(now.size(), 0xEE);
    const std::size_t size = PackWholeLine(stored.data(), now.data(), now.size(), true, c.percent, first, c.masks, work, packet.data());
    ASSERT_GT(size, 0u);
    EXPECT_EQ(packet[0], lpFull);
    EXPECT_EQ(first, c.reduced) << c.percent;
    const Bytes sent = c.reduced ? Words({0x00505050, 0x00505050}) : now;
    EXPECT_EQ(stored, sent) << c.percent;
    Bytes viewer(now.size()), scratch(16);
    UnpackLine(packet.data(), size, viewer.data(), 0, viewer.size(), scratch.data(), scratch.size());
    EXPECT_EQ(viewer, sent) << c.percent;
  }
  // The complete picture for a new viewer: a stored row packed as itself, nothing stored.
  bool first = false;
  Bytes row = now;
  EXPECT_GT(PackWholeLine(row.data(), row.data(), row.size(), false, 0, first, kNoMask, work, packet.data()), 0u);
  EXPECT_EQ(row, now);
  EXPECT_THROW(PackWholeLine(nullptr, packet.data(), kMaxLineLength + 1, false, 0, first, kNoMask, work, packet.data()),
               std::length_error);
}

}  // namespace
}  // namespace px
