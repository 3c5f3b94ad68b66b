/*
 * Pins down the text code form that toCode writes and ObjectFromCode and the FromCode methods
 * read. Each node is a type tag, "=", a body and ";". Text bodies carry a UTF-8 byte length and a
 * quoted payload, and containers give a count followed by their children. Besides round trips and
 * exact reader errors, the tests cover huge counts, the 1000-level depth bound, node and depth
 * limits that raise EPxLimit, positional reads, and refusing to merge into a used node.
 */
#include <gtest/gtest.h>

#include "values/date_time.h"
#include "values/values.h"

namespace px {
namespace {

// Returns the EPxInfo message of a failed read, or "(no error)" when the text decodes. Other
// exceptions propagate.
std::string readError(std::string_view text) {
  try {
    ObjectFromCode(text);
  } catch (const EPxInfo& e) {
    return e.what();
  }
  return "(no error)";
}

// The 35 characters are "FC=Login;" followed by the record with its "RE=2;" count. Integer 0
// writes as the empty form "I=;". The read-back function reports reqVer 1 and finds "USER"
// regardless of case.
TEST(CodeFormat, WorkedExamples) {
  TPxFunctionInfo login(u"Login");
  login.setAsText(u"user", u"abc");
  login.setAsInteger(u"id", 5);
  EXPECT_EQ(login.toCode(), "FC=Login;RE=2;user:T=3\"abc\";id:I=5;");
  EXPECT_EQ(login.toCode().size(), 35u);

  TPxRecord params;
  params.setAsText(u"user", u"abc");
  params.setAsInteger(u"id", 5);
  EXPECT_EQ(params.toCode(), "RE=2;user:T=3\"abc\";id:I=5;");

  TPxArray a;
  a.setAsInteger(0, 1);
  a.setAsInteger(1, 0);
  EXPECT_EQ(a.toCode(), "AR=2;I=1;I=;");

  auto back = TPxFunctionInfo::FromCode(login.toCode());
  EXPECT_EQ(back->FunctionName(), u"Login");
  EXPECT_EQ(back->reqVer(), 1);
  EXPECT_EQ(back->asText(u"USER"), u"abc");
  EXPECT_EQ(back->asInteger(u"id"), 5);
}

// False, zero and empty values write no body ("B=;", "I=;", "T=;", "BA=;") yet read back as their
// own kind, as i0 does. Currency is scaled by 10000, so -125000 writes as -12.5.
TEST(CodeFormat, EveryScalarKindAndItsEmptyForm) {
  TPxRecord r;
  r.setAsBoolean(u"b1", true);
  r.setAsBoolean(u"b0", false);
  r.setAsInteger(u"i", -42);
  r.setAsInteger(u"i0", 0);
  r.setAsCardinal(u"k", 4000000000u);
  r.setAsLargeInt(u"l", -9000000000LL);
  r.setAsOID(u"o", 77);
  r.setAsFloat(u"f", 1.5e20);
  r.setAsCurrency(u"c", PxCurrency{-125000});
  r.setAsDateTime(u"d", encodeDate(2024, 3, 5) + 0.5);
  r.setAsText(u"t", u"");
  r.setAsString(u"s", std::string("\0\xff", 2));
  r.setAsWideString(u"w", u"a\u0627");
  r.setAsVarName(u"v", u"x");
  r.setAsByteArray(u"ba", PxByteArray{});
  r.setAsByteArray(u"bb", PxByteArray{1, 2});
  r.setIsNull(u"n", true);
  // Wide strings write two bytes per UTF-16 unit, low byte first, so "a" and U+0627 give the bytes
  // 'a', 0, 0x27, 0x06. The length constructor keeps the embedded zero.
  std::string wide("w:W=4\"a\0\x27\x06\";", 12);
  std::string expected = "RE=17;b1:B=T;b0:B=;i:I=-42;i0:I=;k:K=4000000000;l:L=-9000000000;o:O=77;f:F=1.5E20;c:C=-12.5;"
             "d:D=2024-3-5 12:0:0.0;t:T=;s:S=2\"" + std::string("\0\xff", 2) + "\";" + wide +
             "v:V=1\"x\";ba:BA=;bb:BA=2\"\x01\x02\";n:X=;";
  EXPECT_EQ(r.toCode(), expected);

  auto back = TPxRecord::FromCode(expected);
  EXPECT_EQ(back->toCode(), expected);
  EXPECT_TRUE(back->asBoolean(u"b1"));
  EXPECT_FALSE(back->asBoolean(u"b0"));
  EXPECT_EQ(back->isType(u"i0"), px_Integer);
  EXPECT_EQ(back->asInteger(u"i0"), 0);
  EXPECT_EQ(back->asCardinal(u"k"), 4000000000u);
  EXPECT_EQ(back->asLargeInt(u"l"), -9000000000LL);
  EXPECT_EQ(back->isType(u"o"), px_OID);
  EXPECT_EQ(back->asFloat(u"f"), 1.5e20);
  EXPECT_EQ(back->asCurrency(u"c").scaled, -125000);
  EXPECT_EQ(back->asText(u"t"), u"");
  EXPECT_EQ(back->asString(u"s"), std::string("\0\xff", 2));
  EXPECT_EQ(back->asWideString(u"w"), u"a\u0627");
  EXPECT_EQ(back->asByteArray(u"bb"), (PxByteArray{1, 2}));
  EXPECT_TRUE(back->isNull(u"n"));
  EXPECT_EQ(back->FieldCount(), 17);
}

// The length 8 is the UTF-8 byte count of four two-byte letters, not the four UTF-16 units.
TEST(CodeFormat, TextLengthCountsUtf8Bytes) {
  TPxTextValue t(u"\u0633\u0644\u0627\u0645");  // four Arabic letters, two bytes each
  EXPECT_EQ(t.toCode(), "T=8\"\xD8\xB3\xD9\x84\xD8\xA7\xD9\x85\";");
  auto back = ObjectFromCode(t.toCode());
  EXPECT_EQ(static_cast<TPxTextValue&>(*back).value(), t.value());
}

// A name containing a colon is written in the length form ":3"a:b"". A plain name goes in UTF-8
// before the colon, with é taking two bytes.
TEST(CodeFormat, FieldNamesWithColonsUseTheLengthForm) {
  TPxRecord r;
  r.setAsInteger(u"a:b", 1);
  r.setAsInteger(u"\u00e9", 2);
  EXPECT_EQ(r.toCode(), "RE=2;:3\"a:b\":I=1;\xC3\xA9:I=2;");
  auto back = TPxRecord::FromCode(r.toCode());
  EXPECT_EQ(back->FieldName(0), u"a:b");
  EXPECT_EQ(back->asInteger(u"a:b"), 1);
  EXPECT_EQ(back->asInteger(u"\u00e9"), 2);
}

// The body is "#code:message". Data follows after a blank line, the marker and another blank line,
// in its own code form, and the outer length counts all of it. A default exception writes an empty
// body.
TEST(CodeFormat, ExceptionWithCodeAndData) {
  TPxExceptionValue e(5, u"boom");
  EXPECT_EQ(e.toCode(), "E=7\"#5:boom\";");
  e.Data().setAsInteger(7);
  std::string content = "#5:boom\r\n\r\n--=:eRr.dAtA:=--\r\n\r\nI=7;";
  EXPECT_EQ(e.toCode(), "E=" + std::to_string(content.size()) + "\"" + content + "\";");
  auto back = ObjectFromCode(e.toCode());
  auto& be = static_cast<TPxExceptionValue&>(*back);
  EXPECT_EQ(be.Code(), 5);
  EXPECT_EQ(be.Message(), u"boom");
  ASSERT_TRUE(be.hasData());
  EXPECT_EQ(be.Data().asInteger(), 7);
  EXPECT_EQ(TPxExceptionValue().toCode(), "E=;");
}

// The text between "#" and the first colon becomes the code only when it is an integer. Otherwise
// the code stays 0 and the whole text is the message. Later colons stay in the message.
TEST(CodeFormat, ExceptionTextSplitting) {
  struct Case {
    std::string content;
    std::int64_t code;
    std::u16string message;
  } cases[] = {
      {"#12:bad", 12, u"bad"},
      {"#-3:neg:x", -3, u"neg:x"},
      {"#12", 12, u""},
      {"#x1:bad", 0, u"#x1:bad"},
      {"plain", 0, u"plain"},
      // Undecodable data stays in the message, marker and all.
      {"m\r\n\r\n--=:eRr.dAtA:=--\r\n\r\nZZ=;", 0, u"m\r\n\r\n--=:eRr.dAtA:=--\r\n\r\nZZ=;"},
  };
  for (const auto& c : cases) {
    auto node = ObjectFromCode("E=" + std::to_string(c.content.size()) + "\"" + c.content + "\";");
    auto& e = static_cast<TPxExceptionValue&>(*node);
    EXPECT_EQ(e.Code(), c.code) << c.content;
    EXPECT_EQ(e.Message(), c.message) << c.content;
  }
}

TEST(CodeFormat, DataSetWithFieldTypesAndRows) {
  TPxDataSet ds;
  ds.setFieldSize(u"name", 20);
  ds.setFieldRequired(u"name", true);
  ds.Append();
  ds.setAsString(u"name", "a");
  ds.setAsInteger(u"n", 7);
  ds.Append();
  std::string code = "DS=2;name:S,20,T;n:I,0,F;ROWS=2;AR=2;S=1\"a\";I=7;X=;";
  EXPECT_EQ(ds.toCode(), code);
  auto back = TPxDataSet::FromCode(code);
  EXPECT_EQ(back->toCode(), code);
  EXPECT_EQ(back->FieldType(u"N"), ft_Integer);
  EXPECT_EQ(back->FieldSize(u"name"), 20);
  EXPECT_TRUE(back->FieldRequired(u"name"));
  EXPECT_EQ(back->RowCount(), 2);
  EXPECT_EQ(back->Row(), 0);
  EXPECT_EQ(back->asString(u"name"), "a");
  back->Next();
  EXPECT_TRUE(back->isNull(u"name"));
  EXPECT_EQ(TPxDataSet().toCode(), "DS=0;ROWS=0;");
}

// Container reader messages carry 3, the offset just after their two-letter tag and "=". Trailing
// text after a complete node is reported at the offset where it starts, here 11.
TEST(CodeFormat, ReaderErrors) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"", "No more data. Starting position beyond end-of-String."},
      {"I", "Not enough data to include type info."},
      {"IXX;", "Object type specifier not found."},
      {"Q=1;", "Unknown object type specifier at 0: Q"},
      {"ZZ=1;", "Unknown object type specifier at 0: ZZ"},
      {"I=5", "End Mark not found."},
      {"T=\"abc\";", "Length value missing."},
      {"T=3abc\";", "String START-MARK missing."},
      {"T=30\"abc\";", "Not enough data."},
      {"T=99999999999999999999999\"a\";", "Not enough data."},
      {"T=2\"abc\";", "String END-MARK missing."},
      {"T=3\"abc\"", "END-MARK missing."},
      {"FC=Login", "COMMAND END-MARK missing."},
      {"RE=1;name", "NAME END-MARK missing."},
      {"RE=;", "TPxRecord.from_Code(3): Field Count missing."},
      {"AR=x;", "TPxArray.from_Code(3): Field Count missing."},
      {"DS=1;a:QQ,0,F;ROWS=0;", "Unknown Field Type specifier \"QQ\"."},
      {"DS=1;a:S;", "MID-MARK missing."},
      {"DS=0;ROWS=;", "TPxDataSet.from_Code(3): Row Count missing."},
      {"DS=0;RE=0;", "Expected object type specifier not found."},
      {"I=12x;", "'12x' is not a valid integer value"},
      {"I=99999999999;", "'99999999999' is not a valid integer value"},
      {"F=1,5;", "'1,5' is not a valid floating point value"},
      {"RE=1;a:I=1;;", "TPxValueObject.ObjectFromCode @11: String contains more data than expected."},
      {"RE=2;a:I=1;", "NAME END-MARK missing."},
      {"RE=1;::I=1;", "TPxRecord.SetObject: Fields without a name not allowed."},
      {"RE=1;:I=1;", "Length value missing."},
  };
  for (const auto& c : cases) EXPECT_EQ(readError(c.text), c.message) << c.text;
}

