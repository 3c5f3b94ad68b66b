#include "desktop/codec/lossy_tiles.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "codec_test_util.h"
#include "desktop/codec/decode_error.h"
#include "desktop/codec/screen_decoder.h"
#include "desktop/codec/tile_codec.h"
#include "desktop/codec/update_stream.h"
#include "tile_picture.h"
#include "values/code_format.h"
#include "values/values.h"

namespace px {
namespace {

using testing::ImageOf;
using testing::Picture;

// Smooth colour waves with grain, moved by `shift`: what a photo or a video frame looks like
// to the coder.
void Photo(Picture& p, int shift) {
  std::uint32_t seed = 5;
  for (int y = 0; y < p.height; ++y)
    for (int x = 0; x < p.width; ++x) {
      seed = seed * 1664525u + 1013904223u;
      const int grain = int(seed >> 28) - 8;
      auto channel = [&](double f, double phase) {
        const int v = int(128 + 100 * std::sin((x + shift) * f + y * f * 0.7 + phase)) + grain;
        return std::uint32_t(v < 0 ? 0 : v > 255 ? 255 : v);
      };
      p.at(x, y) = channel(0.03, 0) << 16 | channel(0.02, 1) << 8 | channel(0.025, 2);
    }
}

void Text(Picture& p, int x0, int y0, int w, int h) {
  std::uint32_t seed = 9;
  for (int y = y0; y < y0 + h; ++y)
    for (int x = x0; x < x0 + w; ++x)
      p.at(x, y) = ((seed = seed * 1664525u + 1013904223u) >> 24) < 70 ? 0x00000000u : 0x00FFFFFFu;
}

const std::uint8_t* Bytes(const std::string& s) {
  return reinterpret_cast<const std::uint8_t*>(s.data());
}

// A host's grabs against one viewer's picture, with the clock in the test's hands.
struct Session {
  Picture shown;  // what the host's compare holds (exact)
  TPxScreenImage viewer;
  TPxLossyTiles lossy;
  std::size_t lossyBytes = 0, exactTiles = 0;

  explicit Session(const Picture& first) : shown(first), viewer(ImageOf(first)) {}

