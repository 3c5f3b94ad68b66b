// The typed accessor family shared by every container: records and data-set
// rows (by field name), arrays (by index) and TPxValue (no key).
//
// A container supplies GetObject(key), SetObject(key, node) (hand-over),
// SetObjectCopy(key, node) and AutoCreate(); this template turns them into
// asInteger(key) / setAsInteger(key, v) and the rest, with the reading and
// writing rules of the value model in one place.
#pragma once

#include <concepts>

#include "values/simple_values.h"

namespace px {

// Key type for containers addressed without a key; it enables the argument-less accessor
// overloads, which are constrained on it.
struct NoKey {};

namespace kinds {
// Each kind bundles everything the accessors need for one scalar. That is its C++ type, the node
// class created to store it, and its type tag. It also holds its PxKind, the value returned in
// place of a null, and the TPxSimpleValue getter and setter used on it.
#define PX_SCALAR_KIND(Name, T, NodeClass, NodeType, Getter, Setter, Null)                                    \
  struct Name {                                                                                    \
    using Type = T;                                                                                \
    using Node = NodeClass;                                                                        \
    static constexpr TPxValueTypes type = NodeType;                                                \
    static constexpr PxKind kind = PxKind::Name;                                                   \
    static Type null() { return Null; }                                                            \
    static Type get(const TPxSimpleValue& s) { return s.Getter(); }                                \
    static void set(TPxSimpleValue& s, const Type& v) { s.Setter(v); }                             \
  };
// Exception, ErrorCode and ErrorMessage share TPxExceptionValue and px_Exception. Setting any of
// them on an existing exception child updates that node in place instead of replacing it.
PX_SCALAR_KIND(Boolean, bool, TPxBooleanValue, px_Boolean, GetBoolean, SetBoolean, false)
PX_SCALAR_KIND(Integer, std::int32_t, TPxIntegerValue, px_Integer, GetInteger, SetInteger, 0)
PX_SCALAR_KIND(Cardinal, std::uint32_t, TPxCardinalValue, px_Cardinal, GetCardinal, SetCardinal, 0)
PX_SCALAR_KIND(LargeInt, std::int64_t, TPxLargeIntValue, px_LargeInt, GetLargeInt, SetLargeInt, 0)
PX_SCALAR_KIND(OID, std::int64_t, TPxOIDValue, px_OID, GetOID, SetOID, 0)
PX_SCALAR_KIND(Float, double, TPxFloatValue, px_Float, GetFloat, SetFloat, 0)
PX_SCALAR_KIND(Currency, PxCurrency, TPxCurrencyValue, px_Currency, GetCurrency, SetCurrency, PxCurrency{})
PX_SCALAR_KIND(DateTime, TDateTime, TPxDateTimeValue, px_DateTime, GetDateTime, SetDateTime, 0)
PX_SCALAR_KIND(String, PxString, TPxStringValue, px_String, GetString, SetString, PxString())
PX_SCALAR_KIND(WideString, PxText, TPxWideStringValue, px_WideString, GetWideString, SetWideString, PxText())
PX_SCALAR_KIND(Text, PxText, TPxTextValue, px_Text, GetText, SetText, PxText())
PX_SCALAR_KIND(ByteArray, PxByteArray, TPxByteArray, px_ByteArray, GetByteArray, SetByteArray, PxByteArray())
PX_SCALAR_KIND(Exception, PxText, TPxExceptionValue, px_Exception, GetException, SetException, PxText())
PX_SCALAR_KIND(ErrorCode, std::int64_t, TPxExceptionValue, px_Exception, GetErrorCode, SetErrorCode, 0)
PX_SCALAR_KIND(ErrorMessage, PxText, TPxExceptionValue, px_Exception, GetErrorMessage, SetErrorMessage, PxText())
PX_SCALAR_KIND(VarName, PxText, TPxVariableName, px_Variable, GetVarName, SetVarName, PxText())
#undef PX_SCALAR_KIND
}  // namespace kinds

namespace detail {
// The child a TPxValue holds (for reading through it); nullptr if child is not a TPxValue.
TPxValue* asValueContainer(TPxValueObject* child);
const TPxValue* asValueContainer(const TPxValueObject* child);
// Always throws, which is why the functions that end with a call to it need no return statement.
[[noreturn]] void failContainerRead(const TPxValueObject& child, PxKind kind, bool valueStyle);
PxText compoundText(const TPxValueObject& child);
const PxMemoryStream* readByteStream(const TPxValueObject* child, bool valueStyle);
const TPxValue* readErrorData(const TPxValueObject* child, bool valueStyle);
PxVariant readVariant(const TPxValueObject* child);
bool checkType(const TPxValueObject* child, TPxValueTypes t);
std::string childCode(const TPxValueObject* child);
std::string childJSON(const TPxValueObject* child);
PxNode parseCode(std::string_view text);
// Container children; nullptr when nothing is stored.
TPxRecord* childAsRecord(TPxValueObject* child, bool valueStyle);
TPxArray* childAsArray(TPxValueObject* child, bool valueStyle);
TPxDataSet* childAsDataSet(TPxValueObject* child, bool valueStyle);
TPxFunctionInfo* childAsFunction(TPxValueObject* child, bool valueStyle);
PxNode newRecordNode(bool autoCreate);
PxNode newArrayNode(bool autoCreate);
PxNode newDataSetNode(bool autoCreate);
PxNode newFunctionNode(bool autoCreate, PxTextView name);
void setNodeAutoCreate(TPxValueObject* node, bool autoCreate);
// "fld#3 EPxInfo: message" for a failure while encoding a child.
std::string wrapChildError(const char* what, std::size_t index, const std::exception& e, const char* separator = ": ");

template <class K>
typename K::Type readScalar(const TPxValueObject* child, bool valueStyle);
template <class K>
void writeScalarIntoValue(TPxValue& value, const typename K::Type& v);
}  // namespace detail

// Self must provide GetObject, SetObject, SetObjectCopy and AutoCreate for the Key type. It must
// also provide a static kValueStyle, which chooses the wording of conversion errors. The class is
// used as a base with Self as the derived class.
template <class Self, class Key>
class TPxAccessors {
  Self& self() { return static_cast<Self&>(*this); }
  const Self& self() const { return static_cast<const Self&>(*this); }

