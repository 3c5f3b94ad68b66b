/*
 * Checks how TPxArray grows and shrinks on writes, where the TPxDataSet cursor may stand and which
 * moves raise errors, how a field takes its type from the first value stored, and what copies and
 * code forms give. Errors are compared by their exact message through errorOf.
 */
#include <gtest/gtest.h>

#include "values/values.h"
#include "error_of.h"

namespace px {
namespace {

using test::errorOf;

// Writing index 3 makes four elements, with 0 to 2 null. Clearing the last one drops the length by
// one, to 3, and not past the null at index 2.
TEST(Array, GrowsOnWriteAndShrinksWhenTheLastElementIsCleared) {
  TPxArray a;
  a.setAsInteger(3, 9);
  EXPECT_EQ(a.Count(), 4);
  EXPECT_TRUE(a.isNull(1));
  EXPECT_EQ(a.asInteger(10), 0) << "reading beyond the end reads null";
  a.setIsNull(1, true);
  EXPECT_EQ(a.Count(), 4) << "a middle element keeps the length";
  a.setIsNull(3, true);
  EXPECT_EQ(a.Count(), 3);
  EXPECT_EQ(errorOf([&] { a.setAsInteger(-1, 1); }), "TPxArray.SetObject: index lower than 0 (zero) not allowed.");
  // The record at index 0 blocks the integer write. The code form lists the empty record and two
  // nulls.
  a.NewRecord(0);
  EXPECT_EQ(errorOf([&] { a.setAsInteger(0, 1); }),
            "Value of type TPxRecord allready assigned at index 0.\r\nSet [0] to NULL before assigning a different object.");
  EXPECT_EQ(a.toCode(), "AR=3;RE=0;X=;X=;");
}

// Append moves the cursor to the new row. Row ranges from -1, before the first row, to RowCount,
// after the last, and Prior and Next stop at those ends.
TEST(DataSet, CursorMovesWithinBounds) {
  TPxDataSet ds;
  EXPECT_TRUE(ds.Empty());
  EXPECT_TRUE(ds.Bof());
  EXPECT_TRUE(ds.Eof());
  for (int i = 0; i < 3; ++i) {
    ds.Append();
    ds.setAsInteger(u"n", i);
  }
  EXPECT_EQ(ds.RowCount(), 3);
  EXPECT_EQ(ds.Row(), 2);
  ds.First();
  EXPECT_FALSE(ds.Bof());
  // Field lookup ignores case.
  EXPECT_EQ(ds.asInteger(u"N"), 0);
  ds.Prior();
  EXPECT_EQ(ds.Row(), -1);
  EXPECT_TRUE(ds.Bof());
  ds.Prior();
  EXPECT_EQ(ds.Row(), -1) << "Prior stops before the first row";
  EXPECT_EQ(errorOf([&] { ds.setAsInteger(u"n", 1); }), "TPxDataSet.SetObject: Row index beyond Bof.");
  EXPECT_EQ(errorOf([&] { ds.Delete(); }), "Can not delete a row before first row.");
  EXPECT_EQ(errorOf([&] { ds.setRow(-2); }), "Can not move to a Row beyond Bof, index out of bounds.");
  ds.Last();
  ds.Next();
  EXPECT_TRUE(ds.Eof());
  ds.Next();
  EXPECT_EQ(ds.Row(), 3) << "Next stops after the last row";
  EXPECT_EQ(errorOf([&] { ds.Delete(); }), "Can not delete a row after last row.");
  // Deleting row 2 leaves the cursor on the new last row.
  ds.Last();
  ds.Delete();
  EXPECT_EQ(ds.Row(), 1) << "deleting the last row steps back";
  EXPECT_EQ(ds.asInteger(u"n"), 1);
  // From row 6 of three rows, Insert pads rows 3 to 5 with empty rows and then adds row 6.
  ds.First();
  ds.Insert();
  EXPECT_EQ(ds.RowCount(), 3);
  EXPECT_TRUE(ds.isNull(u"n"));
  ds.setRow(6);
  ds.Insert();
  EXPECT_EQ(ds.RowCount(), 7) << "inserting beyond the end appends empty rows up to it";
  EXPECT_EQ(errorOf([&] { ds.setAsInteger(u"", 1); }),
            "TPxDataSet.SetObject: Fields without a name not allowed. Set Field Data by using a Field Name.");
}

// Cardinal and OID both give ft_Largeint, and a variable name leaves the type ft_Unknown.
TEST(DataSet, FieldTypesFollowTheFirstStoredValue) {
  struct Case {
    std::function<void(TPxDataSet&)> store;
    TPxFieldTypes type;
  } cases[] = {
      {[](TPxDataSet& d) { d.setAsText(u"f", u"x"); }, ft_String},
      {[](TPxDataSet& d) { d.setAsWideString(u"f", u"x"); }, ft_WideString},
      {[](TPxDataSet& d) { d.setAsCardinal(u"f", 1); }, ft_Largeint},
      {[](TPxDataSet& d) { d.setAsOID(u"f", 1); }, ft_Largeint},
      {[](TPxDataSet& d) { d.setAsByteArray(u"f", {}); }, ft_Blob},
      {[](TPxDataSet& d) { d.NewRecord(u"f"); }, ft_ADT},
      {[](TPxDataSet& d) { d.NewArray(u"f"); }, ft_Array},
      {[](TPxDataSet& d) { d.setAsVarName(u"f", u"v"); }, ft_Unknown},
  };
  for (const auto& c : cases) {
    TPxDataSet ds;
    c.store(ds);
    EXPECT_EQ(ds.FieldType(u"f"), c.type);
  }
  TPxDataSet ds;
  ds.setAsInteger(u"f", 1);
  ds.setIsNull(u"f", true);
  ds.setAsText(u"f", u"now text");
  EXPECT_EQ(ds.FieldType(u"f"), ft_Integer) << "only a field without a type takes one";
}

// The nested error puts the field position fld#0 before the message. The copy's code form matches
// the original's.
TEST(DataSet, RowDataAndCopy) {
  TPxDataSet ds;
  ds.setAsInteger(u"a", 1);
  ds.setAsText(u"b", u"x");
  ASSERT_NE(ds.RowData(), nullptr);
  EXPECT_EQ(ds.RowData()->Count(), 2);
  PxNode copy = ds.copyOf();
  EXPECT_EQ(copy->toCode(), ds.toCode());
  TPxDataRow row;
  EXPECT_EQ(errorOf([&] { (void)row.toCode(); }), "to_Code method not available for TPxDataRow");
  TPxRecord holder;
  holder.setAsObject(u"r", std::make_unique<TPxDataRow>());
  EXPECT_EQ(errorOf([&] { (void)holder.toCode(); }), "fld#0 EPxInfo: to_Code method not available for TPxDataRow");
}

}  // namespace
}  // namespace px
