// Data sets: field definitions, a list of rows (each a TPxArray indexed like the
// fields) and a current-row cursor. Accessors by field name read and write the
// current row.
#pragma once

#include <set>
#include <vector>

#include "values/array.h"

namespace px {

class TPxDataRow : public TPxValueObject, public TPxAccessors<TPxDataRow, PxTextView> {
 public:
  static constexpr bool kValueStyle = false;

  TPxDataRow();
  ~TPxDataRow() override;

  const char* ClassName() const override { return "TPxDataRow"; }
  TPxValueTypes GetType() const override { return px_DataSet; }
  PxNode newEmpty() const override { return std::make_unique<TPxDataRow>(); }
  void CopyFrom(const TPxValueObject& src) override;
  // Only a TPxDataSet can be encoded.
  void to_Code(std::string& out) const override;
  void to_JSON(std::string& out) const override;
  void readCode(std::string_view text, std::size_t& pos, int depth) override;

  bool AutoCreate() const { return FAutoCreate; }
  void setAutoCreate(bool v) { FAutoCreate = v; }

  // Current row's field; nothing when the row or the field does not exist.
  TPxValueObject* GetObject(PxTextView name);
  const TPxValueObject* GetObject(PxTextView name) const;
  // Creates the field definition and the row's array on demand.
  PxNode SetObject(PxTextView name, PxNode value);
  void SetObjectCopy(PxTextView name, const TPxValueObject* value);
  void Clear();

  int FieldCount() const { return static_cast<int>(FFields.size()); }
  PxText FieldName(int index) const;
  int FieldIndex(PxTextView name) const;
  TPxFieldTypes FieldType(PxTextView name) const;
  int FieldSize(PxTextView name) const;
  bool FieldRequired(PxTextView name) const;
  // Define or change a field's definition (the field is appended when new).
  void setFieldType(PxTextView name, TPxFieldTypes t);
  void setFieldSize(PxTextView name, int size);
  void setFieldRequired(PxTextView name, bool required);
  TPxValueObject* FieldByName(PxTextView name) { return GetObject(name); }

  int RowCount() const { return static_cast<int>(FRows.size()); }
  int Row() const { return FRow; }
  void setRow(int row);
  void First() { FRow = 0; }
  void Last() { FRow = FRows.empty() ? 0 : RowCount() - 1; }
  void Next() { if (FRow < RowCount()) ++FRow; }
  void Prior() { if (FRow >= 0) --FRow; }
  bool Bof() const { return FRows.empty() || FRow < 0; }
  bool Eof() const { return FRows.empty() || FRow >= RowCount(); }
  bool Empty() const { return FRows.empty(); }
  void Append();
  void Insert();
  void Delete();
  // The current row's values; nullptr when the row holds nothing.
  TPxArray* RowData();
  const TPxArray* RowData() const;

  PxText displayText() const;

 protected:
  struct FieldDef {
    PxText name;
    TPxFieldTypes type = ft_Unknown;
    int size = 0;
    bool required = false;
  };
  struct IndexLess {
    const std::vector<FieldDef>* fields;
    using is_transparent = void;
    bool operator()(std::uint32_t a, std::uint32_t b) const;
    bool operator()(std::uint32_t a, PxTextView b) const;
    bool operator()(PxTextView a, std::uint32_t b) const;
  };
  int defineField(PxTextView name);
  PxNode storeObject(PxTextView name, PxNode owned, const TPxValueObject* copyFrom, bool asCopy);

  std::vector<FieldDef> FFields;
  std::set<std::uint32_t, IndexLess> FIndex;
  std::vector<std::unique_ptr<TPxArray>> FRows;
  int FRow = 0;
  bool FAutoCreate = false;
};

class TPxDataSet final : public TPxDataRow {
 public:
  const char* ClassName() const override { return "TPxDataSet"; }
  PxNode newEmpty() const override { return std::make_unique<TPxDataSet>(); }
  void to_Code(std::string& out) const override;

  static std::unique_ptr<TPxDataSet> FromCode(std::string_view text);
  static std::unique_ptr<TPxDataSet> FromCode(std::string_view text, std::size_t& pos, int maxDepth);
};

// The field type a stored value gives a field that has none yet.
TPxFieldTypes fieldTypeForValue(TPxValueTypes t);
const char* fieldTypeCode(TPxFieldTypes t);

}  // namespace px
