// The root of every value node and the scalar node base.
//
// Nodes are not thread-safe; a tree is used by one thread at a time.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "values/types.h"

namespace px {

// The kind of access, used to pick the wording of conversion errors.
enum class PxKind {
  Boolean, Integer, Cardinal, LargeInt, Float, Currency, DateTime, String, WideString, Text,
  ByteArray, ByteStream, OID, Exception, ErrorCode, ErrorMessage, ErrorData, VarName, Variant,
  Record, Array, DataSet, Function
};
// Wording on a scalar node ("Integer" for every integer accessor, "PxByteArray", "TStream").
const char* scalarKindWord(PxKind k);
// Wording on a container ("Cardinal", "LargeInt", "ByteArray", "ByteStream", "TPxRecord").
const char* containerKindWord(PxKind k);

struct PxDateValue {
  TDateTime value = 0;
  bool operator==(const PxDateValue&) const = default;
};
// The value as a generic variant; monostate is the null variant.
using PxVariant = std::variant<std::monostate, bool, std::int32_t, std::int64_t, double, PxCurrency, PxDateValue, PxText>;

class TPxValueObject : public TObject {
 public:
  virtual TPxValueTypes GetType() const = 0;
  // Can this node serve as the given type?
  virtual bool TypeCheck(TPxValueTypes t) const { return t == GetType() || t == px_Variant; }
  virtual bool isSimple() const { return false; }

  // A new empty node of the same class.
  virtual PxNode newEmpty() const = 0;
  // Fills this empty node from a node of the same class (deep).
  virtual void CopyFrom(const TPxValueObject& src) = 0;
  PxNode copyOf() const;

  // Appends the code-format encoding to out.
  virtual void to_Code(std::string& out) const = 0;
  // Appends the compact JSON rendering to out (always ASCII).
  virtual void to_JSON(std::string& out) const = 0;
  // Reads this empty node from text at pos, which points at its type code; pos
  // advances past the node. depth is the remaining nesting allowed.
  virtual void from_Code(std::string_view text, std::size_t& pos, int depth);
  // Reads the part after "<code>="; pos advances past the node.
  virtual void readCode(std::string_view text, std::size_t& pos, int depth) = 0;

  std::string toCode() const;
  PxByteArray toCodeEx() const;
  std::string toJSON() const;
};

// Scalars: each getter and setter fails unless the node's class overrides it.
class TPxSimpleValue : public TPxValueObject {
 public:
  bool isSimple() const override { return true; }
  bool TypeCheck(TPxValueTypes t) const override;

  virtual bool GetBoolean() const;
  virtual PxCurrency GetCurrency() const;
  virtual TDateTime GetDateTime() const;
  virtual PxText GetException() const;
  virtual std::int64_t GetErrorCode() const;
  virtual PxText GetErrorMessage() const;
  virtual const TPxValue* GetErrorData() const;
  virtual PxText GetVarName() const;
  virtual std::int32_t GetInteger() const;
  virtual std::uint32_t GetCardinal() const { return static_cast<std::uint32_t>(GetLargeInt()); }
  virtual std::int64_t GetLargeInt() const { return GetInteger(); }
  virtual double GetFloat() const;
  virtual PxString GetString() const;
  virtual PxText GetWideString() const;
  virtual PxText GetText() const;
  virtual PxByteArray GetByteArray() const;
  virtual const PxMemoryStream* GetByteStream() const;
  virtual std::int64_t GetOID() const { return GetLargeInt(); }

  // Resets to the zero value.
  virtual void SetNull() = 0;

  virtual void SetBoolean(bool v);
  virtual void SetCurrency(PxCurrency v);
  virtual void SetDateTime(TDateTime v);
  virtual void SetException(PxTextView v);
  virtual void SetErrorCode(std::int64_t v);
  virtual void SetErrorMessage(PxTextView v);
  virtual void SetErrorData(const TPxValueObject* v);
  virtual void SetVarName(PxTextView v);
  virtual void SetInteger(std::int32_t v);
  virtual void SetCardinal(std::uint32_t v);
  virtual void SetLargeInt(std::int64_t v);
  virtual void SetFloat(double v);
  virtual void SetString(std::string_view v);
  virtual void SetWideString(PxTextView v);
  virtual void SetText(PxTextView v);
  virtual void SetByteArray(const PxByteArray& v);
  virtual void SetByteStream(const PxMemoryStream* v);
  virtual void SetOID(std::int64_t v);

  virtual PxVariant GetVariant() const;

 protected:
  [[noreturn]] void failGet(PxKind k) const;
  [[noreturn]] void failSet(PxKind k) const;
};

}  // namespace px
