#include "secrets/check_value.h"

#include <gtest/gtest.h>

namespace px::secrets {
namespace {

TEST(CheckValue, WorkedByHand) {
  struct Case { std::u16string_view text; std::uint32_t expected; };
  const Case cases[] = {
      {u"", 0x00C0FFEEu},
      // 0x00C0FFEE << 4 = 0x0C0FFEE0, + 'A' -> no top bits yet.
      {u"A", 0x0C0FFF21u},
      // 0xC0FFF210 + 'B' = 0xC0FFF252; g = 0xC0000000 folds 0xC0 into the low byte.
      {u"AB", 0x00FFF292u},
  };
  for (const Case& c : cases) EXPECT_EQ(CheckValue(c.text), c.expected) << std::string(c.text.begin(), c.text.end());
}

TEST(CheckValue, SeedAndSignedField) {
  EXPECT_EQ(CheckValue(u"", 7), 7u);
  EXPECT_NE(CheckValue(u"{\"a\":1}"), CheckValue(u"{\"a\":2}"));
  EXPECT_EQ(CheckValueField(u"", 0xFFFFFFFFu), -1);
  // Top four bits never stay set once a unit was added.
  EXPECT_EQ(CheckValue(u"\uFFFF\uFFFF\uFFFF\uFFFF\uFFFF\uFFFF\uFFFF\uFFFF") & 0xF0000000u, 0u);
}

}  // namespace
}  // namespace px::secrets