  // The raw pointer is taken before the node is moved into the slot; it stays valid only while the
  // container keeps that child.
  template <class T>
  T* adopt(Key k, PxNode node) {
    auto* raw = static_cast<T*>(node.get());
    self().SetObject(k, std::move(node));
    return raw;
  }

 public:
  // The generic forms behind asInteger, setAsInteger and the rest.
  template <class K>
  typename K::Type getAs(Key k) const {
    return detail::readScalar<K>(self().GetObject(k), Self::kValueStyle);
  }
  template <class K>
  void setAs(Key k, const typename K::Type& v) {
    TPxValueObject* child = self().GetObject(k);
    if (auto* inner = detail::asValueContainer(child)) return detail::writeScalarIntoValue<K>(*inner, v);
    if (child && child->GetType() == K::type) return K::set(static_cast<TPxSimpleValue&>(*child), v);
    // Stored before it is set; raw is taken first because the move leaves node empty.
    auto node = std::make_unique<typename K::Node>();
    auto* raw = node.get();
    self().SetObject(k, std::move(node));
    K::set(*raw, v);
  }

// Each kind gets a keyed getter and setter. The argument-less forms exist only when Key is NoKey.
#define PX_ACCESSOR(Name)                                                                          \
  typename kinds::Name::Type as##Name(Key k) const { return getAs<kinds::Name>(k); }                 \
  void setAs##Name(Key k, const typename kinds::Name::Type& v) { setAs<kinds::Name>(k, v); }         \
  typename kinds::Name::Type as##Name() const                                                      \
    requires std::same_as<Key, NoKey>                                                              \
  {                                                                                                \
    return getAs<kinds::Name>(NoKey{});                                                              \
  }                                                                                                \
  void setAs##Name(const typename kinds::Name::Type& v)                                            \
    requires std::same_as<Key, NoKey>                                                              \
  {                                                                                                \
    setAs<kinds::Name>(NoKey{}, v);                                                                  \
  }
  PX_ACCESSOR(Boolean)
  PX_ACCESSOR(Integer)
  PX_ACCESSOR(Cardinal)
  PX_ACCESSOR(LargeInt)
  PX_ACCESSOR(OID)
  PX_ACCESSOR(Float)
  PX_ACCESSOR(Currency)
  PX_ACCESSOR(DateTime)
  PX_ACCESSOR(String)
  PX_ACCESSOR(WideString)
  PX_ACCESSOR(Text)
  PX_ACCESSOR(ByteArray)
  PX_ACCESSOR(Exception)
  PX_ACCESSOR(ErrorCode)
  PX_ACCESSOR(ErrorMessage)
  PX_ACCESSOR(VarName)
#undef PX_ACCESSOR

