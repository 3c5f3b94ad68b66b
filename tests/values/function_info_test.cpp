/*
 * Checks the positional parameter array of TPxFunctionInfo and how map moves entries between it
 * and named fields. It also checks that copyOf keeps name, request id and fields, while Clear
 * empties all three and the local record.
 */
#include <gtest/gtest.h>

#include "values/values.h"

namespace px {
namespace {

// A single value stored under "params" becomes element 0. map(1, "name") moves element 1 out to a
// field, while the true flag copies "other" into position 3 and keeps the field.
TEST(FunctionInfo, PositionalParameters) {
  TPxFunctionInfo f(u"Sum");
  EXPECT_EQ(f.parCount(), 0);
  f.setAsInteger(u"params", 4);
  EXPECT_EQ(f.parCount(), 1);
  TPxArray* par = f.Par();
  ASSERT_NE(par, nullptr);
  EXPECT_EQ(par->Count(), 1);
  EXPECT_EQ(par->asInteger(0), 4) << "a single value becomes the first element";
  par->setAsText(1, u"b");
  EXPECT_EQ(f.parCount(), 2);

  f.map(1, u"name");
  EXPECT_EQ(f.asText(u"name"), u"b");
  EXPECT_EQ(f.Par()->Count(), 1) << "moved out of the last position";
  f.setAsInteger(u"other", 8);
  f.map(3, u"other", true);
  EXPECT_EQ(f.Par()->asInteger(3), 8);
  EXPECT_EQ(f.asInteger(u"other"), 8);
}

TEST(FunctionInfo, ClearCopyAndLocal) {
  TPxFunctionInfo f(u"Call");
  f.setreqID(u"7");
  f.setAsInteger(u"a", 1);
  f.Local().setAsInteger(u"mine", 1);
  PxNode copy = f.copyOf();
  auto& c = static_cast<TPxFunctionInfo&>(*copy);
  EXPECT_EQ(c.FunctionName(), u"Call");
  EXPECT_EQ(c.reqID(), u"7");
  EXPECT_EQ(c.toCode(), f.toCode());
  f.Clear();
  EXPECT_EQ(f.FunctionName(), u"");
  EXPECT_EQ(f.FieldCount(), 0);
  EXPECT_TRUE(f.Local().isNull(u"mine"));
  EXPECT_EQ(f.toCode(), "FC=;RE=0;");
}

}  // namespace
}  // namespace px
