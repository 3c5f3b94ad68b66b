/*
 * Keeps two side tables next to the record's fields, both looked up by name with FoldedLess: owned
 * objects and borrowed pointers. Storing nullptr in either table erases the name, and child infos
 * are owned objects found by type.
 */
#include "values/info.h"

namespace px {

TPxInfo::TPxInfo() = default;
TPxInfo::~TPxInfo() = default;

TObject* TPxInfo::asObj(PxTextView name) const {
  auto it = FObjects.find(name);
  return it == FObjects.end() ? nullptr : it->second.get();
}

void TPxInfo::setAsObj(PxTextView name, std::unique_ptr<TObject> obj) {
  auto it = FObjects.find(name);
  if (!obj) {
    if (it != FObjects.end()) FObjects.erase(it);
    return;
  }
  if (it == FObjects.end()) FObjects.emplace(PxText(name), std::move(obj));
  else it->second = std::move(obj);
}

void* TPxInfo::asPtr(PxTextView name) const {
  auto it = FPointers.find(name);
  return it == FPointers.end() ? nullptr : it->second;
}

// The pointers are not owned, and erasing on nullptr keeps absent and null entries the same.
void TPxInfo::setAsPtr(PxTextView name, void* ptr) {
  auto it = FPointers.find(name);
  if (!ptr) {
    if (it != FPointers.end()) FPointers.erase(it);
  } else if (it == FPointers.end()) {
    FPointers.emplace(PxText(name), ptr);
  } else {
    it->second = ptr;
  }
}

// Returns nullptr as well when the name holds an object that is not a TPxInfo.
TPxInfo* TPxInfo::Child(PxTextView name) const { return dynamic_cast<TPxInfo*>(asObj(name)); }

TPxInfo* TPxInfo::NewChild(PxTextView name) {
  auto child = std::make_unique<TPxInfo>();
  auto* raw = child.get();
  setAsObj(name, std::move(child));
  return raw;
}

// Clearing also destroys every owned object in the side table.
void TPxInfo::Clear() {
  TPxRecord::Clear();
  FObjects.clear();
  FPointers.clear();
}

}  // namespace px