  // Narrow text is ambiguous between bytes and Unicode: use setAsString or a u"" literal.
  void setAsText(Key k, const char* narrow) = delete;

  // Read through any TPxValue wrapper; a child that is neither simple nor a wrapper raises
  // EConvertError.
  const PxMemoryStream* asByteStream(Key k) const { return detail::readByteStream(self().GetObject(k), Self::kValueStyle); }
  // Always installs a new TPxByteStream, replacing any child, including an existing stream.
  void setAsByteStream(Key k, const PxMemoryStream* v) { NewByteStream(k)->SetByteStream(v); }
  const TPxValue* asErrorData(Key k) const { return detail::readErrorData(self().GetObject(k), Self::kValueStyle); }
  // Reuses an existing px_Exception child; any other child, or an empty slot, gets a new
  // TPxExceptionValue.
  void setAsErrorData(Key k, const TPxValueObject* v) {
    TPxValueObject* child = self().GetObject(k);
    if (!child || child->GetType() != px_Exception) child = adopt<TPxValueObject>(k, std::make_unique<TPxExceptionValue>());
    static_cast<TPxSimpleValue*>(child)->SetErrorData(v);
  }
  // The value as a generic variant; compound children raise EConvertError.
  PxVariant asValue(Key k) const { return detail::readVariant(self().GetObject(k)); }
  // Dispatches on the alternative held. An empty variant destroys the child, and a PxDateValue is
  // stored through its value. Any alternative not listed goes to setAsText.
  void setAsValue(Key k, const PxVariant& v) {
    std::visit(
        [&](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, std::monostate>) setIsNull(k, true);
          else if constexpr (std::is_same_v<T, bool>) setAsBoolean(k, x);
          else if constexpr (std::is_same_v<T, std::int32_t>) setAsInteger(k, x);
          else if constexpr (std::is_same_v<T, std::int64_t>) setAsLargeInt(k, x);
          else if constexpr (std::is_same_v<T, double>) setAsFloat(k, x);
          else if constexpr (std::is_same_v<T, PxCurrency>) setAsCurrency(k, x);
          else if constexpr (std::is_same_v<T, PxDateValue>) setAsDateTime(k, x.value);
          else setAsText(k, x);
        },
        v);
  }

  // The child itself; setting hands the node over (null detaches and returns the former child).
  TPxValueObject* asObject(Key k) { return self().GetObject(k); }
  const TPxValueObject* asObject(Key k) const { return self().GetObject(k); }
  // Returns the former child, so detaching with null gives ownership back to the caller.
  PxNode setAsObject(Key k, PxNode v) { return self().SetObject(k, std::move(v)); }

  // Only absence counts as null; a stored node is never null here, whatever it holds.
  bool isNull(Key k) const { return self().GetObject(k) == nullptr; }
  // true destroys the child (the slot stays); false does nothing.
  void setIsNull(Key k, bool null) {
    // Goes through SetObjectCopy with nullptr, which destroys the child but leaves the slot.
    if (null) self().SetObjectCopy(k, nullptr);
  }
  TPxValueTypes isType(Key k) const {
    const TPxValueObject* c = self().GetObject(k);
    return c ? c->GetType() : px_Null;
  }
  bool CheckType(Key k, TPxValueTypes t) const { return detail::checkType(self().GetObject(k), t); }

