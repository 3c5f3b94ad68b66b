#include "rpc/crypt.h"

#include <gtest/gtest.h>

#include <string>

namespace px {
namespace {

std::string Bytes(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s.push_back(static_cast<char>(b));
  return s;
}

TEST(TPxCrypt, KeyingEdgeCases) {
  struct Case { std::string key; std::uint32_t value; std::uint32_t err; int code; };
  const Case cases[] = {
      // Single 0 byte: CCode 0 steps once by CErr = 1.
      {Bytes({0}), 1, 1, 1},
      // 'a'+'b' = 0xC3.
      {"ab", 0xC3, 0xC5, 0xC3},
      // Sum 0x101 gives CCode 0: CValue += CErr (0x103) -> 0x204, CCode 0x06.
      {Bytes({0xFF, 0x02}), 0x204, 0x103, 0x06},
      // 300 * 0xFF = 0x12AD4 folds once to 0x2AD5.
      {std::string(300, '\xFF'), 0x2AD5, 0x2AD5 + 300, 0xFF},
  };
  for (const Case& c : cases) {
    TPxCrypt crypt(c.key);
    EXPECT_EQ(crypt.CValue(), c.value);
    EXPECT_EQ(crypt.CErr(), c.err);
    EXPECT_EQ(crypt.CCode(), c.code);
    EXPECT_EQ(crypt.CPos(), 0u);
  }
}

TEST(TPxCrypt, KeystreamWorkedByHand) {
  // Key "\0": C=0x41^1; CValue=2*1+0x40=0x42 -> CCode 0x42; then 3*0x42+0x40=0x106 -> 0x07.
  EXPECT_EQ(TPxCrypt(Bytes({0})).Encrypted("ABC"), Bytes({0x40, 0x00, 0x44}));
  // Key "ab": 0x00^0xC3; CValue=0xC3+'a'=0x124 -> 0x25; 16*0x124+0xF0+'b'=0x1392 -> 0x81.
  EXPECT_EQ(TPxCrypt("ab").Encrypted(Bytes({0x00, 0xFF, 0x01})), Bytes({0xC3, 0xDA, 0x80}));
  // An empty key leaves data unchanged.
  EXPECT_EQ(TPxCrypt("").Encrypted("plain"), "plain");
}

TEST(TPxCrypt, StateRunsAcrossMessagesInOrder) {
  TPxCrypt enc("session key"), dec("session key");
  const std::string m1 = "FC=Get;RE=1;x:I=1;", m2 = std::string("\0\r\x7f\xff", 4);
  const std::string c1 = enc.Encrypted(m1), c2 = enc.Encrypted(m2);
  EXPECT_NE(c1, m1);
  EXPECT_EQ(dec.Decrypted(c1), m1);
  EXPECT_EQ(dec.Decrypted(c2), m2);

  // Out of order, the second message does not come back.
  TPxCrypt late("session key");
  EXPECT_NE(late.Decrypted(c2), m2);

  // One altered byte garbles what follows it.
  std::string bad = TPxCrypt("k").Encrypted("0123456789");
  bad[2] ^= 1;
  const std::string out = TPxCrypt("k").Decrypted(bad);
  EXPECT_EQ(out.substr(0, 2), "01");
  EXPECT_NE(out.substr(3), "3456789");
}

TEST(TPxCrypt, WholeBuffersCipherAsByteByByte) {
  std::string data;
  std::uint32_t seed = 7;
  for (int i = 0; i < 5000; ++i) data.push_back(static_cast<char>((seed = seed * 1664525u + 1013904223u) >> 24));
  data.append(300, '\0');  // runs of zero bytes meet zero keystream steps
  for (const std::string& key : {Bytes({0}), Bytes({0xFF, 0x02}), std::string("session key"), std::string(300, '\xFF')}) {
    TPxCrypt whole(key), bytes(key);
    std::string expected;
    for (char c : data) expected.push_back(static_cast<char>(bytes.EncryptByte(static_cast<std::uint8_t>(c))));
    EXPECT_EQ(whole.Encrypted(data), expected);
    EXPECT_EQ(whole.Export(), bytes.Export());
    TPxCrypt back(key);
    EXPECT_EQ(back.Decrypted(expected), data);
  }
}

}  // namespace
}  // namespace px