  void grab(const Picture& now, std::int64_t ms, bool enabled = true) {
    std::string tl;
    lossy.BeginGrab(now.width, now.height, ms, enabled);
    EncodeChangedTiles(shown.band().data(), now.band().data(), now.width, now.height, 0, tl, &lossy);
    shown = now;
    const std::vector<std::uint8_t> exact = shown.band();
    exactTiles += EncodeRefreshTiles(exact.data(), now.width, now.height, 0, lossy, tl);
    lossy.EndGrab();
    ApplyTiles(Bytes(tl), tl.size(), viewer);
    ApplyLossyTiles(Bytes(lossy.Stream()), lossy.Stream().size(), viewer);
    lossyBytes += lossy.Stream().size();
  }
  bool exact() const { return viewer.Pixels == ImageOf(shown).Pixels; }
  // Mean and largest difference of a colour channel from the host's picture.
  void error(double& mean, int& largest) const {
    const std::vector<std::uint8_t> want = ImageOf(shown).Pixels;
    double sum = 0;
    largest = 0;
    std::size_t n = 0;
    for (std::size_t i = 0; i < want.size(); ++i) {
      if (i % 4 == 3)
        continue;
      const int d = std::abs(int(want[i]) - int(viewer.Pixels[i]));
      sum += d;
      largest = std::max(largest, d);
      ++n;
    }
    mean = sum / double(n);
  }
};

// A moving photo goes lossy from its second frame on, close to the source and a fraction of
// its size; text beside it stays exact; once it is still, the picture ends exact.
TEST(LossyTiles, MovingPhotosGoLossyAndEndExact) {
  Picture frame(300, 200, 0x00FFFFFF);
  Text(frame, 0, 150, 300, 50);
  Session s(frame);
  std::int64_t ms = 1000;
  for (int shift = 1; shift <= 4; ++shift, ms += 40) {
    Picture next = frame;
    Picture photo(256, 110);
    Photo(photo, shift * 3);
    for (int y = 0; y < 110; ++y)
      for (int x = 0; x < 256; ++x)
        next.at(x + 20, y + 10) = photo.at(x, y);
    // Text changes with each frame too, in other tiles: it must never blur.
    Text(next, 0, 140 + shift, 300, 20);
    s.grab(next, ms);
  }
  ASSERT_GT(s.lossyBytes, 0u);
  EXPECT_LT(s.lossyBytes, 3u * 256 * 110 * 3 / 4) << "three lossy frames should cost well under a byte a pixel";
  double mean;
  int largest;
  s.error(mean, largest);
  EXPECT_LT(mean, 3.0);
  EXPECT_LT(largest, 80);
  const std::vector<std::uint8_t> exact = s.shown.band();
  for (int y = 128; y < 200; ++y) {
    const std::size_t row = std::size_t(199 - y) * 300 * 4;
    ASSERT_EQ(0, std::memcmp(&s.viewer.Pixels[row], &exact[row], 300 * 4)) << "text blurred in row " << y;
  }
  EXPECT_FALSE(s.exact());

  // Still, but not yet for long enough: no resend. Then the exact pixels come, once.
  s.grab(s.shown, ms += kLossyQuietMs / 2);
  EXPECT_FALSE(s.exact());
  s.grab(s.shown, ms += kLossyQuietMs);
  EXPECT_TRUE(s.exact());
  EXPECT_FALSE(s.lossy.AnyBlurred());
  const std::size_t resent = s.exactTiles;
  s.grab(s.shown, ms += kLossyQuietMs);
  EXPECT_EQ(s.exactTiles, resent);
}

// A photo that changes once stays exact, and so does every change while the form is off; a
// picture left blurred when the form goes off is resent at once.
TEST(LossyTiles, OnlyRecentChangesGoLossyAndOffMeansExact) {
  Picture blank(200, 130);
  Picture a = blank, b = blank;
  Photo(a, 0);
  Photo(b, 7);

  Session once(blank);
  once.grab(a, 1000);
  once.grab(b, 1000 + kLossyHotMs + 1);
  EXPECT_EQ(once.lossyBytes, 0u);
  EXPECT_TRUE(once.exact());

  Session off(blank);
  off.grab(a, 1000, false);
  off.grab(b, 1040, false);
  EXPECT_EQ(off.lossyBytes, 0u);
  EXPECT_TRUE(off.exact());

  Session turned(blank);
  turned.grab(a, 1000);
  turned.grab(b, 1040);
  ASSERT_GT(turned.lossyBytes, 0u);
  EXPECT_FALSE(turned.exact());
  turned.grab(b, 1041, false);
  EXPECT_TRUE(turned.exact());
}

// A large still area comes back exact over a few grabs, a bounded share in each.
TEST(LossyTiles, AWholeBlurredScreenComesBackOverAFewGrabs) {
  Picture a(640, 640), b(640, 640);  // 100 cells
  Photo(a, 0);
  Photo(b, 9);
  Session s(Picture(640, 640));
  s.grab(a, 1000);
  s.grab(b, 1040);
  ASSERT_FALSE(s.exact());
  std::int64_t ms = 1040 + kLossyQuietMs;
  int grabs = 0;
  for (std::size_t before = s.exactTiles; !s.exact() && grabs < 10; ++grabs, before = s.exactTiles) {
    s.grab(b, ms += 40);
    EXPECT_LE(s.exactTiles - before, std::size_t(kLossyResendCells));
  }
  EXPECT_TRUE(s.exact());
  EXPECT_EQ(grabs, (100 + kLossyResendCells - 1) / kLossyResendCells);
}

std::string Rect(int x, int y, int w, int h, int high, const std::string& jpeg) {
  std::string s;
  for (int v : {x, y, w, h}) {
    s.push_back(char(v & 0xFF));
    s.push_back(char(v >> 8));
  }
  s.push_back(char(high));
  for (int i = 0; i < 4; ++i)
    s.push_back(char((jpeg.size() >> (8 * i)) & 0xFF));
  return s + jpeg;
}

// Whatever arrives, bad input throws EPxDecodeError and leaves the rectangle's pixels alone;
// the picture stays usable for the next update.
TEST(LossyTiles, RejectsStreamsThatDoNotFit) {
  Picture src(40, 24);
  Photo(src, 0);
  std::string jpeg;
  const std::vector<std::uint8_t> band = src.band();
  EncodeJpeg({band.data() + std::size_t(23) * 40 * 4, -40 * 4}, 0, 40, 24, 70, jpeg);
  std::string flipped = jpeg;
  for (std::size_t i = flipped.size() / 3; i < flipped.size() - 2; i += 7)
    flipped[i] = char(flipped[i] ^ 0x5A);
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"cut-off header", Rect(0, 0, 40, 24, 0, jpeg).substr(0, 7)},
      {"cut-off length", Rect(0, 0, 40, 24, 0, jpeg).substr(0, 11)},
      {"cut-off JPEG", Rect(0, 0, 40, 24, 0, jpeg).substr(0, 13 + jpeg.size() / 2)},
      {"JPEG ends early", Rect(0, 0, 40, 24, 0, jpeg.substr(0, jpeg.size() / 2))},
      {"damaged JPEG", Rect(0, 0, 40, 24, 0, flipped)},
      {"not a JPEG", Rect(0, 0, 4, 4, 0, std::string(64, '\x11'))},
      {"JPEG of another size", Rect(0, 0, 20, 24, 0, jpeg)},
      {"outside the picture", Rect(30, 0, 40, 24, 0, jpeg)},
      {"empty rectangle", Rect(0, 0, 0, 24, 0, jpeg)},
  };
  for (const auto& [name, stream] : cases) {
    SCOPED_TRACE(name);
    TPxScreenImage img = ImageOf(Picture(64, 32, 0x00ABCDEF));
    const std::vector<std::uint8_t> untouched = img.Pixels;
    EXPECT_THROW(ApplyLossyTiles(Bytes(stream), stream.size(), img), EPxDecodeError);
    EXPECT_EQ(img.Pixels, untouched);
    const std::string good = Rect(8, 4, 40, 24, 0, jpeg);
    EXPECT_NO_THROW(ApplyLossyTiles(Bytes(good), good.size(), img));
    EXPECT_NE(img.Pixels, untouched);
  }
}