// Counts far larger than the text can hold fail with the ordinary end-of-data or missing-mark
// errors. A count too large for an integer is reported as missing.
TEST(CodeFormat, HugeCountsFailWithoutAllocatingForThem) {
  EXPECT_EQ(readError("AR=4000000000;I=1;"), "No more data. Starting position beyond end-of-String.");
  EXPECT_EQ(readError("RE=999999999999;a:I=1;"), "NAME END-MARK missing.");
  EXPECT_EQ(readError("AR=99999999999999999999999;"), "TPxArray.from_Code(3): Field Count missing.");
}

// depth-1 one-element arrays wrap an empty one, at five characters per level.
std::string nestedArrays(int depth) {
  std::string s;
  for (int i = 0; i < depth - 1; ++i) s += "AR=1;";
  return s + "AR=0;";
}

TEST(CodeFormat, NestingDepthIsLimitedTo1000) {
  EXPECT_NO_THROW(ObjectFromCode(nestedArrays(1000)));
  std::string deep = nestedArrays(1001);
  std::string message = readError(deep);
  EXPECT_NE(message.find("TPxArray.from_Code("), std::string::npos) << message;
  EXPECT_NE(message.find("): Exceeded max allowed Nesting Depth."), std::string::npos);
  // Exception data counts as nesting too.
  std::string e = "I=1;";
  // Each round makes the text the data of an exception whose message is "m". The number 25 is the
  // length of "m", the two blank lines and the marker placed before the data.
  for (int i = 0; i < 1100; ++i) e = "E=" + std::to_string(e.size() + 25) + "\"m\r\n\r\n--=:eRr.dAtA:=--\r\n\r\n" + e + "\";";
  EXPECT_NO_THROW(ObjectFromCode(e));
  // Cutting 50000 levels off at 250000 characters leaves arrays both too deep and incomplete.
  // Whichever error comes first, it must be an EPxInfo.
  EXPECT_THROW(ObjectFromCode(nestedArrays(100000).substr(0, 5 * 50000)), EPxInfo);
}