  // Container children: created on demand when AutoCreate is on, else nullptr when absent.
  TPxRecord* asRecord(Key k) {
    // An existing record, direct or inside a TPxValue, is returned, and a child of another kind
    // raises EConvertError. A new record is created only when the slot is empty and AutoCreate is
    // on. A wrapper that yields no record gives nullptr without creating one.
    if (auto* r = detail::childAsRecord(self().GetObject(k), Self::kValueStyle)) return r;
    return self().GetObject(k) == nullptr && self().AutoCreate() ? NewRecord(k) : nullptr;
  }
  TPxArray* asArray(Key k) {
    if (auto* r = detail::childAsArray(self().GetObject(k), Self::kValueStyle)) return r;
    return self().GetObject(k) == nullptr && self().AutoCreate() ? NewArray(k) : nullptr;
  }
  TPxDataSet* asDataSet(Key k) {
    if (auto* r = detail::childAsDataSet(self().GetObject(k), Self::kValueStyle)) return r;
    return self().GetObject(k) == nullptr && self().AutoCreate() ? NewDataSet(k) : nullptr;
  }
  TPxFunctionInfo* asFunction(Key k) {
    if (auto* r = detail::childAsFunction(self().GetObject(k), Self::kValueStyle)) return r;
    // A function created on demand gets an empty name.
    return self().GetObject(k) == nullptr && self().AutoCreate() ? NewFunction(k, u"") : nullptr;
  }
  const TPxRecord* asRecord(Key k) const {
    // The const forms never create children. The const_cast only lets the shared helper run; the
    // result is returned as const.
    return detail::childAsRecord(const_cast<TPxValueObject*>(self().GetObject(k)), Self::kValueStyle);
  }
  const TPxArray* asArray(Key k) const {
    return detail::childAsArray(const_cast<TPxValueObject*>(self().GetObject(k)), Self::kValueStyle);
  }
  const TPxDataSet* asDataSet(Key k) const {
    return detail::childAsDataSet(const_cast<TPxValueObject*>(self().GetObject(k)), Self::kValueStyle);
  }
  const TPxFunctionInfo* asFunction(Key k) const {
    return detail::childAsFunction(const_cast<TPxValueObject*>(self().GetObject(k)), Self::kValueStyle);
  }
  // Setting a container stores a copy; nullptr destroys the child.
  void setAsRecord(Key k, const TPxValueObject* v) { self().SetObjectCopy(k, v); }
  void setAsArray(Key k, const TPxValueObject* v) { self().SetObjectCopy(k, v); }
  void setAsDataSet(Key k, const TPxValueObject* v) { self().SetObjectCopy(k, v); }
  void setAsFunction(Key k, const TPxValueObject* v) { self().SetObjectCopy(k, v); }

  // New empty children in the slot; they inherit this container's AutoCreate.
  TPxRecord* NewRecord(Key k) { return adopt<TPxRecord>(k, detail::newRecordNode(self().AutoCreate())); }
  // The new child takes this container's AutoCreate setting, so children created on demand can
  // create their own.
  TPxArray* NewArray(Key k) { return adopt<TPxArray>(k, detail::newArrayNode(self().AutoCreate())); }
  TPxDataSet* NewDataSet(Key k) { return adopt<TPxDataSet>(k, detail::newDataSetNode(self().AutoCreate())); }
  TPxFunctionInfo* NewFunction(Key k, PxTextView name) {
    return adopt<TPxFunctionInfo>(k, detail::newFunctionNode(self().AutoCreate(), name));
  }
  // Byte streams and byte arrays have no AutoCreate setting to pass on.
  TPxByteStream* NewByteStream(Key k) { return adopt<TPxByteStream>(k, std::make_unique<TPxByteStream>()); }
  TPxByteArray* NewByteArray(Key k) { return adopt<TPxByteArray>(k, std::make_unique<TPxByteArray>()); }

  // The child's encodings; "X=;" / null when nothing is stored.
  std::string asCode(Key k) const { return detail::childCode(self().GetObject(k)); }
  // An absent child encodes as "null".
  std::string asJSON(Key k) const { return detail::childJSON(self().GetObject(k)); }
  // Parses code text into a new child (hand-over).
  void setAsCode(Key k, std::string_view code) { self().SetObject(k, detail::parseCode(code)); }
};

}  // namespace px
