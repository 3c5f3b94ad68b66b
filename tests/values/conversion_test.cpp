/*
 * Checks how values stored in a TPxRecord convert when read as another kind: rounding and
 * truncation between numbers, currency scaled by 10000, text parsing and the texts read as false,
 * byte-level rules between the three string kinds, exact messages for impossible conversions,
 * variant reads and writes, type checks, and creating nodes by type number.
 */
#include <gtest/gtest.h>

#include "values/date_time.h"
#include "values/values.h"
#include "error_of.h"

namespace px {
namespace {

using test::errorOf;

// Floats round half to even, so 2.5 gives 2, 3.5 gives 4 and -2.5 gives -2. Currency 25000 (2.5)
// also gives 2. Dates drop the fraction, and a LargeInt keeps its low 32 bits, so 0x100000005
// reads as 5.
TEST(Conversion, NumbersBetweenKinds) {
  TPxRecord r;
  r.setAsFloat(u"f25", 2.5);
  r.setAsFloat(u"f35", 3.5);
  r.setAsFloat(u"fneg", -2.5);
  r.setAsDateTime(u"dt", 45000.75);
  r.setAsLargeInt(u"big", 0x100000005LL);
  r.setAsCurrency(u"cur", PxCurrency{25000});
  r.setAsBoolean(u"yes", true);
  r.setAsInteger(u"neg", -7);
  EXPECT_EQ(r.asInteger(u"f25"), 2);
  EXPECT_EQ(r.asInteger(u"f35"), 4);
  EXPECT_EQ(r.asInteger(u"fneg"), -2);
  EXPECT_EQ(r.asInteger(u"dt"), 45000);
  EXPECT_EQ(r.asInteger(u"big"), 5) << "narrowed by truncation";
  EXPECT_EQ(r.asInteger(u"cur"), 2);
  // Integers and floats scale by 10000 into currency, so -7 becomes -70000. True reads as 1 in
  // each numeric kind, as "T" in text and as the single byte 1.
  EXPECT_EQ(r.asCurrency(u"neg").scaled, -70000);
  EXPECT_EQ(r.asCurrency(u"f25").scaled, 25000);
  EXPECT_EQ(r.asFloat(u"cur"), 2.5);
  EXPECT_EQ(r.asInteger(u"yes"), 1);
  EXPECT_EQ(r.asFloat(u"yes"), 1.0);
  EXPECT_EQ(r.asCurrency(u"yes").scaled, 10000);
  EXPECT_EQ(r.asText(u"yes"), u"T");
  EXPECT_EQ(r.asByteArray(u"yes"), PxByteArray{1});
  EXPECT_EQ(r.asText(u"neg"), u"-7");
  EXPECT_EQ(r.asText(u"f25"), u"2.5");
  EXPECT_EQ(r.asText(u"cur"), u"2.5");
  // Day 45000 with fraction 0.75 is 2023-3-15 at 18:00, written without leading zeros. The integer
  // -7 read as Cardinal gives its two's-complement bit pattern.
  EXPECT_EQ(r.asText(u"dt"), u"2023-3-15 18:0:0.0");
  EXPECT_TRUE(r.asBoolean(u"neg"));
  EXPECT_EQ(r.asCardinal(u"neg"), 0xFFFFFFF9u);
}

// Empty text reads as 0, while text with trailing letters throws EConvertError. A wide-string date
// may carry leading zeros.
TEST(Conversion, TextToNumbersAndBooleans) {
  TPxRecord r;
  r.setAsText(u"n", u"12");
  r.setAsText(u"bad", u"12a");
  r.setAsText(u"empty", u"");
  r.setAsString(u"f", "1.25");
  r.setAsWideString(u"d", u"2024-03-05");
  EXPECT_EQ(r.asInteger(u"n"), 12);
  EXPECT_EQ(r.asInteger(u"empty"), 0);
  EXPECT_EQ(r.asFloat(u"f"), 1.25);
  EXPECT_EQ(r.asCurrency(u"f").scaled, 12500);
  EXPECT_EQ(r.asDateTime(u"d"), encodeDate(2024, 3, 5));
  EXPECT_THROW(r.asInteger(u"bad"), EConvertError);
  // These seven texts read as false, and each text in the next loop, "x" among them, reads as
  // true.
  for (const char16_t* no : {u"", u"0", u"f", u"N", u"false", u"No", u"NO"}) {
    r.setAsText(u"b", no);
    EXPECT_FALSE(r.asBoolean(u"b")) << std::string(no, no + std::char_traits<char16_t>::length(no)).size();
  }
  for (const char16_t* yes : {u"yes", u"1", u"T", u"true", u"x"}) {
    r.setAsText(u"b", yes);
    EXPECT_TRUE(r.asBoolean(u"b"));
  }
}

// asText of a String maps each byte to one unit without decoding UTF-8. asString of a Text gives
// one byte per unit (é to E9, € to 80), while its asByteArray gives UTF-8.
TEST(Conversion, BetweenTheStringKinds) {
  TPxRecord r;
  r.setAsString(u"s", "\xC3\xA9");
  EXPECT_EQ(r.asText(u"s"), u"\u00c3\u00a9") << "no re-encoding between the kinds";
  EXPECT_EQ(r.asByteArray(u"s"), (PxByteArray{0xC3, 0xA9}));
  r.setAsText(u"t", u"\u00e9\u20ac");
  EXPECT_EQ(r.asString(u"t"), "\xE9\x80");
  EXPECT_EQ(r.asByteArray(u"t"), (PxByteArray{0xC3, 0xA9, 0xE2, 0x82, 0xAC}));
  r.setAsByteArray(u"ba", PxByteArray{0x41, 0xFF});
  EXPECT_EQ(r.asString(u"ba"), "A\xFF");
  EXPECT_EQ(r.asText(u"ba"), u"A\u00ff");

  // Setters on a node of a text kind convert through UTF-8.
  TPxStringValue s;
  s.SetText(u"\u00e9");
  EXPECT_EQ(s.value(), "\xC3\xA9");
  TPxTextValue t;
  t.SetString("\xC3\xA9");
  EXPECT_EQ(t.value(), u"\u00e9");
  t.SetByteArray(PxByteArray{0xE2, 0x82, 0xAC});
  EXPECT_EQ(t.value(), u"\u20ac");
  TPxWideStringValue w;
  w.SetString("\xC3\xA9");
  EXPECT_EQ(w.value(), u"\u00e9");
}

// Each message names the stored class and the target kind. All three integer reads of a byte array
// say "Integer", while a record's or array's message names Cardinal, LargeInt and so on
// separately.
TEST(Conversion, ImpossibleConversionsNameTheClassAndKind) {
  TPxRecord r;
  r.setAsByteArray(u"ba", PxByteArray{1});
  r.setAsBoolean(u"b", true);
  r.NewRecord(u"rec");
  r.NewArray(u"arr");
  r.setAsVarName(u"v", u"name");
  r.setAsInteger(u"i", 1);
  struct Case {
    std::function<void()> call;
    const char* message;
  } cases[] = {
      {[&] { (void)r.asInteger(u"ba"); }, "Can not convert TPxByteArray to Integer."},
      {[&] { (void)r.asLargeInt(u"ba"); }, "Can not convert TPxByteArray to Integer."},
      {[&] { (void)r.asCardinal(u"ba"); }, "Can not convert TPxByteArray to Integer."},
      {[&] { (void)r.asFloat(u"ba"); }, "Can not convert TPxByteArray to Float."},
      {[&] { (void)r.asDateTime(u"b"); }, "Can not convert TPxBooleanValue to TDateTime."},
      {[&] { (void)r.asByteArray(u"i"); }, "Can not convert TPxIntegerValue to PxByteArray."},
      {[&] { (void)r.asBoolean(u"v"); }, "Can not convert TPxVariableName to Boolean."},
      {[&] { (void)r.asInteger(u"rec"); }, "Can not convert TPxRecord to Integer."},
      {[&] { (void)r.asCardinal(u"rec"); }, "Can not convert TPxRecord to Cardinal."},
      {[&] { (void)r.asLargeInt(u"arr"); }, "Can not convert TPxArray to LargeInt."},
      {[&] { (void)r.asByteArray(u"rec"); }, "Can not convert TPxRecord to ByteArray."},
      {[&] { (void)r.asByteStream(u"rec"); }, "Can not convert TPxRecord to ByteStream."},
      {[&] { (void)r.asRecord(u"arr"); }, "Can not convert TPxArray to TPxRecord."},
      {[&] { (void)r.asArray(u"i"); }, "Can not convert TPxIntegerValue to TPxArray."},
      {[&] { (void)r.asFunction(u"rec"); }, "Can not convert TPxRecord to TPxFunctionInfo."},
      {[&] { (void)r.asValue(u"rec"); }, "Can not convert TPxRecord to Variant."},
      {[&] { (void)r.asValue(u"ba"); }, "Can not convert TPxByteArray to Variant."},
      {[&] { TPxIntegerValue n; n.SetFloat(1); }, "Can not convert Float to TPxIntegerValue."},
      {[&] { TPxIntegerValue n; n.SetText(u"1"); }, "Can not convert String to TPxIntegerValue."},
      {[&] { TPxBooleanValue n; n.SetInteger(1); }, "Can not convert Integer to TPxBooleanValue."},
      {[&] { TPxBooleanValue n; n.SetLargeInt(1); }, "Can not convert Integer to TPxBooleanValue."},
      {[&] { TPxStringValue n; n.SetByteArray({}); }, "Can not convert PxByteArray to TPxStringValue."},
      {[&] { TPxByteArray n; n.SetByteStream(nullptr); }, "Can not convert TStream to TPxByteArray."},
  };
  for (const auto& c : cases) EXPECT_EQ(errorOf(c.call), c.message);
  // The text of a container is its rendering, not an error.
  EXPECT_EQ(r.asText(u"rec"), u"()");
}

// Integer reads as a 32-bit variant but Cardinal as a 64-bit one, and a String reads as PxText. A
// missing field gives an empty variant, and storing an empty variant makes the field null.
TEST(Conversion, AsValueVariants) {
  TPxRecord r;
  r.setAsInteger(u"i", 3);
  r.setAsCardinal(u"k", 3);
  r.setAsDateTime(u"d", 2.5);
  r.setAsString(u"s", "ab");
  EXPECT_EQ(r.asValue(u"i"), PxVariant(std::int32_t{3}));
  EXPECT_EQ(r.asValue(u"k"), PxVariant(std::int64_t{3}));
  EXPECT_EQ(r.asValue(u"d"), PxVariant(PxDateValue{2.5}));
  EXPECT_EQ(r.asValue(u"s"), PxVariant(PxText(u"ab")));
  EXPECT_EQ(r.asValue(u"none"), PxVariant());
  r.setAsValue(u"new", PxVariant(PxCurrency{5}));
  EXPECT_EQ(r.isType(u"new"), px_Currency);
  r.setAsValue(u"new", PxVariant());
  EXPECT_TRUE(r.isNull(u"new"));
}

// A String passes the Text, WideString and Variant checks, while an Integer fails LargeInt. A
// missing field passes only as px_Null.
TEST(Conversion, TypeChecks) {
  TPxRecord r;
  r.setAsString(u"s", "x");
  r.setAsInteger(u"i", 1);
  EXPECT_TRUE(r.CheckType(u"s", px_Text));
  EXPECT_TRUE(r.CheckType(u"s", px_WideString));
  EXPECT_TRUE(r.CheckType(u"s", px_Variant));
  EXPECT_FALSE(r.CheckType(u"s", px_Integer));
  EXPECT_FALSE(r.CheckType(u"i", px_LargeInt));
  EXPECT_TRUE(r.CheckType(u"missing", px_Null));
  EXPECT_FALSE(r.CheckType(u"missing", px_Text));
}

TEST(Conversion, ObjectFromTypeAndSetNull) {
  // Every type number from px_Variable to px_Variant yields a node of that type. px_Null yields
  // null, and 21 throws.
  for (int t = px_Variable; t <= px_Variant; ++t) {
    PxNode n = ObjectFromType(t);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->GetType(), t == px_Variant ? px_Variant : static_cast<TPxValueTypes>(t));
  }
  EXPECT_EQ(ObjectFromType(px_Null), nullptr);
  EXPECT_EQ(errorOf([] { ObjectFromType(21); }), "Unsupported object type in function ObjectFromType.");
  TPxTextValue t(u"x");
  t.SetNull();
  EXPECT_EQ(t.value(), u"");
}

}  // namespace
}  // namespace px
