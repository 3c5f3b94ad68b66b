/*
 * Exercises TPxRecord, TPxValue and TPxInfo through their public calls: field lookup and defaults,
 * auto-creation, name folding, replacement and ownership rules, copying, display text and the
 * encoded code form. Each test builds a fresh object, so no state is shared between tests. errorOf
 * runs a lambda and returns the message of the error it raises, which lets failures be compared as
 * exact strings.
 */
#include <gtest/gtest.h>

#include "values/values.h"
#include "error_of.h"

namespace px {
namespace {

using test::errorOf;

// Every reader returns an empty default for an absent name, and FieldCount stays 0, so reading
// alone never adds a field.
TEST(Record, MissingFieldsReadAsNullWithoutBeingCreated) {
  TPxRecord r;
  EXPECT_EQ(r.asInteger(u"x"), 0);
  EXPECT_EQ(r.asText(u"x"), u"");
  EXPECT_FALSE(r.asBoolean(u"x"));
  EXPECT_TRUE(r.isNull(u"x"));
  EXPECT_EQ(r.isType(u"x"), px_Null);
  EXPECT_EQ(r.asRecord(u"x"), nullptr);
  EXPECT_EQ(r.asCode(u"x"), "X=;");
  EXPECT_EQ(r.FieldCount(), 0);
}

// The lookup by "A" returns the child made for "a". The child inherits the flag, so its own
// asArray creates too. The code form shows one field at each level and an empty array.
TEST(Record, AutoCreateMakesContainersAndIsInherited) {
  TPxRecord r;
  r.setAutoCreate(true);
  TPxRecord* child = r.asRecord(u"a");
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(r.FieldCount(), 1);
  EXPECT_EQ(r.asRecord(u"A"), child);
  EXPECT_TRUE(child->AutoCreate());
  EXPECT_NE(child->asArray(u"deep"), nullptr);
  EXPECT_EQ(r.toCode(), "RE=1;a:RE=1;deep:AR=0;");
}

// "USERID" overwrites the value of "UserId" but the stored name keeps its first spelling. Only
// ASCII folds, so the two accented names stay separate fields, three in all. An index past the end
// gives an empty name.
TEST(Record, NamesAreCaseInsensitiveForAsciiAndKeepTheFirstCase) {
  TPxRecord r;
  r.setAsInteger(u"UserId", 1);
  r.setAsInteger(u"USERID", 2);
  r.setAsInteger(u"\u00e9", 3);
  r.setAsInteger(u"\u00c9", 4);
  EXPECT_EQ(r.FieldCount(), 3);
  EXPECT_EQ(r.FieldName(0), u"UserId");
  EXPECT_EQ(r.asInteger(u"userid"), 2);
  EXPECT_EQ(r.asInteger(u"\u00e9"), 3);
  EXPECT_EQ(r.FieldName(7), u"");
  EXPECT_EQ(r.toCode(), "RE=3;UserId:I=2;\xC3\xA9:I=3;\xC3\x89:I=4;");
}

// A different kind replaces the stored value. The same kind is written into the existing node,
// which the pointer comparison checks.
TEST(Record, WritingAScalarReplacesTheStoredKind) {
  TPxRecord r;
  r.setAsInteger(u"v", 12);
  r.setAsText(u"v", u"x");
  EXPECT_EQ(r.isType(u"v"), px_Text);
  TPxValueObject* node = r.asObject(u"v");
  r.setAsText(u"v", u"y");
  EXPECT_EQ(r.asObject(u"v"), node) << "same class is set in place";
}

// The lookup uses "sub" but the message names the stored spelling "Sub". The field must be set to
// null before a scalar can take its place.
TEST(Record, CompoundChildrenMustBeClearedBeforeReplacing) {
  TPxRecord r;
  r.NewRecord(u"Sub");
  EXPECT_EQ(errorOf([&] { r.setAsText(u"sub", u"x"); }),
            "Value of type TPxRecord allready assigned to \"Sub\".\r\nSet [Sub] to NULL before assigning a different object.");
  EXPECT_EQ(r.isType(u"sub"), px_Record) << "nothing changed";
  r.setIsNull(u"sub", true);
  r.setAsText(u"sub", u"x");
  EXPECT_EQ(r.asText(u"sub"), u"x");
  EXPECT_EQ(errorOf([&] { r.setAsInteger(u"", 1); }), "TPxRecord.SetObject: Fields without a name not allowed.");
}

// The record takes ownership of the unique_ptr, and the raw pointer sub keeps working because the
// record holds the object alive.
TEST(Record, HandOverDetachAndCopy) {
  TPxRecord r;
  auto owned = std::make_unique<TPxRecord>();
  TPxRecord* sub = owned.get();
  r.setAsObject(u"sub", std::move(owned));
  sub->setAsInteger(u"n", 1);
  EXPECT_EQ(r.asRecord(u"sub")->asInteger(u"n"), 1);

  // Setting asObject to null detaches: the former child survives with the caller.
  PxNode detached = r.setAsObject(u"sub", nullptr);
  // The previous child comes back as a PxNode, so the caller now owns it.
  EXPECT_EQ(detached.get(), sub);
  EXPECT_EQ(sub->asInteger(u"n"), 1);
  EXPECT_TRUE(r.isNull(u"sub"));
  EXPECT_EQ(r.FieldCount(), 1) << "the field stays, holding nothing";

  // Setting a container stores a copy; the caller keeps its own.
  r.setAsRecord(u"copy", sub);
  sub->setAsInteger(u"n", 2);
  // The copy was taken while n was 1, so the later change to sub does not reach it.
  EXPECT_EQ(r.asRecord(u"copy")->asInteger(u"n"), 1);

  // Storing the object a field already holds changes nothing.
  TPxValueObject* held = r.asObject(u"copy");
  r.setAsObject(u"copy", PxNode(held));
  EXPECT_EQ(r.asObject(u"copy"), held);
}

// copyOf reproduces the null field and the array exactly. CopyFrom refuses a target that already
// has fields. asText converts a one-element array and an integer to text.
TEST(Record, CopyAndMergeRules) {
  TPxRecord r;
  r.setAsInteger(u"a", 1);
  r.setIsNull(u"empty", true);
  r.NewArray(u"list")->setAsText(0, u"x");
  PxNode copy = r.copyOf();
  EXPECT_EQ(copy->toCode(), r.toCode());
  EXPECT_EQ(errorOf([&] { static_cast<TPxRecord&>(*copy).CopyFrom(r); }),
            "Can not merge objects. This Record already has data.");
  EXPECT_EQ(r.asText(u"list"), u"x");
  EXPECT_EQ(r.asText(u"a"), u"1");
}

// Null fields are left out and fields are joined by "; " inside parentheses. Array elements are
// concatenated with no separator, so 7 and z give "7z".
TEST(Record, DisplayText) {
  TPxRecord r;
  r.setAsInteger(u"a", 1);
  r.setIsNull(u"skip", true);
  r.setAsText(u"b", u"x");
  r.NewArray(u"c")->setAsInteger(0, 7);
  r.asArray(u"c")->setAsText(1, u"z");
  EXPECT_EQ(r.displayText(), u"(a=1; b=x; c=7z)");
}

// Extract hands back a compound child and leaves the value null. A scalar is not returned, but the
// value is still nulled.
TEST(Value, ExtractKeepsCompoundChildrenAndDestroysScalars) {
  TPxValue v;
  TPxRecord* rec = v.NewRecord();
  rec->setAsInteger(u"n", 3);
  PxNode kept = v.Extract();
  ASSERT_EQ(kept.get(), rec);
  EXPECT_EQ(rec->asInteger(u"n"), 3);
  EXPECT_TRUE(v.isNull());

  v.setAsInteger(5);
  EXPECT_EQ(v.Extract(), nullptr);
  EXPECT_TRUE(v.isNull());
}

// The record parsed from code inherits auto-create from the TPxValue. Once a compound is held,
// parsing over it fails until the value is nulled.
TEST(Value, AsCodeParsesIntoANewChildAndRefusesToOverwriteCompounds) {
  TPxValue v;
  v.setAutoCreate(true);
  v.setAsCode("RE=1;a:I=1;");
  EXPECT_TRUE(v.asRecord()->AutoCreate());
  EXPECT_EQ(errorOf([&] { v.setAsCode("I=1;"); }), "Value already assigned. Set to NULL before assigning another value.");
  v.setIsNull(true);
  v.setAsCode("I=9;");
  EXPECT_EQ(v.asInteger(), 9);
  v.setAsCode("T=1\"x\";");  // a scalar may be replaced
  EXPECT_EQ(v.asText(), u"x");
}

// A field that holds a TPxValue routes scalar writes into it. isType then reports px_Variant, and
// toCode encodes only the inner value.
TEST(Value, ContainersReadAndWriteThroughAHeldValue) {
  TPxRecord r;
  auto holder = std::make_unique<TPxValue>();
  holder->setAsInteger(4);
  r.setAsObject(u"v", std::move(holder));
  EXPECT_EQ(r.asInteger(u"v"), 4);
  r.setAsText(u"v", u"t");
  EXPECT_EQ(r.isType(u"v"), px_Variant) << "writes go through the TPxValue";
  EXPECT_EQ(r.asText(u"v"), u"t");
  EXPECT_EQ(r.toCode(), "RE=1;v:T=1\"t\";");
  EXPECT_EQ(errorOf([&] { TPxValue w; w.NewArray(); (void)w.asInteger(); }), "Unable to convert TPxArray to Integer.");
}

// Child and pointer lookups fold case like field names. Neither children nor pointers appear in
// toCode, and Clear empties both along with the fields.
TEST(Info, SideTablesOwnObjectsAndBorrowPointers) {
  TPxInfo info;
  info.setAsInteger(u"f", 1);
  TPxInfo* child = info.NewChild(u"Sub");
  child->setAsText(u"x", u"y");
  int local = 0;
  info.setAsPtr(u"p", &local);
  EXPECT_EQ(info.Child(u"SUB"), child);
  EXPECT_EQ(info.asPtr(u"P"), &local);
  EXPECT_EQ(info.ObjCount(), 1);
  EXPECT_EQ(info.Count(), 2);
  EXPECT_EQ(info.toCode(), "RE=1;f:I=1;") << "side tables are not encoded";
  info.Clear();
  EXPECT_EQ(info.Count(), 0);
  EXPECT_EQ(info.asPtr(u"p"), nullptr);
}

}  // namespace
}  // namespace px
