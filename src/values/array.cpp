/*
 * Keeps an array of owned nodes, addressed by index from 0, where any slot may be empty. Reads
 * past the end return null. SetObject and SetObjectCopy both go through storeObject, which grows
 * the vector, trims a cleared last slot or hands the value to a container already in the slot.
 * CopyFrom and readCode only fill an empty array, and a failed readCode leaves it empty. to_Code
 * writes "AR=<count>;" and then each element's code, with "X=;" for an empty slot.
 */
#include "values/array.h"

#include "values/code_format.h"
#include "values/errors.h"
#include "values/values.h"

namespace px {

TPxArray::TPxArray() = default;
TPxArray::~TPxArray() = default;

// A negative or too-large index gives nullptr instead of throwing: with Count() 3, GetObject(5) is
// null.
TPxValueObject* TPxArray::GetObject(int index) {
  return index >= 0 && index < Count() ? FItems[static_cast<std::size_t>(index)].get() : nullptr;
}
const TPxValueObject* TPxArray::GetObject(int index) const { return const_cast<TPxArray*>(this)->GetObject(index); }

PxNode TPxArray::SetObject(int index, PxNode value) { return storeObject(index, std::move(value), nullptr, false); }
void TPxArray::SetObjectCopy(int index, const TPxValueObject* value) { storeObject(index, nullptr, value, true); }

int TPxArray::Add(PxNode value) {
  FItems.push_back(std::move(value));
  return Count() - 1;
}

// asCopy picks the source: copyFrom is deep-copied with copyOf and owned is ignored, or else owned
// is taken over. The old occupant is returned only when a hand-over clears a slot, or the result
// of a nested container's SetObject is passed back; every other path returns nullptr.
PxNode TPxArray::storeObject(int index, PxNode owned, const TPxValueObject* copyFrom, bool asCopy) {
  if (index < 0) throw EPxInfo("TPxArray.SetObject: index lower than 0 (zero) not allowed.");
  const TPxValueObject* value = asCopy ? copyFrom : owned.get();
  auto i = static_cast<std::size_t>(index);
  if (i >= FItems.size()) {
    // Clearing past the end has nothing to remove, so the array does not grow: with Count() 2,
    // SetObject(5, nullptr) leaves Count() at 2.
    if (!value) return nullptr;
    PxNode node = asCopy ? value->copyOf() : std::move(owned);
    // resize fills the gap with empty slots: with Count() 2, SetObject(5, x) gives Count() 6, with
    // slots 2 to 4 empty.
    FItems.resize(i + 1);
    FItems[i] = std::move(node);
    return nullptr;
  }
  PxNode& slot = FItems[i];
  // The slot already holds this very node, so owned gives up its pointer; otherwise the node still
  // held in FItems would be deleted.
  if (slot.get() == value) {
    (void)owned.release();  // already ours
    return nullptr;
  }
  if (!value) {
    PxNode old = std::move(slot);
    // Only a cleared last slot is dropped. A middle slot becomes a hole, so later indexes keep
    // their meaning: with Count() 3, clearing index 1 leaves Count() 3, and clearing index 2
    // leaves 2.
    if (i + 1 == FItems.size()) FItems.pop_back();
    return asCopy ? nullptr : std::move(old);
  }
  if (!slot || slot->isSimple()) {
    slot = asCopy ? value->copyOf() : std::move(owned);
    return nullptr;
  }
  // A slot holding a value container is not replaced; the new value is stored inside it under
  // NoKey.
  if (auto* inner = detail::asValueContainer(slot.get())) {
    if (asCopy) return inner->SetObjectCopy(NoKey{}, value), nullptr;
    return inner->SetObject(NoKey{}, std::move(owned));
  }
  // Any other occupant that is not simple must first be cleared by storing null at this index.
  std::string n = std::to_string(index);
  throw EPxInfo(std::string("Value of type ") + slot->ClassName() + " allready assigned at index " + n + ".\r\nSet [" + n +
                "] to NULL before assigning a different object.");
}

// Deep-copies each element, keeping empty slots, and only into an empty array whose source is also
// a TPxArray.
void TPxArray::CopyFrom(const TPxValueObject& src) {
  auto* a = dynamic_cast<const TPxArray*>(&src);
  if (!a) throw EPxInfo(std::string("Can not copy ") + src.ClassName() + " into " + ClassName() + ".");
  if (!FItems.empty()) throw EPxInfo("Can not merge Arrays. TPxArray is already in use.");
  FItems.reserve(a->FItems.size());
  for (const auto& item : a->FItems) FItems.push_back(item ? item->copyOf() : nullptr);
  FAutoCreate = a->FAutoCreate;
}

void TPxArray::to_Code(std::string& out) const {
  out += "AR=";
  code::appendDecimal(out, FItems.size());
  out += ';';
  for (std::size_t i = 0; i < FItems.size(); ++i) {
    try {
      if (FItems[i]) FItems[i]->to_Code(out);
      else out += "X=;";
    } catch (const std::exception& e) {
      // A child's failure is rethrown with its index added, so the message shows where in the
      // array it happened.
      throw EPxInfo(detail::wrapChildError("idx#", i, e));
    }
  }
}

void TPxArray::to_JSON(std::string& out) const {
  out += '[';
  for (std::size_t i = 0; i < FItems.size(); ++i) {
    if (i) out += ',';
    if (FItems[i]) FItems[i]->to_JSON(out);
    else out += "null";
  }
  out += ']';
}

// Elements are pushed one at a time as they are read, not reserved from the count. Each goes
// through ObjectFromCode with depth - 1. On any exception the array is emptied, so no half-read
// array is left.
void TPxArray::readCode(std::string_view text, std::size_t& pos, int depth) {
  std::size_t start = pos;
  code::checkDepth(depth, ClassName(), start);
  if (!FItems.empty()) code::fail("Can not merge Arrays. TPxArray is already in use.");
  try {
    std::size_t count = code::readCount(text, pos, ClassName(), start, "Field Count");
    for (std::size_t i = 0; i < count; ++i) FItems.push_back(ObjectFromCode(text, pos, depth - 1));
  } catch (...) {
    FItems.clear();
    throw;
  }
}

PxText TPxArray::displayText() const {
  PxText out;
  // Each element's text is appended with no separator between them.
  for (const auto& item : FItems) out += detail::readScalar<kinds::Text>(item.get(), false);
  return out;
}

// This form fails if any text remains after the one array.
std::unique_ptr<TPxArray> TPxArray::FromCode(std::string_view text) { return code::readWhole<TPxArray>(text, "TPxArray"); }
std::unique_ptr<TPxArray> TPxArray::FromCode(std::string_view text, std::size_t& pos, int maxDepth) {
  return code::readAt<TPxArray>(text, pos, maxDepth);
}

}  // namespace px
