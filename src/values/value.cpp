/*
 * Implements TPxValue, a slot that holds at most one child node and owns it. A scalar child can
 * always be replaced. A compound child must be cleared before another node is stored, unless the
 * child is itself a value container, in which case the assignment is passed down into it. Encoding
 * and decoding go straight through to the child, and an empty slot writes its own null form.
 * Reading from code fills only an empty slot.
 */
#include "values/value.h"

#include "values/code_format.h"
#include "values/errors.h"
#include "values/values.h"

namespace px {

TPxValue::~TPxValue() = default;

bool TPxValue::TypeCheck(TPxValueTypes t) const {
  return FChild ? FChild->TypeCheck(t) : (t == px_Null || t == px_Variant);
}

// Returns the node that leaves the slot, if any. A null value hands back the old child, scalar or
// compound. Storing over a scalar destroys the old scalar and returns nullptr.
PxNode TPxValue::SetObject(NoKey, PxNode value) {
  if (FChild.get() == value.get()) {
    (void)value.release();  // already ours
    return nullptr;
  }
  // Moving out of FChild leaves the slot empty, so passing null acts as a detach.
  if (!value) return std::move(FChild);
  if (!FChild || FChild->isSimple()) {
    FChild = std::move(value);
    return nullptr;
  }
  if (auto* inner = detail::asValueContainer(FChild.get())) return inner->SetObject(NoKey{}, std::move(value));
  throw EPxInfo(std::string("Value of type ") + FChild->ClassName() +
                " allready assigned.\r\nSet to NULL before assigning a different object.");
}

// Works like SetObject, but stores a deep copy made through copyOf, so the caller keeps value. A
// null value destroys the current child rather than returning it.
void TPxValue::SetObjectCopy(NoKey, const TPxValueObject* value) {
  if (FChild.get() == value) return;
  if (!value) return FChild.reset();
  if (auto* inner = detail::asValueContainer(FChild.get())) return inner->SetObjectCopy(NoKey{}, value);
  if (FChild && !FChild->isSimple())
    throw EPxInfo(std::string("Value of type ") + FChild->ClassName() +
                  " allready assigned.\r\nSet to NULL before assigning a different object.");
  FChild = value->copyOf();
}

PxNode TPxValue::Extract() {
  if (FChild && FChild->isSimple()) FChild.reset();
  return std::move(FChild);
}

// The text is parsed before anything is stored, so a parse failure leaves the old scalar in place.
// The slot's AutoCreate flag is pushed into the new node.
void TPxValue::setAsCode(std::string_view code) {
  if (FChild && !FChild->isSimple()) throw EPxInfo("Value already assigned. Set to NULL before assigning another value.");
  PxNode node = ObjectFromCode(code);
  detail::setNodeAutoCreate(node.get(), FAutoCreate);
  FChild = std::move(node);
}

void TPxValue::CopyFrom(const TPxValueObject& src) {
  if (src.GetType() != px_Variant)
    throw EPxInfo(std::string("Can not copy ") + src.ClassName() + " into " + ClassName() + ".");
  if (FChild) throw EPxInfo("Can not merge data. TPxValue object is already in use.");
  // This cast relies on every node that reports px_Variant being a TPxValue.
  const auto& v = static_cast<const TPxValue&>(src);
  FChild = v.FChild ? v.FChild->copyOf() : nullptr;
  FAutoCreate = v.FAutoCreate;
}

void TPxValue::to_Code(std::string& out) const {
  if (FChild) FChild->to_Code(out);
  else out += "X=;";
}

void TPxValue::to_JSON(std::string& out) const {
  if (FChild) FChild->to_JSON(out);
  else out += "null";
}

// Unlike setAsCode, this refuses even a scalar child. The slot must be empty.
void TPxValue::fromCodeAny(std::string_view text, std::size_t& pos, int depth) {
  if (FChild) code::fail("Can not merge data. TPxValue object is already in use.");
  FChild = ObjectFromCode(text, pos, depth);
}

void TPxValue::from_Code(std::string_view text, std::size_t& pos, int depth) { fromCodeAny(text, pos, depth); }

// Reached only through the base from_Code path, which TPxValue overrides. It therefore fails on
// any direct call.
void TPxValue::readCode(std::string_view, std::size_t&, int) {
  code::fail("Object type specifier not found.");  // a TPxValue has no type code of its own
}

std::unique_ptr<TPxValue> TPxValue::FromCode(std::string_view text) {
  return code::readWhole<TPxValue>(text, "TPxValue");
}

std::unique_ptr<TPxValue> TPxValue::FromCode(std::string_view text, std::size_t& pos, int maxDepth) {
  return code::readAt<TPxValue>(text, pos, maxDepth);
}

}  // namespace px
