// TPxArray: elements by index from 0; a slot may hold nothing.
#pragma once

#include <vector>

#include "values/accessors.h"

namespace px {

class TPxArray final : public TPxValueObject, public TPxAccessors<TPxArray, int> {
 public:
  static constexpr bool kValueStyle = false;

  TPxArray();
  ~TPxArray() override;

  const char* ClassName() const override { return "TPxArray"; }
  TPxValueTypes GetType() const override { return px_Array; }
  PxNode newEmpty() const override { return std::make_unique<TPxArray>(); }
  void CopyFrom(const TPxValueObject& src) override;
  void to_Code(std::string& out) const override;
  void to_JSON(std::string& out) const override;
  void readCode(std::string_view text, std::size_t& pos, int depth) override;

  bool AutoCreate() const { return FAutoCreate; }
  void setAutoCreate(bool v) { FAutoCreate = v; }
  int Count() const { return static_cast<int>(FItems.size()); }

  // Reading beyond the end reads as nothing.
  TPxValueObject* GetObject(int index);
  const TPxValueObject* GetObject(int index) const;
  // Setting beyond the end grows the array; setting the last element to null removes that slot.
  PxNode SetObject(int index, PxNode value);
  void SetObjectCopy(int index, const TPxValueObject* value);
  // Appends a node (hand-over) and returns its index.
  int Add(PxNode value);
  void Clear() { FItems.clear(); }

  // The elements' texts, concatenated.
  PxText displayText() const;

  static std::unique_ptr<TPxArray> FromCode(std::string_view text);
  static std::unique_ptr<TPxArray> FromCode(std::string_view text, std::size_t& pos, int maxDepth);

 private:
  friend class TPxDataRow;
  friend class TPxDataSet;
  PxNode storeObject(int index, PxNode owned, const TPxValueObject* copyFrom, bool asCopy);

  std::vector<PxNode> FItems;
  bool FAutoCreate = false;
};

}  // namespace px
