// TrdDesktopSaver: received screens become JPEG files that are always whole, under the
// user's name in the chosen folder; failures keep the previous picture.
#include "desktop/saver/desktop_saver.h"

#include <gtest/gtest.h>

#include <QImage>
#include <atomic>
#include <cmath>
#include <fstream>
#include <thread>

#include "desktop/playback/screen_painter.h"
#include "playback_test_util.h"

namespace px::test {
namespace {

namespace fs = std::filesystem;

// mkdtemp replaces the XXXXXX in the local array and creates the folder, so the result is copied
// into path_ while the array is still alive.
class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/pexaldo-saver-XXXXXX";
    path_ = mkdtemp(pattern);
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A remote screen as the viewer link keeps it.
struct Remote {
  TPxScreenPlayback scr;
  TPxScreenPainter painter;

  // The painter is marked changed only when PaintScreen reports a change, but StorePaintState runs
  // after every arrival.
  void Arrive(const std::string& screen) {
    if (scr.PaintScreen(screen)) painter.setScreenChanged();
    painter.StorePaintState();
  }
  // Image is used unchecked, so Save needs an earlier Arrive that produced a picture. The callback
  // draws that picture at the size the saver asks for.
  void Save(TrdDesktopSaver& saver, PxTextView user) {
    const TPxScreenImage* img = scr.Image();
    saver.SaveScreen(user, img->Width, img->Height, [&](DrawingSurface& s, int w, int h) {
      painter.Draw(scr, s, w, h, false, {.HaveScreen = true});
    });
  }
};

// Compares the low three bytes of each pixel, then averages squared differences over 3 × width ×
// height. For example, an mse of 20 gives 10 × log10(65025 / 20) ≈ 35.1 dB. Identical pictures
// return 99 instead of dividing by zero.
double Psnr(const QImage& jpeg, const Picture& p) {
  double sum = 0;
  for (int y = 0; y < p.Height; ++y)
    for (int x = 0; x < p.Width; ++x) {
      const QRgb a = jpeg.pixel(x, y);
      const std::uint32_t b = p.At(x, y);
      for (int shift : {0, 8, 16}) {
        const double d = static_cast<double>((a >> shift) & 0xFF) - static_cast<double>((b >> shift) & 0xFF);
        sum += d * d;
      }
    }
  const double mse = sum / (3.0 * p.Width * p.Height);
  return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

TEST(DesktopSaver, WritesEachScreenAsAJpegUnderTheUsersName) {
  TempDir dir;
  TrdDesktopSaver saver;
  EXPECT_EQ(saver.Quality(), 80);
  saver.setToFolder(dir.path() / "a" / "b");  // missing parents are created
  Remote remote;
  const Picture first = Pattern(320, 200), second = Pattern(320, 200, 1);
  remote.Arrive(FullUpdate(first));
  remote.Save(saver, u"HOST#12/34:5");
  // '/' and ':' in the user name become '_' while '#' stays, and no .new file is left after the
  // save.
  const fs::path jpg = dir.path() / "a" / "b" / "HOST#12_34_5.jpg";
  EXPECT_EQ(saver.ImageFile(), jpg) << "a path separator in the name stays inside the folder";
  EXPECT_FALSE(fs::exists(dir.path() / "a" / "b" / "HOST#12_34_5.new"));

  QImage image;
  ASSERT_TRUE(image.load(QString::fromStdString(jpg.string()), "JPEG"));
  ASSERT_EQ(image.size(), QSize(320, 200));
  EXPECT_GE(Psnr(image, first), 35.0);

  remote.Arrive(DeltaUpdate(first, second));
  remote.Save(saver, u"HOST#12/34:5");
  ASSERT_TRUE(image.load(QString::fromStdString(jpg.string()), "JPEG"));
  EXPECT_GE(Psnr(image, second), 35.0) << "the next picture replaces the first";
  // Staying below 30 dB against the first pattern shows the file really holds the second picture.
  EXPECT_LT(Psnr(image, first), 30.0);
}

TEST(DesktopSaver, ReadersAlwaysFindAWholePicture) {
  TempDir dir;
  TrdDesktopSaver saver;
  saver.setToFolder(dir.path());
  Remote remote;
  Picture pic = Pattern(256, 160);
  remote.Arrive(FullUpdate(pic));
  remote.Save(saver, u"viewer");

  std::atomic<bool> stop{false};
  std::atomic<int> reads{0}, bad{0};
  // Loads the file in a loop during 30 saves. Any failed load or wrong size counts as bad, so a
  // missing or half-written file at any moment would be caught.
  std::thread reader([&] {
    const QString path = QString::fromStdString((dir.path() / "viewer.jpg").string());
    while (!stop) {
      QImage img;
      if (!img.load(path, "JPEG") || img.size() != QSize(256, 160)) ++bad;
      ++reads;
    }
  });
  for (int i = 0; i < 30; ++i) {
    const Picture next = Pattern(256, 160, i + 1);
    remote.Arrive(DeltaUpdate(pic, next));
    pic = next;
    remote.Save(saver, u"viewer");
  }
  stop = true;
  reader.join();
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(bad.load(), 0) << "a reader saw a missing or partial picture";
}

TEST(DesktopSaver, WriteFailuresKeepThePreviousPicture) {
  TempDir dir;
  TrdDesktopSaver saver;
  saver.setToFolder(dir.path());
  Remote remote;
  remote.Arrive(FullUpdate(Pattern(64, 64)));
  remote.Save(saver, u"u1");
  const fs::path jpg = dir.path() / "u1.jpg";
  std::ifstream in(jpg, std::ios::binary);
  const std::string before((std::istreambuf_iterator<char>(in)), {});

  // Something that cannot be written stands where the temporary picture goes.
  fs::create_directory(dir.path() / "u1.new");
  remote.Arrive(FullUpdate(Pattern(64, 64, 1)));
  try {
    remote.Save(saver, u"u1");
    FAIL() << "no error";
  } catch (const EPxSaverError& e) {
    EXPECT_NE(std::string(e.what()).find("u1.new"), std::string::npos) << e.what();
  }
  std::ifstream again(jpg, std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(again)), {}), before);

  // A folder that cannot be created: the error names it and the setting stays.
  std::ofstream(dir.path() / "file") << "x";
  try {
    saver.setToFolder(dir.path() / "file" / "sub");
    FAIL() << "no error";
  } catch (const EPxSaverError& e) {
    EXPECT_NE(std::string(e.what()).find("file/sub"), std::string::npos) << e.what();
  }
  EXPECT_EQ(saver.ToFolder(), dir.path());
}

TEST(DesktopSaver, DefaultFolderAndCleanUp) {
  fs::path written;
  {
    TrdDesktopSaver saver;
    // An empty path selects a folder named SAVE and creates it. Leaving the block destroys the
    // saver, which must remove the image it wrote last.
    saver.setToFolder({});
    EXPECT_EQ(saver.ToFolder().filename(), "SAVE");
    EXPECT_TRUE(fs::is_directory(saver.ToFolder()));
    Remote remote;
    remote.Arrive(FullUpdate(Pattern(16, 16)));
    remote.Save(saver, u"cleanup-test");
    written = saver.ImageFile();
    EXPECT_TRUE(fs::exists(written));
  }
  EXPECT_FALSE(fs::exists(written)) << "the last picture goes with the saver";
}

}  // namespace
}  // namespace px::test
