#include "secrets/login_info_check.h"

#include <gtest/gtest.h>

namespace px::secrets {
namespace {

TEST(LoginInfoCheck, OverTheJsonOfTheOtherFields) {
  TPxRecord info;
  info.setAsString(u"ClientFamily", "HOST");
  info.setAsInteger(u"RID", 0);
  // The check value covers exactly this JSON text.
  ASSERT_EQ(info.toJSON(), "{\"ClientFamily\":\"HOST\",\"RID\":0}");
  const std::string json = info.toJSON();
  const std::int32_t expected = CheckValueField(std::u16string(json.begin(), json.end()));
  SetLoginInfoCheckSum(info);
  EXPECT_EQ(info.asInteger(u"CheckSum"), expected);
  EXPECT_TRUE(LoginInfoCheckSumValid(info));
  // Setting it again replaces the old value instead of hashing it.
  SetLoginInfoCheckSum(info);
  EXPECT_EQ(info.asInteger(u"CheckSum"), expected);

  info.setAsInteger(u"RID", 1);
  EXPECT_FALSE(LoginInfoCheckSumValid(info));
  EXPECT_FALSE(LoginInfoCheckSumValid(TPxRecord()));
  EXPECT_FALSE(LoginInfoCheckSumValid(info, 1));
}

}  // namespace
}  // namespace px::secrets
