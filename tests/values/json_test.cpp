/*
 * Checks JSON rendering: records as objects in field order, scalar forms, escaping of text and
 * names, exceptions as an error object, data sets as field and row lists, and functions as method
 * calls.
 */
#include <gtest/gtest.h>

#include "values/date_time.h"
#include "values/values.h"

namespace px {
namespace {

// Currency 15000 renders as 1.5, a date as ISO text and date 0 as an empty string. Bytes render as
// Base64, and an array as a list with null for its unset index 0.
TEST(Json, RecordExampleAndScalars) {
  TPxRecord r;
  r.setAsText(u"user", u"abc");
  r.setAsInteger(u"id", 5);
  EXPECT_EQ(r.toJSON(), R"({"user":"abc","id":5})");

  TPxRecord all;
  all.setAsBoolean(u"t", true);
  all.setAsBoolean(u"f", false);
  all.setAsFloat(u"x", 0.25);
  all.setAsFloat(u"z", 0);
  all.setAsCurrency(u"c", PxCurrency{15000});
  all.setAsDateTime(u"d", encodeDate(2024, 3, 5) + 0.5);
  all.setAsDateTime(u"d0", 0);
  all.setAsByteArray(u"b", PxByteArray{'M', 'a', 'n', 'y'});
  all.setIsNull(u"n", true);
  all.NewArray(u"a")->setAsInteger(1, 2);
  EXPECT_EQ(all.toJSON(),
            R"({"t":true,"f":false,"x":0.25,"z":0,"c":1.5,"d":"2024-03-05T12:00:00","d0":"","b":"TWFueQ==",)"
            R"("n":null,"a":[null,2]})");
}

TEST(Json, TextEscaping) {
  TPxTextValue t(u"a/b\"c\\d\b\t\n\f\r\x01\u00e9\u0627~\x7f");
  EXPECT_EQ(t.toJSON(), R"("a\/b\"c\\d\b\t\n\f\r\u0001\u00e9\u0627~\u007f")");
  // String contents are escaped per stored byte, without UTF-8 decoding.
  TPxStringValue s("\xC3\xA9");
  EXPECT_EQ(s.toJSON(), R"("\u00c3\u00a9")");
  TPxRecord r;
  r.setAsInteger(u"a/b", 1);
  EXPECT_EQ(r.toJSON(), R"({"a\/b":1})");
}

TEST(Json, ExceptionDataSetAndFunctionTemplates) {
  TPxExceptionValue e(3, u"no");
  EXPECT_EQ(e.toJSON(), R"({"error":{"code":3,"message":"no"}})");
  e.Data().setAsText(u"x");
  EXPECT_EQ(e.toJSON(), R"({"error":{"code":3,"message":"no","data":"x"}})");

  TPxDataSet ds;
  ds.setFieldSize(u"name", 20);
  ds.setFieldRequired(u"name", true);
  ds.setAsString(u"name", "a");
  ds.setAsInteger(u"n", 7);
  ds.Append();
  // Size and req appear only when set, and the empty appended row renders as null.
  EXPECT_EQ(ds.toJSON(),
            R"({"\/dsfields":[{"name":"name","type":"S","size":20,"req":true},{"name":"n","type":"I"}],)"
            R"("\/dsrows":[["a",7],null]})");

  struct Case {
    std::u16string reqID;
    const char* id;
  } ids[] = {{u"", "null"}, {u"17", "17"}, {u"-4", "-4"}, {u"a1", "\"a1\""}};
  // An empty request id renders as null, integer text as a number and other text as a quoted
  // string.
  for (const auto& c : ids) {
    TPxFunctionInfo f(u"Get");
    f.setreqID(c.reqID);
    EXPECT_EQ(f.toJSON(), std::string(R"({"method":"Get","params":[],"id":)") + c.id + "}");
  }
  TPxFunctionInfo f(u"Put");
  f.setAsInteger(u"a", 1);
  EXPECT_EQ(f.toJSON(), R"({"method":"Put","params":[{"a":1}],"id":null})");
  TPxFunctionInfo p(u"Sum");
  p.Par()->setAsInteger(0, 1);
  p.Par()->setAsInteger(1, 2);
  EXPECT_EQ(p.toJSON(), R"({"method":"Sum","params":[1,2],"id":null})");
  // With reqVer 0 only the parameters render, and the code form drops its FC part.
  p.setreqVer(0);
  EXPECT_EQ(p.toJSON(), R"({"params":[1,2]})");
  EXPECT_EQ(p.toCode(), "RE=1;params:AR=2;I=1;I=2;");
}

}  // namespace
}  // namespace px
