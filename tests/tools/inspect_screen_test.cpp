/*
 * Tests the screen-inspect tool end to end. Each test writes update messages to a file in a
 * temporary folder, runs runScreen on it with --png, then loads the PNG with QImage and checks
 * pixel colours. Update builds the record a screen update carries: geometry under res, an optional
 * palette under pal, and one block under scr whose img holds the pixels packed with PackFull. The
 * tests cover 32-bit and paletted pictures, a desk message wrapping an update, and damaged,
 * garbage or incomplete input.
 */
#include "tools/inspect_screen.h"

#include <gtest/gtest.h>

#include <QImage>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <unistd.h>

#include "../desktop/codec/codec_test_util.h"
#include "desktop/codec/block_stream.h"
#include "desktop/codec/pixel_format.h"
#include "values/values.h"

namespace px {
namespace {

using test::Bytes;

class InspectScreenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the folder name keeps test processes running side by side from sharing
    // files; TearDown removes the folder again.
    dir = std::filesystem::temp_directory_path() / ("inspect_screen_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  // A 2 x 2 update with the given code, pixels bottom row first, optional palette.
  static std::string Update(int code, const Bytes& pixels, const std::string& palette = {}) {
    TPxRecord rec;
    TPxRecord* res = rec.NewRecord(u"res");
    res->setAsInteger(u"Width", 2);
    res->setAsInteger(u"Height", 2);
    // Bits and Bytes both follow code, so code 4 is a 32-bit picture and code 1 an 8-bit one that
    // is read through the palette.
    res->setAsInteger(u"Bits", code * 8);
    res->setAsInteger(u"Bytes", code);
    if (!palette.empty()) rec.setAsString(u"pal", palette);
    // The buffer is sized for the worst case, then cut down to the byte count PackFull returns.
    Bytes stream(MaxBlockStreamSize(pixels.size()));
    stream.resize(PackFull(pixels.data(), pixels.size(), stream.data()));
    TPxRecord* block = rec.NewArray(u"scr")->NewRecord(0);
    block->setAsInteger(u"at", 0);
    block->setAsString(u"img", PxString(stream.begin(), stream.end()));
    return rec.toCode();
  }
  int Run(const std::string& text) {
    const std::string in = (dir / "updates.txt").string();
    std::ofstream(in, std::ios::binary) << text;
    // Returns the tool's exit status: 0 on success, 1 for damaged or undecodable input, and 2 for
    // the bad argument list tested below.
    return pexaldo::tools::runScreen({in, "--png", png()}, err);
  }
  std::string png() const { return (dir / "out.png").string(); }

  std::filesystem::path dir;
  std::ostringstream err;
};

TEST_F(InspectScreenTest, WritesTheDecodedPictureTopRowFirst) {
  // Bottom row red, blue; top row green, white (32-bit: blue, green, red, unused).
  const Bytes pixels = {0, 0, 255, 0, 255, 0, 0, 0, 0, 255, 0, 0, 255, 255, 255, 0};
  // A CR LF after the message is accepted.
  ASSERT_EQ(Run(Update(4, pixels) + "\r\n"), 0) << err.str();
  QImage image(QString::fromStdString(png()));
  ASSERT_EQ(image.size(), QSize(2, 2));
  // QImage::pixel gives 0xAARRGGBB with y = 0 as the top row, so the second row in pixels (green,
  // white) appears at y = 0.
  EXPECT_EQ(image.pixel(0, 0), 0xFF00FF00u);
  EXPECT_EQ(image.pixel(1, 0), 0xFFFFFFFFu);
  EXPECT_EQ(image.pixel(0, 1), 0xFFFF0000u);
  EXPECT_EQ(image.pixel(1, 1), 0xFF0000FFu);
}

TEST_F(InspectScreenTest, ReadsDeskMessagesAndConvertsPalettes) {
  TPxFunctionInfo desk;
  desk.setFunctionName(u"desk");
  // One byte per pixel, bottom row 9, 12 and top row 15, 0, indexes the palette from
  // MakePaletteString(16): 15 shows as white, 0 as black, 9 as red and 12 as blue.
  desk.setAsString(u"init", Update(1, Bytes{9, 12, 15, 0}, MakePaletteString(16)));
  ASSERT_EQ(Run(desk.toCode()), 0) << err.str();
  QImage image(QString::fromStdString(png()));
  EXPECT_EQ(image.pixel(0, 0), 0xFFFFFFFFu);
  EXPECT_EQ(image.pixel(1, 0), 0xFF000000u);
  EXPECT_EQ(image.pixel(0, 1), 0xFFFF0000u);
  EXPECT_EQ(image.pixel(1, 1), 0xFF0000FFu);
}

TEST_F(InspectScreenTest, ReportsDamageAndKeepsWhatWasDecoded) {
  TPxRecord bad;
  TPxRecord* block = bad.NewArray(u"scr")->NewRecord(0);
  block->setAsInteger(u"at", 0);
  block->setAsString(u"img", "\xF4\x40\x01");  // 64 words into a 16-byte picture
  // The first update paints all 16 bytes with 0x80, which is grey. The second block fails to
  // unpack, yet the PNG still holds the grey picture and the status is 1.
  EXPECT_EQ(Run(Update(4, Bytes(16, 0x80)) + bad.toCode()), 1);
  EXPECT_NE(err.str().find("Error decompressing image"), std::string::npos) << err.str();
  EXPECT_EQ(QImage(QString::fromStdString(png())).pixel(0, 0), 0xFF808080u);

  EXPECT_EQ(Run("garbage"), 1);
  // A block with no res record before it has no size to decode into.
  EXPECT_EQ(Run(bad.toCode()), 1) << "no geometry";
  EXPECT_EQ(pexaldo::tools::runScreen({"x"}, err), 2);
}

}  // namespace
}  // namespace px
