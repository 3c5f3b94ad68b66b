// TPxValue: a single-slot container, encoded as its child (or null).
#pragma once

#include "values/accessors.h"

namespace px {

// The accessor mixin is keyed by NoKey, so each keyed accessor has a keyless wrapper below that
// forwards NoKey{} and addresses the single slot.
class TPxValue final : public TPxValueObject, public TPxAccessors<TPxValue, NoKey> {
 public:
  static constexpr bool kValueStyle = true;

  TPxValue() = default;
  // Takes ownership of child as given. The FAutoCreate flag stays false.
  explicit TPxValue(PxNode child) : FChild(std::move(child)) {}
  ~TPxValue() override;

  const char* ClassName() const override { return "TPxValue"; }
  // CopyFrom uses px_Variant to recognise another TPxValue.
  TPxValueTypes GetType() const override { return px_Variant; }
  // An empty slot answers true only for px_Null and px_Variant. Otherwise the answer comes from
  // the child's own TypeCheck.
  bool TypeCheck(TPxValueTypes t) const override;
  PxNode newEmpty() const override { return std::make_unique<TPxValue>(); }
  void CopyFrom(const TPxValueObject& src) override;
  void to_Code(std::string& out) const override;
  void to_JSON(std::string& out) const override;
  void readCode(std::string_view text, std::size_t& pos, int depth) override;
  // Reads a node of any type.
  void from_Code(std::string_view text, std::size_t& pos, int depth) override;
  // Reads any node into this empty container.
  void fromCodeAny(std::string_view text, std::size_t& pos, int depth);

  // When setAsCode parses text, this flag is copied onto the resulting node. CopyFrom copies it as
  // well.
  bool AutoCreate() const { return FAutoCreate; }
  void setAutoCreate(bool v) { FAutoCreate = v; }

  // Returns a non-owning pointer. It stays valid only until the next SetObject, Clear, Extract or
  // setAsCode.
  TPxValueObject* GetObject(NoKey = {}) { return FChild.get(); }
  const TPxValueObject* GetObject(NoKey = {}) const { return FChild.get(); }
  PxNode SetObject(NoKey, PxNode value);
  void SetObjectCopy(NoKey, const TPxValueObject* value);
  // Destroys any child, compound or scalar, without returning it.
  void Clear() { FChild.reset(); }
  // Gives up the child: a scalar is destroyed (nullptr is returned), a compound child is handed back.
  PxNode Extract();

  using TPxAccessors::asObject;
  using TPxAccessors::setAsObject;
  using TPxAccessors::isNull;
  using TPxAccessors::setIsNull;
  using TPxAccessors::isType;
  using TPxAccessors::asRecord;
  using TPxAccessors::asArray;
  using TPxAccessors::asDataSet;
  using TPxAccessors::asFunction;
  using TPxAccessors::NewRecord;
  using TPxAccessors::NewArray;
  using TPxAccessors::NewDataSet;
  using TPxAccessors::NewFunction;
  using TPxAccessors::asCode;
  using TPxAccessors::asJSON;
  // These two overloads return the raw child directly rather than going through the keyed
  // accessor.
  TPxValueObject* asObject() { return FChild.get(); }
  const TPxValueObject* asObject() const { return FChild.get(); }
  // Returns the node that was displaced, as SetObject does.
  PxNode setAsObject(PxNode v) { return SetObject(NoKey{}, std::move(v)); }
  // Only an empty slot counts as null. A scalar holding a zero value does not.
  bool isNull() const { return !FChild; }
  void setIsNull(bool null) { setIsNull(NoKey{}, null); }
  TPxValueTypes isType() const { return isType(NoKey{}); }
  TPxRecord* asRecord() { return asRecord(NoKey{}); }
  TPxArray* asArray() { return asArray(NoKey{}); }
  TPxDataSet* asDataSet() { return asDataSet(NoKey{}); }
  TPxFunctionInfo* asFunction() { return asFunction(NoKey{}); }
  TPxRecord* NewRecord() { return NewRecord(NoKey{}); }
  TPxArray* NewArray() { return NewArray(NoKey{}); }
  TPxDataSet* NewDataSet() { return NewDataSet(NoKey{}); }
  TPxFunctionInfo* NewFunction(PxTextView name) { return NewFunction(NoKey{}, name); }
  std::string asCode() const { return asCode(NoKey{}); }
  std::string asJSON() const { return asJSON(NoKey{}); }
  // Fails when a compound node is already held.
  void setAsCode(std::string_view code);

  static std::unique_ptr<TPxValue> FromCode(std::string_view text);
  static std::unique_ptr<TPxValue> FromCode(std::string_view text, std::size_t& pos, int maxDepth);

 private:
  // This is the sole owner of the child. Null means the value is null.
  PxNode FChild;
  bool FAutoCreate = false;
};

}  // namespace px
