/*
 * Helpers behind the TPxAccessors template. They read a child as a given kind, looking through a
 * TPxValue wrapper to the object it holds. A child of the wrong kind raises EConvertError. They
 * also create new container nodes with their AutoCreate flag already set, and encode or parse a
 * child. A null child gives an empty answer (nullptr, an empty variant or the null encoding)
 * rather than an error.
 */
#include "values/accessors.h"

#include "values/errors.h"
#include "values/values.h"

namespace px::detail {

TPxValue* asValueContainer(TPxValueObject* child) {
  // Only a child whose type tag is px_Variant is treated as a TPxValue; the static_cast relies on
  // that tag.
  return child && child->GetType() == px_Variant ? static_cast<TPxValue*>(child) : nullptr;
}

const TPxValue* asValueContainer(const TPxValueObject* child) {
  return child && child->GetType() == px_Variant ? static_cast<const TPxValue*>(child) : nullptr;
}

void failContainerRead(const TPxValueObject& child, PxKind kind, bool valueStyle) {
  // valueStyle chooses the wording, "Unable to convert X to Y." or "Can not convert X to Y.",
  // where X is the child's class name.
  throw EConvertError(std::string(valueStyle ? "Unable to convert " : "Can not convert ") + child.ClassName() + " to " +
                      containerKindWord(kind) + ".");
}

// Only records, arrays and data rows have display text; any other child raises EConvertError as a
// Text read.
PxText compoundText(const TPxValueObject& child) {
  if (auto* r = dynamic_cast<const TPxRecord*>(&child)) return r->displayText();
  if (auto* a = dynamic_cast<const TPxArray*>(&child)) return a->displayText();
  if (auto* d = dynamic_cast<const TPxDataRow*>(&child)) return d->displayText();
  failContainerRead(child, PxKind::Text, false);
}

const PxMemoryStream* readByteStream(const TPxValueObject* child, bool valueStyle) {
  if (!child) return nullptr;
  if (child->isSimple()) return static_cast<const TPxSimpleValue*>(child)->GetByteStream();
  // A TPxValue is read through to the object it holds. The nested read always passes valueStyle
  // true, so an error found inside a wrapper uses the "Unable to convert" wording.
  if (auto* inner = asValueContainer(child)) return readByteStream(inner->GetObject(), true);
  failContainerRead(*child, PxKind::ByteStream, valueStyle);
}

const TPxValue* readErrorData(const TPxValueObject* child, bool valueStyle) {
  if (!child) return nullptr;
  if (child->isSimple()) return static_cast<const TPxSimpleValue*>(child)->GetErrorData();
  if (auto* inner = asValueContainer(child)) return readErrorData(inner->GetObject(), true);
  failContainerRead(*child, PxKind::ErrorData, valueStyle);
}

PxVariant readVariant(const TPxValueObject* child) {
  if (!child) return std::monostate{};
  if (child->isSimple()) return static_cast<const TPxSimpleValue*>(child)->GetVariant();
  if (auto* inner = asValueContainer(child)) return readVariant(inner->GetObject());
  // readVariant passes no valueStyle, so its error always uses the "Can not convert" wording.
  failContainerRead(*child, PxKind::Variant, false);
}

// An absent child matches only px_Null.
bool checkType(const TPxValueObject* child, TPxValueTypes t) { return child ? child->TypeCheck(t) : t == px_Null; }

std::string childCode(const TPxValueObject* child) { return child ? child->toCode() : "X=;"; }
std::string childJSON(const TPxValueObject* child) { return child ? child->toJSON() : "null"; }
PxNode parseCode(std::string_view text) { return ObjectFromCode(text); }

template <class T>
T* childAs(TPxValueObject* child, bool valueStyle, PxKind kind, T* (TPxValue::*through)()) {
  if (!child) return nullptr;
  if (auto* t = dynamic_cast<T*>(child)) return t;
  if (auto* inner = asValueContainer(child)) return (inner->*through)();
  failContainerRead(*child, kind, valueStyle);
}

TPxRecord* childAsRecord(TPxValueObject* child, bool valueStyle) {
  return childAs<TPxRecord>(child, valueStyle, PxKind::Record, &TPxValue::asRecord);
}
TPxArray* childAsArray(TPxValueObject* child, bool valueStyle) {
  return childAs<TPxArray>(child, valueStyle, PxKind::Array, &TPxValue::asArray);
}
TPxDataSet* childAsDataSet(TPxValueObject* child, bool valueStyle) {
  return childAs<TPxDataSet>(child, valueStyle, PxKind::DataSet, &TPxValue::asDataSet);
}
TPxFunctionInfo* childAsFunction(TPxValueObject* child, bool valueStyle) {
  return childAs<TPxFunctionInfo>(child, valueStyle, PxKind::Function, &TPxValue::asFunction);
}

PxNode newRecordNode(bool autoCreate) {
  auto n = std::make_unique<TPxRecord>();
  n->setAutoCreate(autoCreate);
  return n;
}
PxNode newArrayNode(bool autoCreate) {
  auto n = std::make_unique<TPxArray>();
  n->setAutoCreate(autoCreate);
  return n;
}
PxNode newDataSetNode(bool autoCreate) {
  auto n = std::make_unique<TPxDataSet>();
  n->setAutoCreate(autoCreate);
  return n;
}
PxNode newFunctionNode(bool autoCreate, PxTextView name) {
  auto n = std::make_unique<TPxFunctionInfo>(name);
  n->setAutoCreate(autoCreate);
  return n;
}

void setNodeAutoCreate(TPxValueObject* node, bool autoCreate) {
  // Nodes of any other type are left unchanged.
  if (auto* r = dynamic_cast<TPxRecord*>(node)) r->setAutoCreate(autoCreate);
  else if (auto* a = dynamic_cast<TPxArray*>(node)) a->setAutoCreate(autoCreate);
  else if (auto* d = dynamic_cast<TPxDataRow*>(node)) d->setAutoCreate(autoCreate);
  else if (auto* v = asValueContainer(node)) v->setAutoCreate(autoCreate);
}

std::string wrapChildError(const char* what, std::size_t index, const std::exception& e, const char* separator) {
  // separator goes between the exception's class name and its message.
  return std::string(what) + std::to_string(index) + " " + exceptionClassName(e) + separator + e.what();
}

}  // namespace px::detail