// TPxDecodeLimits{5, 3} allows five nodes and three levels. An array counts as a node alongside
// its elements.
TEST(CodeFormat, LimitedReadingCountsEveryNodeAndBoundsTheDepth) {
  const TPxDecodeLimits limits{5, 3};
  struct Case {
    std::string text;
    bool fits;
  } cases[] = {
      {"AR=4;X=;X=;X=;X=;", true},   // the array and four nulls: five nodes
      {"AR=5;X=;X=;X=;X=;X=;", false},
      {"FC=desk;RE=2;a:I=1;b:I=2;", true},
      {"FC=f;RE=1;a:RE=1;b:RE=1;c:RE=0;", false},  // four deep
      {"FC=f;RE=1;a:RE=1;b:RE=0;", true},
  };
  for (const auto& c : cases) {
    if (c.fits) EXPECT_NO_THROW(ObjectFromCode(c.text, limits)) << c.text;
    else EXPECT_THROW(ObjectFromCode(c.text, limits), EPxLimit) << c.text;
  }
  EXPECT_THROW(ObjectFromCode("AR=2;X=;", limits), EPxInfo);  // malformed is not a limit
  // EPxLimit is caught first, so a limit error is told apart from a plain EPxInfo.
  try {
    ObjectFromCode("AR=2;X=;", limits);
  } catch (const EPxLimit&) {
    ADD_FAILURE() << "malformed text reported as a limit";
  } catch (const EPxInfo&) {
  }
  // A bomb of tiny values stops at the limit, and the limit ends with the read.
  std::string bomb = "AR=1000000;";
  for (int i = 0; i < 1000000; ++i) bomb += "X=;";
  EXPECT_THROW(ObjectFromCode(bomb, TPxDecodeLimits{1000, 10}), EPxLimit);
  // A flat array is a single level, so without node limits the million nulls read.
  EXPECT_NO_THROW(ObjectFromCode(bomb));
}

