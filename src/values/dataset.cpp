/*
 * Implements a table of named, typed fields and of rows, where each row is a TPxArray whose
 * element i holds field i. FFields keeps field definitions in the order they were defined. FIndex,
 * a set of positions into FFields ordered by compareFolded on the names, finds a field by name.
 * Writing a value defines its field on first use and, while the type is still ft_Unknown, takes
 * the type from that value. The cursor FRow selects the row that GetObject and SetObject act on,
 * and Append, Insert and Delete move or shift it. TPxDataSet writes the code form, and readCode
 * parses it back, clearing everything if it fails.
 */
#include "values/dataset.h"

#include "values/code_format.h"
#include "values/errors.h"
#include "values/json_writer.h"
#include "values/number_text.h"
#include "values/text.h"
#include "values/values.h"

namespace px {

namespace {

// Indexed by TPxFieldTypes when writing; readCode maps a code back to its index by linear search.
constexpr const char* kFieldTypeCodes[kFieldTypeCount] = {
    "U",  "S",  "SI", "I",  "WI", "B",  "F",  "C",  "BC", "DD", "T",  "D",  "BY", "VB", "AI", "O",  "M",  "G",
    "FM", "PO", "DO", "TB", "CU", "FC", "W",  "L",  "AD", "AR", "RF", "DS", "OB", "OC", "V",  "IT", "ID", "GU",
    "DT", "FB", "WC", "WM", "OT", "OI", "WL", "SH", "BB", "FE", "CO", "PA", "ST", "TO", "OJ", "SN"};

}  // namespace

// A type outside the table is written with the code at index 0.
const char* fieldTypeCode(TPxFieldTypes t) { return t >= 0 && t < kFieldTypeCount ? kFieldTypeCodes[t] : "U"; }

// Several value types share a field type: Cardinal, LargeInt and OID all become ft_Largeint. Types
// not listed, such as null or variables, give ft_Unknown.
TPxFieldTypes fieldTypeForValue(TPxValueTypes t) {
  switch (t) {
    case px_Exception:
    case px_Text:
    case px_String: return ft_String;
    case px_WideString: return ft_WideString;
    case px_Boolean: return ft_Boolean;
    case px_Integer: return ft_Integer;
    case px_Cardinal:
    case px_LargeInt:
    case px_OID: return ft_Largeint;
    case px_Float: return ft_Float;
    case px_Currency: return ft_Currency;
    case px_DateTime: return ft_DateTime;
    case px_ByteStream:
    case px_ByteArray: return ft_Blob;
    case px_Array: return ft_Array;
    case px_Record: return ft_ADT;
    case px_DataSet: return ft_DataSet;
    default: return ft_Unknown;
  }
}

// A transparent comparator over positions in FFields. FIndex can then hold plain numbers yet be
// searched by a name, and two names that compareFolded rates equal count as the same field.
bool TPxDataRow::IndexLess::operator()(std::uint32_t a, std::uint32_t b) const {
  return compareFolded((*fields)[a].name, (*fields)[b].name) < 0;
}
bool TPxDataRow::IndexLess::operator()(std::uint32_t a, PxTextView b) const {
  return compareFolded((*fields)[a].name, b) < 0;
}
bool TPxDataRow::IndexLess::operator()(PxTextView a, std::uint32_t b) const {
  return compareFolded(a, (*fields)[b].name) < 0;
}

// The index reads names through a pointer to this object's own FFields.
TPxDataRow::TPxDataRow() : FIndex(IndexLess{&FFields}) {}
TPxDataRow::~TPxDataRow() = default;

// An index out of range gives an empty name.
PxText TPxDataRow::FieldName(int index) const {
  return index >= 0 && index < FieldCount() ? FFields[static_cast<std::size_t>(index)].name : PxText();
}

int TPxDataRow::FieldIndex(PxTextView name) const {
  auto it = FIndex.find(name);
  return it == FIndex.end() ? -1 : static_cast<int>(*it);
}

// A name matching an existing field under compareFolded returns that field, so duplicates are
// never added. A new position is inserted only after push_back, because the comparator must
// already find its name.
int TPxDataRow::defineField(PxTextView name) {
  if (int i = FieldIndex(name); i >= 0) return i;
  FFields.push_back(FieldDef{PxText(name)});
  FIndex.insert(static_cast<std::uint32_t>(FFields.size() - 1));
  return FieldCount() - 1;
}

// An unknown name reads as ft_Unknown here, as size 0 in FieldSize and as false in FieldRequired.
TPxFieldTypes TPxDataRow::FieldType(PxTextView name) const {
  int i = FieldIndex(name);
  return i < 0 ? ft_Unknown : FFields[static_cast<std::size_t>(i)].type;
}
int TPxDataRow::FieldSize(PxTextView name) const {
  int i = FieldIndex(name);
  return i < 0 ? 0 : FFields[static_cast<std::size_t>(i)].size;
}
bool TPxDataRow::FieldRequired(PxTextView name) const {
  int i = FieldIndex(name);
  return i >= 0 && FFields[static_cast<std::size_t>(i)].required;
}

namespace {
void requireName(PxTextView name) {
  if (name.empty())
    throw EPxInfo("TPxDataSet.SetObject: Fields without a name not allowed. Set Field Data by using a Field Name.");
}
}  // namespace

// Each setter defines the field if it does not exist yet.
void TPxDataRow::setFieldType(PxTextView name, TPxFieldTypes t) {
  requireName(name);
  FFields[static_cast<std::size_t>(defineField(name))].type = t;
}
void TPxDataRow::setFieldSize(PxTextView name, int size) {
  requireName(name);
  FFields[static_cast<std::size_t>(defineField(name))].size = size;
}
void TPxDataRow::setFieldRequired(PxTextView name, bool required) {
  requireName(name);
  FFields[static_cast<std::size_t>(defineField(name))].required = required;
}

// Null when the cursor is -1, when it is past the end, or when the current row slot is empty.
TPxArray* TPxDataRow::RowData() {
  return FRow >= 0 && FRow < RowCount() ? FRows[static_cast<std::size_t>(FRow)].get() : nullptr;
}
const TPxArray* TPxDataRow::RowData() const { return const_cast<TPxDataRow*>(this)->RowData(); }

// Null when there is no current row, no such field, or the row is shorter than the field's index.
TPxValueObject* TPxDataRow::GetObject(PxTextView name) {
  TPxArray* row = RowData();
  int i = row ? FieldIndex(name) : -1;
  return i < 0 ? nullptr : row->GetObject(i);
}
const TPxValueObject* TPxDataRow::GetObject(PxTextView name) const { return const_cast<TPxDataRow*>(this)->GetObject(name); }

PxNode TPxDataRow::SetObject(PxTextView name, PxNode value) { return storeObject(name, std::move(value), nullptr, false); }
void TPxDataRow::SetObjectCopy(PxTextView name, const TPxValueObject* value) { storeObject(name, nullptr, value, true); }

// The field is defined even when null is stored. Rows are padded up to the cursor, and the current
// row is created on demand: with 1 row and FRow 3, FRows grows to 4, rows 1 and 2 stay empty and
// row 3 gets a new array.
PxNode TPxDataRow::storeObject(PxTextView name, PxNode owned, const TPxValueObject* copyFrom, bool asCopy) {
  if (FRow < 0) throw EPxInfo("TPxDataSet.SetObject: Row index beyond Bof.");
  requireName(name);
  const TPxValueObject* value = asCopy ? copyFrom : owned.get();
  auto i = static_cast<std::size_t>(defineField(name));
  auto r = static_cast<std::size_t>(FRow);
  if (FRows.size() <= r) FRows.resize(r + 1);
  if (!FRows[r]) FRows[r] = std::make_unique<TPxArray>();
  // The field type is taken from the first non-null value only while it is still ft_Unknown.
  if (value && FFields[i].type == ft_Unknown) FFields[i].type = fieldTypeForValue(value->GetType());
  return FRows[r]->storeObject(static_cast<int>(i), std::move(owned), copyFrom, asCopy);
}

// The cursor goes back to 0, not -1.
void TPxDataRow::Clear() {
  FIndex.clear();
  FFields.clear();
  FRows.clear();
  FRow = 0;
}

// -1 means before the first row. Any higher row is accepted, and rows past the end are created
// when a value is written there.
void TPxDataRow::setRow(int row) {
  if (row < -1) throw EPxInfo("Can not move to a Row beyond Bof, index out of bounds.");
  FRow = row;
}

// The cursor moves to the new, empty last row.
void TPxDataRow::Append() {
  FRow = RowCount();
  FRows.emplace_back();
}

// Inserts an empty row at the cursor and shifts that row and all later ones down by one; a cursor
// of -1 is treated as 0. A cursor past the end first pads with empty rows: with 2 rows and FRow 5,
// FRows grows to 5 and then 6.
void TPxDataRow::Insert() {
  if (FRow < 0) FRow = 0;
  auto r = static_cast<std::size_t>(FRow);
  if (r > FRows.size()) FRows.resize(r);
  FRows.emplace(FRows.begin() + static_cast<std::ptrdiff_t>(r));
}

// Afterwards the cursor points at the row that followed. If the last row was deleted, it steps
// back one: with 3 rows and FRow 2, you get 2 rows and FRow 1.
void TPxDataRow::Delete() {
  if (FRow < 0) throw EPxInfo("Can not delete a row before first row.");
  if (FRow >= RowCount()) throw EPxInfo("Can not delete a row after last row.");
  FRows.erase(FRows.begin() + FRow);
  if (FRow == RowCount() && FRow > 0) --FRow;
}

// The field definitions are copied, but the index is rebuilt rather than copied. A copied set
// would keep a comparator that points at the source's FFields. Rows are deep-copied, and empty
// rows stay empty.
void TPxDataRow::CopyFrom(const TPxValueObject& src) {
  auto* d = dynamic_cast<const TPxDataRow*>(&src);
  if (!d) throw EPxInfo(std::string("Can not copy ") + src.ClassName() + " into " + ClassName() + ".");
  if (!FFields.empty() || !FRows.empty()) throw EPxInfo("Can not merge DataSet data. TPxDataSet object is already in use.");
  FFields = d->FFields;
  for (std::uint32_t i = 0; i < FFields.size(); ++i) FIndex.insert(i);
  for (const auto& row : d->FRows) {
    if (!row) {
      FRows.emplace_back();
      continue;
    }
    auto copy = std::make_unique<TPxArray>();
    copy->CopyFrom(*row);
    FRows.push_back(std::move(copy));
  }
  FRow = d->FRow;
  FAutoCreate = d->FAutoCreate;
}

// TPxDataRow has no code form of its own; TPxDataSet::to_Code writes it.
void TPxDataRow::to_Code(std::string&) const { throw EPxInfo("to_Code method not available for TPxDataRow"); }

// Writes "DS=<n>;", then each field as "<name>:<code>,<size>,<T|F>;", then "ROWS=<m>;", then each
// row's array code or "X=;". A field "Id" of size 4 that is not required is written as "Id:", its
// code, then ",4,F;".
void TPxDataSet::to_Code(std::string& out) const {
  out += "DS=";
  code::appendDecimal(out, FFields.size());
  out += ';';
  for (std::size_t i = 0; i < FFields.size(); ++i) {
    try {
      const FieldDef& f = FFields[i];
      code::writeFieldName(out, f.name);
      out += fieldTypeCode(f.type);
      out += ',';
      out += int64ToText(f.size);
      out += ',';
      out += f.required ? "T;" : "F;";
    } catch (const std::exception& e) {
      throw EPxInfo(detail::wrapChildError("fld#", i, e, " : "));
    }
  }
  out += "ROWS=";
  code::appendDecimal(out, FRows.size());
  out += ';';
  for (std::size_t i = 0; i < FRows.size(); ++i) {
    try {
      if (FRows[i]) FRows[i]->to_Code(out);
      else out += "X=;";
    } catch (const std::exception& e) {
      throw EPxInfo(detail::wrapChildError("row#", i, e));
    }
  }
}

// The keys use the JSON escape "\/", so they read as "/dsfields" and "/dsrows". Size and req
// appear only when non-zero or true, and empty rows become null.
void TPxDataRow::to_JSON(std::string& out) const {
  out += "{\"\\/dsfields\":[";
  for (std::size_t i = 0; i < FFields.size(); ++i) {
    const FieldDef& f = FFields[i];
    if (i) out += ',';
    out += "{\"name\":";
    json::appendText(out, f.name);
    out += ",\"type\":\"";
    out += fieldTypeCode(f.type);
    out += '"';
    if (f.size) out += ",\"size\":" + int64ToText(f.size);
    if (f.required) out += ",\"req\":true";
    out += '}';
  }
  out += "],\"\\/dsrows\":[";
  for (std::size_t i = 0; i < FRows.size(); ++i) {
    if (i) out += ',';
    if (FRows[i]) FRows[i]->to_JSON(out);
    else out += "null";
  }
  out += "]}";
}

// Each field is parsed in turn: a name, a type code up to ",", a size up to "," and a flag up to
// ";". Names must be non-empty and unique under compareFolded. Then come the literal "ROWS=", a
// count and one node per row.
void TPxDataRow::readCode(std::string_view text, std::size_t& pos, int depth) {
  std::size_t start = pos;
  code::checkDepth(depth, ClassName(), start);
  if (!FFields.empty() || !FRows.empty()) code::fail("Can not merge DataSet data. TPxDataSet object is already in use.");
  try {
    std::size_t count = code::readCount(text, pos, ClassName(), start, "Field Count");
    for (std::size_t i = 0; i < count; ++i) {
      PxText name = code::readFieldName(text, pos);
      auto comma = text.find(',', pos);
      if (comma == std::string_view::npos) code::fail("MID-MARK missing.");
      std::string_view typeCode = text.substr(pos, comma - pos);
      int type = -1;
      for (int t = 0; t < kFieldTypeCount; ++t)
        if (typeCode == kFieldTypeCodes[t]) type = t;
      if (type < 0) code::fail("Unknown Field Type specifier \"" + std::string(typeCode) + "\".");
      pos = comma + 1;
      auto comma2 = text.find(',', pos);
      if (comma2 == std::string_view::npos) code::fail("MID-MARK missing.");
      auto size = parseInt32(text.substr(pos, comma2 - pos));
      if (!size) code::fail("'" + std::string(text.substr(pos, comma2 - pos)) + "' is not a valid integer value");
      pos = comma2 + 1;
      auto semi = text.find(';', pos);
      if (semi == std::string_view::npos) code::fail("END-MARK missing.");
      // Only exactly "T" means required; any other text reads as false.
      bool required = text.substr(pos, semi - pos) == "T";
      pos = semi + 1;
      if (name.empty()) code::fail("TPxDataSet.SetObject: Fields without a name not allowed. Set Field Data by using a Field Name.");
      if (FieldIndex(name) >= 0) code::fail("Duplicate field name \"" + toUtf8(name) + "\".");
      FFields.push_back(FieldDef{name, static_cast<TPxFieldTypes>(type), *size, required});
      FIndex.insert(static_cast<std::uint32_t>(FFields.size() - 1));
    }
    if (text.substr(pos, 5) != "ROWS=") code::fail("Expected object type specifier not found.");
    pos += 5;
    std::size_t rows = code::readCount(text, pos, ClassName(), start, "Row Count");
    for (std::size_t r = 0; r < rows; ++r) {
      std::size_t rowStart = pos;
      PxNode row = ObjectFromCode(text, pos, depth - 1);
      // Each row must be null or an array. pos is moved back so the error points at the row that
      // does not fit; this check is also what makes the static_cast below valid.
      if (row && row->GetType() != px_Array) {
        pos = rowStart;
        code::fail("Expected object type specifier not found.");
      }
      FRows.emplace_back(static_cast<TPxArray*>(row.release()));
    }
    // After a successful read the cursor starts at the first row.
    FRow = 0;
  } catch (...) {
    Clear();
    throw;
  }
}

// Each row is shown in parentheses as "name=text" pairs joined by "; ", as in "(A=1; B=x)". An
// empty row shows as "()".
PxText TPxDataRow::displayText() const {
  PxText out;
  for (const auto& row : FRows) {
    out += u'(';
    for (std::size_t i = 0; row && i < FFields.size(); ++i) {
      if (i) out += u"; ";
      out += FFields[i].name;
      out += u'=';
      out += detail::readScalar<kinds::Text>(row->GetObject(static_cast<int>(i)), false);
    }
    out += u')';
  }
  return out;
}

std::unique_ptr<TPxDataSet> TPxDataSet::FromCode(std::string_view text) {
  return code::readWhole<TPxDataSet>(text, "TPxDataSet");
}
std::unique_ptr<TPxDataSet> TPxDataSet::FromCode(std::string_view text, std::size_t& pos, int maxDepth) {
  return code::readAt<TPxDataSet>(text, pos, maxDepth);
}

}  // namespace px
