// The transfer window's numbers: bar positions (rounded half to even) and the KB pairs.
#include "filetransfer/ui/progress_text.h"

#include <gtest/gtest.h>

#include "filetransfer/size_text.h"

namespace px::ui {
namespace {

TEST(ProgressText, BarPositionsRoundHalfToEvenAndNeverDivideByZero) {
  const struct {
    std::int64_t done, total;
    int bar;
  } cases[] = {
      {0, 0, 0},     {5, 0, 0},     {0, 100, 0},   {100, 100, 10000}, {1, 3, 3333},      {2, 3, 6667},
      {1, 20000, 0}, {3, 20000, 2}, {5, 20000, 2}, {7, 20000, 4},     {200, 100, 10000}, {-5, 100, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(BarPosition(c.done, c.total), c.bar) << c.done << "/" << c.total;
}

TEST(ProgressText, SizePairsInKilobytesWithSeparators) {
  const QString sep = QString::fromStdU16String(ThousandsSeparator());
  EXPECT_EQ(KBPair(0, 0), "0 / 0 KB");
  EXPECT_EQ(KBPair(512, 1536), "1 / 2 KB");  // halves away from zero
  EXPECT_EQ(KBPair(65536, 52428800), "64 / 51" + sep + "200 KB");
  EXPECT_EQ(WholeNumber(1234567.4), "1" + sep + "234" + sep + "567");
}

}  // namespace
}  // namespace px::ui
