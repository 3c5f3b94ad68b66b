/*
 * Checks the control-key helpers: ComposeControlKey puts two check digits and a two-digit counter
 * before a digit string, and ControlKeyValid recomputes that check. MakeControlKey must always
 * give valid keys with 5 to 9 random digits, while TPxCryptClient's counter runs from 01 to 99 and
 * then wraps to 01. SplitTrailingKey takes a key off the end of a message only after a CR or 0
 * separator.
 */
#include "rpc/control_key.h"

#include <gtest/gtest.h>

#include <set>

#include "rpc/crypt_client.h"

namespace px {
namespace {

TEST(ControlKey, CheckDigitsByHand) {
  // n=5, s=15: (105 + 65 + 29) mod 100 = 99.
  EXPECT_EQ(ComposeControlKey(1, "12345"), "990112345");
  // n=9, s=0: (0 + 117 + 29) mod 100 = 46, leading zero kept on the counter.
  EXPECT_EQ(ComposeControlKey(7, "000000000"), "4607000000000");
  EXPECT_TRUE(ControlKeyValid("990112345"));
  EXPECT_TRUE(ControlKeyValid("4607000000000"));
  // In turn: a changed check digit, a changed counter, one digit short, too long, a non-digit, and
  // empty.
  for (const char* bad : {"980112345", "990012345", "99011234", "99011234567890", "99011234a", ""}) {
    EXPECT_FALSE(ControlKeyValid(bad)) << bad;
  }
}

TEST(ControlKey, FreshKeysAreValidAndCounterWraps) {
  std::set<std::size_t> lengths;
  std::set<char> digits;
  for (int i = 0; i < 400; ++i) {
    const std::string key = MakeControlKey(1 + i % 99);
    EXPECT_TRUE(ControlKeyValid(key)) << key;
    EXPECT_GE(key.size(), 9u);
    EXPECT_LE(key.size(), 13u);
    lengths.insert(key.size());
    // Only the random digits after the four-digit prefix are collected; all ten must occur.
    digits.insert(key.begin() + 4, key.end());
  }
  EXPECT_EQ(lengths.size(), 5u) << "every length from 5 to 9 random digits turns up";
  EXPECT_EQ(digits.size(), 10u);
  TPxCryptClient state(16);
  EXPECT_EQ(state.NewControlKey().substr(2, 2), "01");
  for (int i = 2; i <= 99; ++i) state.NewControlKey();
  EXPECT_EQ(state.ControlKey.substr(2, 2), "99");
  EXPECT_EQ(state.NewControlKey().substr(2, 2), "01");
}

TEST(ControlKey, SplitTrailingKey) {
  const std::string plainMsg = "RE=0;\r990112345";
  auto plain = SplitTrailingKey(plainMsg);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->data, "RE=0;");
  EXPECT_EQ(plain->separator, '\r');
  EXPECT_EQ(plain->key, "990112345");
  // A zlib stream may end in digit bytes: the 0 separator still bounds the key.
  const std::string zMsg("x9\0" "990112345", 12);
  auto z = SplitTrailingKey(zMsg);
  ASSERT_TRUE(z);
  EXPECT_EQ(z->data, "x9");
  EXPECT_EQ(z->separator, '\0');
  for (std::string bad : {std::string("RE=0;990112345"), std::string("\r12345678"), std::string("990112345"),
                          std::string("a\r99011234567890")}) {
    EXPECT_FALSE(SplitTrailingKey(bad)) << bad;
  }
}

}  // namespace
}  // namespace px
