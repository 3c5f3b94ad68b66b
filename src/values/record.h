// TPxRecord: named fields in insertion order, looked up case-insensitively
// (ASCII letters only) through a sorted index.
#pragma once

#include <set>
#include <vector>

#include "values/accessors.h"

namespace px {

class TPxRecord : public TPxValueObject, public TPxAccessors<TPxRecord, PxTextView> {
 public:
  static constexpr bool kValueStyle = false;

  TPxRecord();
  ~TPxRecord() override;
  TPxRecord(const TPxRecord&) = delete;
  TPxRecord& operator=(const TPxRecord&) = delete;

  const char* ClassName() const override { return "TPxRecord"; }
  TPxValueTypes GetType() const override { return px_Record; }
  PxNode newEmpty() const override { return std::make_unique<TPxRecord>(); }
  void CopyFrom(const TPxValueObject& src) override;
  void to_Code(std::string& out) const override;
  void to_JSON(std::string& out) const override;
  void readCode(std::string_view text, std::size_t& pos, int depth) override;

  bool AutoCreate() const { return FAutoCreate; }
  void setAutoCreate(bool v) { FAutoCreate = v; }

  virtual int Count() const { return FieldCount(); }
  int FieldCount() const { return static_cast<int>(FFields.size()); }
  // Empty for an index out of range.
  PxText FieldName(int index) const;
  // -1 when there is no such field.
  int FieldIndex(PxTextView name) const;
  TPxValueObject* FieldValue(int index);
  const TPxValueObject* FieldValue(int index) const;

  TPxValueObject* GetObject(PxTextView name);
  const TPxValueObject* GetObject(PxTextView name) const;
  // Hand-over. A null value detaches the former child and returns it.
  PxNode SetObject(PxTextView name, PxNode value);
  // Stores a deep copy; null destroys the former child.
  void SetObjectCopy(PxTextView name, const TPxValueObject* value);
  virtual void Clear();

  // "(name=value; name=value)" over the non-null fields.
  PxText displayText() const;

  static std::unique_ptr<TPxRecord> FromCode(std::string_view text);
  static std::unique_ptr<TPxRecord> FromCode(std::string_view text, std::size_t& pos, int maxDepth);

 protected:
  void copyFieldsFrom(const TPxRecord& src);
  void writeFields(std::string& out) const;
  void writeFieldsJSON(std::string& out) const;
  void readFields(std::string_view text, std::size_t& pos, int depth);

 private:
  struct Field {
    PxText name;
    PxNode value;
  };
  // Orders field positions by folded name; also compares against a name.
  struct IndexLess {
    const std::vector<Field>* fields;
    using is_transparent = void;
    bool operator()(std::uint32_t a, std::uint32_t b) const;
    bool operator()(std::uint32_t a, PxTextView b) const;
    bool operator()(PxTextView a, std::uint32_t b) const;
  };
  PxNode storeObject(PxTextView name, PxNode owned, const TPxValueObject* copyFrom, bool asCopy);

  std::vector<Field> FFields;
  std::set<std::uint32_t, IndexLess> FIndex;
  bool FAutoCreate = false;
};

}  // namespace px