// Each positional read takes one node from pos and leaves pos just past it, 4 after "I=1;". A
// failure inside "AR=1;Q=1;" leaves pos at the array's start. The single-text form rejects the
// wrong tag and a trailing space.
TEST(CodeFormat, PositionalReadingStopsAfterEachNodeAndRestoresOnFailure) {
  std::string body = "I=1;RE=1;a:T=1\"x\";X=;AR=1;Q=1;";
  std::size_t pos = 0;
  auto first = TPxValue::FromCode(body, pos, kMaxCodeDepth);
  EXPECT_EQ(first->asInteger(), 1);
  EXPECT_EQ(pos, 4u);
  auto second = TPxRecord::FromCode(body, pos, kMaxCodeDepth);
  EXPECT_EQ(second->asText(u"a"), u"x");
  auto third = TPxValue::FromCode(body, pos, kMaxCodeDepth);
  EXPECT_TRUE(third->isNull());
  std::size_t before = pos;
  EXPECT_THROW(TPxValue::FromCode(body, pos, kMaxCodeDepth), EPxInfo);
  EXPECT_EQ(pos, before);
  EXPECT_THROW(TPxArray::FromCode("RE=0;"), EPxInfo);
  EXPECT_THROW(TPxValue::FromCode("RE=0; "), EPxInfo);
}

TEST(CodeFormat, MergingIntoUsedNodesFails) {
  TPxRecord r;
  r.setAsInteger(u"a", 1);
  std::size_t pos = 0;
  EXPECT_THROW(
      {
        try {
          // The record already holds a field, so from_Code must refuse before changing it.
          r.from_Code("RE=0;", pos, 10);
        } catch (const EPxInfo& e) {
          EXPECT_STREQ(e.what(), "Can not merge Record data. TPxRecord object is already in use.");
          // The EPxInfo is rethrown so that EXPECT_THROW still sees it after the message check.
          throw;
        }
      },
      EPxInfo);
  EXPECT_EQ(r.asInteger(u"a"), 1) << "a failed merge keeps the data";
}

}  // namespace
}  // namespace px