// Through the viewer's decoder, "jp" lands after "tl"; and a stream keeps the JPEG bytes as
// they are, which the viewer still inflates to the very same update text.
TEST(LossyTiles, TravelsThroughTheStreamAndTheDecoder) {
  Picture src(96, 70);
  Photo(src, 3);
  const std::vector<std::uint8_t> band = src.band();
  std::string jpeg;
  EncodeJpeg({band.data() + std::size_t(69) * 96 * 4, -96 * 4}, 0, 96, 70, 90, jpeg);
  const auto picture = test::Res(96, 70, 4);
  TPxRecord& rec = *picture;
  rec.setAsString(u"tl", std::string());
  rec.setAsString(u"jp", Rect(0, 0, 96, 70, 0, jpeg));
  const std::string text = rec.toCode();

  std::size_t from = 0, size = 0;
  ASSERT_TRUE(code::findStringField(text, u"jp", from, size));
  EXPECT_EQ(text.substr(from, size), rec.asString(u"jp"));
  TPxUpdateDeflater out;
  TPxUpdateInflater in;
  std::string got;
  for (int i = 0; i < 3; ++i) {
    std::int32_t g, n;
    const std::string packed = out.Pack(text, g, n, from, size, /*noisy=*/i == 1);
    ASSERT_EQ(in.Unpack(g, n, packed, got), TPxUpdateInflater::Result::Text);
    ASSERT_EQ(got, text);
  }
  TPxRecord plain;
  plain.setAsString(u"tl", std::string(500, 'x'));
  EXPECT_FALSE(code::findStringField(plain.toCode(), u"jp", from, size));
  EXPECT_FALSE(code::findStringField("not a record", u"jp", from, size));

  TPxScreenDecoder dec;
  ASSERT_TRUE(dec.SetScreenData(&rec));
  Session close(src);
  close.viewer = *dec.Image();
  double mean;
  int largest;
  close.error(mean, largest);
  EXPECT_LT(mean, 4.0);  // the grain is +-8
}

}  // namespace
}  // namespace px
