// The HID rule, checked against a CRC written out bit by bit here, and the machine identity
// sources.
#include "clientlib/hardware_id.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "../gateserver/test_gateway.h"

namespace px {
namespace {

// CRC-32, polynomial 04C11DB7 fed MSB first, start FFFFFFFF, complemented; bit by bit.
std::uint32_t BitwiseCrc(const std::uint8_t* p, std::size_t n) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < n; ++i) {
    crc ^= static_cast<std::uint32_t>(p[i]) << 24;
    for (int k = 0; k < 8; ++k) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
  }
  return ~crc;
}

// The CRC over the first text.size() bytes of the text's UTF-16LE form.
std::uint32_t HalfUtf16Crc(const std::string& text) {
  std::vector<std::uint8_t> bytes;
  for (char c : text) {
    bytes.push_back(static_cast<std::uint8_t>(c));
    bytes.push_back(0);
  }
  return BitwiseCrc(bytes.data(), text.size());
}

TEST(HardwareId, ReferenceCrcMatchesTheKnownCheckValue) {
  const char* check = "123456789";
  EXPECT_EQ(BitwiseCrc(reinterpret_cast<const std::uint8_t*>(check), 9), 0xFC891918u);
}

TEST(HardwareId, DigitRule) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"AAB1", "AB1"},             // a run keeps its last member
      {"A A B", "AB"},             // spaces go before runs are judged
      {"aA", "aA"},                // case kept, and a differs from A
      {"Z9-9", "99"},              // non-hex characters end a run but never count
      {"00000", "0"},
      {"To be filled by O.E.M.", "befedbE"},
      {"", ""},
      {"xyz", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(HidDigits(c.in), c.out) << c.in;

  std::string longText;
  for (int i = 0; i < 20; ++i) longText += "0123456789ABCDEF";
  EXPECT_EQ(HidDigits(longText), longText.substr(0, 80));
}

TEST(HardwareId, CheckCoversTheLowHalfOfTheUtf16Text) {
  for (const std::string& digits : std::vector<std::string>{"", "A", "AB1", "0123456789abcdef", std::string(80, '7')}) {
    EXPECT_EQ(HidCheck(digits), HalfUtf16Crc(digits)) << digits;
  }
  // Only the first half is covered: the digits beyond it do not change the check.
  EXPECT_EQ(HidCheck("12345678"), HidCheck("1234ABCD"));
  EXPECT_NE(HidCheck("12345678"), HidCheck("1243"));
}

TEST(HardwareId, HidIsDigitsThenZeroZeroThenCheck) {
  const std::string identity = "SN 0000 1234 AAB1-uuid 4c4c4544";
  const std::string digits = HidDigits(identity);
  char crc[9];
  std::snprintf(crc, sizeof crc, "%08X", HalfUtf16Crc(digits));
  EXPECT_EQ(ComputeHID(identity), digits + "00" + crc);
  EXPECT_EQ(ComputeHID(identity), ComputeHID(identity));
  EXPECT_EQ(ComputeHID(""), "0000000000");
}

class MachineIdentityTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = testing::MakeTempDir(); }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  void Write(const std::string& name, const std::string& text) {
    std::filesystem::create_directories((dir_ / name).parent_path());
    std::ofstream(dir_ / name) << text;
  }
  std::filesystem::path dir_;
};

TEST_F(MachineIdentityTest, SerialsInOrderElseMachineId) {
  Write("machine-id", "3d1219c7c4c5404aaa1f6d2a48adfda4\n");
  // No DMI folder at all.
  EXPECT_EQ(MachineIdentity(dir_ / "dmi", dir_ / "machine-id"), "3d1219c7c4c5404aaa1f6d2a48adfda4");
  // DMI values without a hex digit do not identify the machine.
  Write("dmi/product_serial", "--\n");
  EXPECT_EQ(MachineIdentity(dir_ / "dmi", dir_ / "machine-id"), "3d1219c7c4c5404aaa1f6d2a48adfda4");
  Write("dmi/board_serial", "BS-42\n");
  Write("dmi/product_uuid", "4C4C4544-0042\n");
  EXPECT_EQ(MachineIdentity(dir_ / "dmi", dir_ / "machine-id"), "--BS-424C4C4544-0042");
  EXPECT_EQ(MachineIdentity(dir_ / "none", dir_ / "missing"), "");
}

}  // namespace
}  // namespace px
