// TPxInfo: a record with two name-indexed side tables: owned objects (asObj)
// and borrowed pointers (asPtr). Neither table is encoded.
#pragma once

#include <map>

#include "values/record.h"
#include "values/text.h"

namespace px {

class TPxInfo final : public TPxRecord {
 public:
  TPxInfo();
  ~TPxInfo() override;

  const char* ClassName() const override { return "TPxInfo"; }
  PxNode newEmpty() const override { return std::make_unique<TPxInfo>(); }

  TObject* asObj(PxTextView name) const;
  // Replacing an object destroys the former one; nullptr removes the entry.
  void setAsObj(PxTextView name, std::unique_ptr<TObject> obj);
  void* asPtr(PxTextView name) const;
  void setAsPtr(PxTextView name, void* ptr);

  // A nested TPxInfo kept under asObj; nullptr when absent.
  TPxInfo* Child(PxTextView name) const;
  TPxInfo* NewChild(PxTextView name);

  int ObjCount() const { return static_cast<int>(FObjects.size()); }
  int Count() const override { return FieldCount() + ObjCount(); }
  void Clear() override;

 private:
  std::map<PxText, std::unique_ptr<TObject>, FoldedLess> FObjects;
  std::map<PxText, void*, FoldedLess> FPointers;
};

}  // namespace px
