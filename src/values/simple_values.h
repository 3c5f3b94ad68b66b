// The scalar node classes. Each accepts its own getters and setters plus the
// conversions of the value model; anything else raises EConvertError.
#pragma once

#include <memory>

#include "values/value_object.h"

namespace px {

// Every getter derives its result from the single bool. True reads as 1, 1.0, currency scaled
// 10000 (that is, 1.0000), "T", or the one-byte array {1}.
class TPxBooleanValue final : public TPxSimpleValue {
 public:
  explicit TPxBooleanValue(bool v = false) : FValue(v) {}
  const char* ClassName() const override { return "TPxBooleanValue"; }
  TPxValueTypes GetType() const override { return px_Boolean; }
  PxNode newEmpty() const override { return std::make_unique<TPxBooleanValue>(); }
  void CopyFrom(const TPxValueObject& src) override;
  void to_Code(std::string& out) const override;
  void to_JSON(std::string& out) const override;
  void readCode(std::string_view text, std::size_t& pos, int depth) override;

  bool GetBoolean() const override { return FValue; }
  std::int32_t GetInteger() const override { return FValue ? 1 : 0; }
  double GetFloat() const override { return FValue ? 1.0 : 0.0; }
  PxCurrency GetCurrency() const override { return PxCurrency{FValue ? 10000 : 0}; }
  PxString GetString() const override { return FValue ? "T" : "F"; }
  PxText GetText() const override { return FValue ? u"T" : u"F"; }
  PxText GetWideString() const override { return GetText(); }
  PxByteArray GetByteArray() const override { return PxByteArray{static_cast<std::uint8_t>(FValue ? 1 : 0)}; }
  PxVariant GetVariant() const override { return FValue; }
  // No separate null state is kept, so a nulled Boolean reads back exactly like false.
  void SetNull() override { FValue = false; }
  void SetBoolean(bool v) override { FValue = v; }

 private:
  bool FValue;
};

// Integer, Cardinal, LargeInt and OID share their reading rules; they differ in width and setters.
class TPxIntegralValue : public TPxSimpleValue {
 public:
  void CopyFrom(const TPxValueObject& src) override;
  void to_Code(std::string& out) const override;
  void to_JSON(std::string& out) const override;
  void readCode(std::string_view text, std::size_t& pos, int depth) override;

  // Every getter here widens the stored value to 64 bits through value64 and then narrows it.
  // Example: a Cardinal holding 4294967295 gives GetLargeInt 4294967295 but GetInteger -1.
  bool GetBoolean() const override { return value64() != 0; }
  std::int32_t GetInteger() const override { return static_cast<std::int32_t>(value64()); }
  std::uint32_t GetCardinal() const override { return static_cast<std::uint32_t>(value64()); }
  std::int64_t GetLargeInt() const override { return value64(); }
  double GetFloat() const override { return static_cast<double>(value64()); }
  // The integer is taken as a day count with no time of day. Example: 1 gives midnight on 31 Dec
  // 1899.
  TDateTime GetDateTime() const override { return static_cast<double>(value64()); }
  PxCurrency GetCurrency() const override;
  PxString GetString() const override;
  PxText GetText() const override;
  PxText GetWideString() const override { return GetText(); }
  // Nulling stores 0 through the subclass's own store, so each width resets in its own field.
  void SetNull() override { store(0); }

 protected:
  // This is the widened read that all the shared getters use. The Integer and LargeInt subclasses
  // sign-extend, and the Cardinal subclass zero-extends.
  virtual std::int64_t value64() const = 0;
  // Narrows to the subclass's width by plain cast, keeping the low bits.
  virtual void store(std::int64_t v) = 0;
  // The one-letter tag of each kind: I, K, L and O in the subclasses below.
  virtual const char* code() const = 0;
};

class TPxIntegerValue final : public TPxIntegralValue {
 public:
  explicit TPxIntegerValue(std::int32_t v = 0) : FValue(v) {}
  const char* ClassName() const override { return "TPxIntegerValue"; }
  TPxValueTypes GetType() const override { return px_Integer; }
  PxNode newEmpty() const override { return std::make_unique<TPxIntegerValue>(); }
  PxVariant GetVariant() const override { return FValue; }
  void SetInteger(std::int32_t v) override { FValue = v; }
  // Values above 2147483647 wrap. Example: 4294967295 is stored as -1.
  void SetCardinal(std::uint32_t v) override { FValue = static_cast<std::int32_t>(v); }
  // Only the low 32 bits are kept. Example: 0x100000005 is stored as 5.
  void SetLargeInt(std::int64_t v) override { FValue = static_cast<std::int32_t>(v); }

 protected:
  std::int64_t value64() const override { return FValue; }
  void store(std::int64_t v) override { FValue = static_cast<std::int32_t>(v); }
  const char* code() const override { return "I"; }

 private:
  std::int32_t FValue;
};

class TPxCardinalValue final : public TPxIntegralValue {
 public:
  explicit TPxCardinalValue(std::uint32_t v = 0) : FValue(v) {}
  const char* ClassName() const override { return "TPxCardinalValue"; }
  TPxValueTypes GetType() const override { return px_Cardinal; }
  PxNode newEmpty() const override { return std::make_unique<TPxCardinalValue>(); }
  // The value is widened to signed 64 bits so the whole unsigned range keeps its magnitude.
  // Example: 4294967295 stays 4294967295, not -1.
  PxVariant GetVariant() const override { return static_cast<std::int64_t>(FValue); }
  // Negative input wraps. Example: -1 is stored as 4294967295.
  void SetInteger(std::int32_t v) override { FValue = static_cast<std::uint32_t>(v); }
  void SetCardinal(std::uint32_t v) override { FValue = v; }
  void SetLargeInt(std::int64_t v) override { FValue = static_cast<std::uint32_t>(v); }

 protected:
  std::int64_t value64() const override { return FValue; }
  void store(std::int64_t v) override { FValue = static_cast<std::uint32_t>(v); }
  const char* code() const override { return "K"; }

 private:
  std::uint32_t FValue;
};

// This class is not final and its field is protected, so TPxOIDValue can reuse the storage and
// write it directly.
class TPxLargeIntValue : public TPxIntegralValue {
 public:
  explicit TPxLargeIntValue(std::int64_t v = 0) : FValue(v) {}
  const char* ClassName() const override { return "TPxLargeIntValue"; }
  TPxValueTypes GetType() const override { return px_LargeInt; }
  PxNode newEmpty() const override { return std::make_unique<TPxLargeIntValue>(); }
  PxVariant GetVariant() const override { return FValue; }
  void SetInteger(std::int32_t v) override { FValue = v; }
  void SetCardinal(std::uint32_t v) override { FValue = v; }
  void SetLargeInt(std::int64_t v) override { FValue = v; }

 protected:
  std::int64_t value64() const override { return FValue; }
  void store(std::int64_t v) override { FValue = v; }
  const char* code() const override { return "L"; }

  std::int64_t FValue;
};

// Shares LargeInt's 64-bit storage, getters and setters. It differs only in class name, type code,
// the tag "O" and the extra SetOID.
class TPxOIDValue final : public TPxLargeIntValue {
 public:
  explicit TPxOIDValue(std::int64_t v = 0) : TPxLargeIntValue(v) {}
  const char* ClassName() const override { return "TPxOIDValue"; }
  TPxValueTypes GetType() const override { return px_OID; }
  PxNode newEmpty() const override { return std::make_unique<TPxOIDValue>(); }
  void SetOID(std::int64_t v) override { FValue = v; }

 protected:
  const char* code() const override { return "O"; }
};

class TPxFloatValue final : public TPxSimpleValue {
 public:
  explicit TPxFloatValue(double v = 0) : FValue(v) {}
  const char* ClassName() const override { return "TPxFloatValue"; }
  TPxValueTypes GetType() const override { return px_Float; }
  PxNode newEmpty() const override { return std::make_unique<TPxFloatValue>(); }
  void CopyFrom(const TPxValueObject& src) override;
  void to_Code(std::string& out) const override;
  void to_JSON(std::string& out) const override;
  void readCode(std::string_view text, std::size_t& pos, int depth) override;

  bool GetBoolean() const override { return FValue != 0; }
  // Goes through the out-of-line GetLargeInt and then keeps the low 32 bits.
  std::int32_t GetInteger() const override { return static_cast<std::int32_t>(GetLargeInt()); }
  std::int64_t GetLargeInt() const override;
  double GetFloat() const override { return FValue; }
  TDateTime GetDateTime() const override { return FValue; }
  // Example: 2.5 becomes scaled 25000.
  PxCurrency GetCurrency() const override { return PxCurrency::fromDouble(FValue); }
  PxString GetString() const override;
  PxText GetText() const override;
  PxText GetWideString() const override { return GetText(); }
  PxVariant GetVariant() const override { return FValue; }
  void SetNull() override { FValue = 0; }
  void SetFloat(double v) override { FValue = v; }

 private:
  double FValue;
};

class TPxCurrencyValue final : public TPxSimpleValue {
 public:
  explicit TPxCurrencyValue(PxCurrency v = {}) : FValue(v) {}
  const char* ClassName() const override { return "TPxCurrencyValue"; }
  TPxValueTypes GetType() const override { return px_Currency; }
  PxNode newEmpty() const override { return std::make_unique<TPxCurrencyValue>(); }
  void CopyFrom(const TPxValueObject& src) override;
  void to_Code(std::string& out) const override;
  void to_JSON(std::string& out) const override;
  void readCode(std::string_view text, std::size_t& pos, int depth) override;

  // Tests the scaled integer, so even 0.0001 (scaled 1) reads as true.
  bool GetBoolean() const override { return FValue.scaled != 0; }
  std::int32_t GetInteger() const override { return static_cast<std::int32_t>(GetLargeInt()); }
  std::int64_t GetLargeInt() const override;
  // Divides scaled by 10000. Example: scaled 12345 gives 1.2345.
  double GetFloat() const override { return FValue.toDouble(); }
  TDateTime GetDateTime() const override { return FValue.toDouble(); }
  PxCurrency GetCurrency() const override { return FValue; }
  PxString GetString() const override;
  PxText GetText() const override;
  PxText GetWideString() const override { return GetText(); }
  PxVariant GetVariant() const override { return FValue; }
  void SetNull() override { FValue = {}; }
  void SetCurrency(PxCurrency v) override { FValue = v; }

 private:
  PxCurrency FValue;
};

class TPxDateTimeValue final : public TPxSimpleValue {
 public:
  explicit TPxDateTimeValue(TDateTime v = 0) : FValue(v) {}
  const char* ClassName() const override { return "TPxDateTimeValue"; }
  TPxValueTypes GetType() const override { return px_DateTime; }
  PxNode newEmpty() const override { return std::make_unique<TPxDateTimeValue>(); }
  void CopyFrom(const TPxValueObject& src) override;
  void to_Code(std::string& out) const override;
  void to_JSON(std::string& out) const override;
  void readCode(std::string_view text, std::size_t& pos, int depth) override;

  // Day zero at midnight reads as false, and any other moment reads as true.
  bool GetBoolean() const override { return FValue != 0; }
  std::int32_t GetInteger() const override { return static_cast<std::int32_t>(GetLargeInt()); }
  std::int64_t GetLargeInt() const override;
  double GetFloat() const override { return FValue; }
  TDateTime GetDateTime() const override { return FValue; }
  PxCurrency GetCurrency() const override { return PxCurrency::fromDouble(FValue); }
  PxString GetString() const override;
  PxText GetText() const override;
  PxText GetWideString() const override { return GetText(); }
  // The value is wrapped in PxDateValue, unlike GetFloat, which returns the bare double.
  PxVariant GetVariant() const override { return PxDateValue{FValue}; }
  // Nulling resets to day zero, with no separate null state.
  void SetNull() override { FValue = 0; }
  void SetDateTime(TDateTime v) override { FValue = v; }

 private:
  TDateTime FValue;
};

// Shared reading rules of the three text kinds: numbers, dates and Booleans parsed from the text.
class TPxTextLikeValue : public TPxSimpleValue {
 public:
  // All three text kinds inherit these parsers. Each subclass only supplies asciiForm and
  // isEmptyText over its own storage.
  bool TypeCheck(TPxValueTypes t) const override;
  bool GetBoolean() const override;
  std::int32_t GetInteger() const override;
  std::int64_t GetLargeInt() const override;
  double GetFloat() const override;
  TDateTime GetDateTime() const override;
  PxCurrency GetCurrency() const override;

 protected:
  // The text as ASCII for number and date parsing.
  virtual std::string asciiForm() const = 0;
  virtual bool isEmptyText() const = 0;
};

// Unicode text; travels as UTF-8.
class TPxTextValue final : public TPxTextLikeValue {
 public:
  explicit TPxTextValue(PxText v = {}) : FValue(std::move(v)) {}
  const char* ClassName() const override { return "TPxTextValue"; }
  TPxValueTypes GetType() const override { return px_Text; }
  PxNode newEmpty() const override { return std::make_unique<TPxTextValue>(); }
  void CopyFrom(const TPxValueObject& src) override;
  void to_Code(std::string& out) const override;
  void to_JSON(std::string& out) const override;
  void readCode(std::string_view text, std::size_t& pos, int depth) override;

  // Returns a reference with no copy. It is valid while the node lives, and a setter changes what
  // it refers to.
  const PxText& value() const { return FValue; }
  PxString GetString() const override;
  PxText GetText() const override { return FValue; }
  PxText GetWideString() const override { return FValue; }
  PxByteArray GetByteArray() const override;
  PxVariant GetVariant() const override { return FValue; }
  void SetNull() override { FValue.clear(); }
  // SetText and SetWideString both replace the same field, so the two kinds of text cannot be told
  // apart once stored.
  void SetText(PxTextView v) override { FValue = v; }
  void SetWideString(PxTextView v) override { FValue = v; }
  // Byte input needs conversion into code units, so this setter is out of line.
  void SetString(std::string_view v) override;
  void SetByteArray(const PxByteArray& v) override;

 protected:
  std::string asciiForm() const override;
  bool isEmptyText() const override { return FValue.empty(); }

 private:
  PxText FValue;
};

// A byte string, stored and sent as it is.
class TPxStringValue final : public TPxTextLikeValue {
 public:
  explicit TPxStringValue(PxString v = {}) : FValue(std::move(v)) {}
  const char* ClassName() const override { return "TPxStringValue"; }
  TPxValueTypes GetType() const override { return px_String; }
  PxNode newEmpty() const override { return std::make_unique<TPxStringValue>(); }
  void CopyFrom(const TPxValueObject& src) override;
  void to_Code(std::string& out) const override;
  void to_JSON(std::string& out) const override;
  void readCode(std::string_view text, std::size_t& pos, int depth) override;

  const PxString& value() const { return FValue; }
  // Moves the bytes out and leaves this node's string moved-from. Use SetString or SetNull before
  // reading the node again.
  PxString takeValue() { return std::move(FValue); }
  PxString GetString() const override { return FValue; }
  PxText GetText() const override;
  PxText GetWideString() const override { return GetText(); }
  PxByteArray GetByteArray() const override;
  // The variant holds the converted text from GetText, not the raw bytes.
  PxVariant GetVariant() const override { return GetText(); }
  void SetNull() override { FValue.clear(); }
  void SetString(std::string_view v) override { FValue = v; }

 protected:
  // The stored bytes are handed to the shared parsers without conversion.
  std::string asciiForm() const override { return FValue; }
  bool isEmptyText() const override { return FValue.empty(); }

 private:
  PxString FValue;
};

// Unicode text sent as raw UTF-16LE bytes.
class TPxWideStringValue final : public TPxTextLikeValue {
 public:
  // Storage and setters match TPxTextValue. Only the type code, class name and the out-of-line
  // conversions and encodings differ.
  explicit TPxWideStringValue(PxText v = {}) : FValue(std::move(v)) {}
  const char* ClassName() const override { return "TPxWideStringValue"; }
  TPxValueTypes GetType() const override { return px_WideString; }
  PxNode newEmpty() const override { return std::make_unique<TPxWideStringValue>(); }
  void CopyFrom(const TPxValueObject& src) override;
  void to_Code(std::string& out) const override;
  void to_JSON(std::string& out) const override;
  void readCode(std::string_view text, std::size_t& pos, int depth) override;

  const PxText& value() const { return FValue; }
  PxString GetString() const override;
  PxText GetText() const override { return FValue; }
  PxText GetWideString() const override { return FValue; }
  PxByteArray GetByteArray() const override;
  PxVariant GetVariant() const override { return FValue; }
  void SetNull() override { FValue.clear(); }
  void SetText(PxTextView v) override { FValue = v; }
  void SetWideString(PxTextView v) override { FValue = v; }
  void SetString(std::string_view v) override;

 protected:
  std::string asciiForm() const override;
  bool isEmptyText() const override { return FValue.empty(); }

 private:
  PxText FValue;
};

// Holds a name in code units. GetVarName, GetText and GetWideString all return the same field.
class TPxVariableName final : public TPxSimpleValue {
 public:
  explicit TPxVariableName(PxText v = {}) : FValue(std::move(v)) {}
  const char* ClassName() const override { return "TPxVariableName"; }
  TPxValueTypes GetType() const override { return px_Variable; }
  PxNode newEmpty() const override { return std::make_unique<TPxVariableName>(); }
  void CopyFrom(const TPxValueObject& src) override;
  void to_Code(std::string& out) const override;
  void to_JSON(std::string& out) const override;
  void readCode(std::string_view text, std::size_t& pos, int depth) override;

  // Returns a copy, so callers cannot change the stored name through it.
  PxText GetVarName() const override { return FValue; }
  PxString GetString() const override;
  PxText GetText() const override { return FValue; }
  PxText GetWideString() const override { return FValue; }
  PxByteArray GetByteArray() const override;
  void SetNull() override { FValue.clear(); }
  void SetVarName(PxTextView v) override { FValue = v; }

 private:
  PxText FValue;
};

// Owns its bytes in a vector. value() gives them without a copy, and GetByteArray returns a copy.
class TPxByteArray final : public TPxSimpleValue {
 public:
  explicit TPxByteArray(PxByteArray v = {}) : FValue(std::move(v)) {}
  const char* ClassName() const override { return "TPxByteArray"; }
  TPxValueTypes GetType() const override { return px_ByteArray; }
  PxNode newEmpty() const override { return std::make_unique<TPxByteArray>(); }
  void CopyFrom(const TPxValueObject& src) override;
  void to_Code(std::string& out) const override;
  void to_JSON(std::string& out) const override;
  void readCode(std::string_view text, std::size_t& pos, int depth) override;

  const PxByteArray& value() const { return FValue; }
  PxString GetString() const override;
  PxText GetText() const override;
  PxText GetWideString() const override { return GetText(); }
  PxByteArray GetByteArray() const override { return FValue; }
  void SetNull() override { FValue.clear(); }
  void SetByteArray(const PxByteArray& v) override { FValue = v; }

 private:
  PxByteArray FValue;
};

// FStream stays null until stream() or a setter creates it. A default-constructed or nulled stream
// therefore exposes no stream object at all.
class TPxByteStream final : public TPxSimpleValue {
 public:
  TPxByteStream() = default;
  const char* ClassName() const override { return "TPxByteStream"; }
  TPxValueTypes GetType() const override { return px_ByteStream; }
  PxNode newEmpty() const override { return std::make_unique<TPxByteStream>(); }
  void CopyFrom(const TPxValueObject& src) override;
  void to_Code(std::string& out) const override;
  void to_JSON(std::string& out) const override;
  void readCode(std::string_view text, std::size_t& pos, int depth) override;

  // The owned stream, created on first use.
  PxMemoryStream& stream();
  PxString GetString() const override;
  PxText GetText() const override;
  PxText GetWideString() const override { return GetText(); }
  PxByteArray GetByteArray() const override;
  // Returns null whenever no stream has been created yet, or after SetNull.
  const PxMemoryStream* GetByteStream() const override { return FStream.get(); }
  // Nulling frees the stream, so a later stream() call starts from a fresh, empty one.
  void SetNull() override { FStream.reset(); }
  void SetByteStream(const PxMemoryStream* v) override;
  void SetByteArray(const PxByteArray& v) override;

 private:
  // A view of the owned stream's bytes, used by the out-of-line getters. It is only valid while
  // FStream is not replaced or reset.
  std::string_view bytes() const;
  std::unique_ptr<PxMemoryStream> FStream;
};

// Holds an error as a 64-bit code, a message and an optional owned TPxValue. The data value is
// only allocated on demand.
class TPxExceptionValue final : public TPxSimpleValue {
 public:
  TPxExceptionValue();
  TPxExceptionValue(std::int64_t code, PxText message);
  ~TPxExceptionValue() override;
  const char* ClassName() const override { return "TPxExceptionValue"; }
  TPxValueTypes GetType() const override { return px_Exception; }
  PxNode newEmpty() const override { return std::make_unique<TPxExceptionValue>(); }
  void CopyFrom(const TPxValueObject& src) override;
  void to_Code(std::string& out) const override;
  void to_JSON(std::string& out) const override;
  void readCode(std::string_view text, std::size_t& pos, int depth) override;

  std::int64_t Code() const { return FCode; }
  const PxText& Message() const { return FMessage; }
  // The optional data, created on first use.
  TPxValue& Data();
  bool hasData() const;

  // GetException and GetErrorMessage read the same field, and SetException and SetErrorMessage
  // write it.
  PxText GetException() const override { return FMessage; }
  std::int64_t GetErrorCode() const override { return FCode; }
  PxText GetErrorMessage() const override { return FMessage; }
  // Null until Data() or SetErrorData creates the data value. Check hasData before relying on it.
  const TPxValue* GetErrorData() const override { return FData.get(); }
  PxString GetString() const override;
  PxText GetText() const override { return FMessage; }
  PxText GetWideString() const override { return FMessage; }
  PxByteArray GetByteArray() const override;
  PxVariant GetVariant() const override { return FMessage; }
  // Out of line, unlike the other setters, because the code, the message and the owned data may
  // all need clearing.
  void SetNull() override;
  void SetException(PxTextView v) override { FMessage = v; }
  void SetErrorCode(std::int64_t v) override { FCode = v; }
  void SetErrorMessage(PxTextView v) override { FMessage = v; }
  void SetErrorData(const TPxValueObject* v) override;

 private:
  // Starts at 0, so a default-constructed exception has code 0 and an empty message.
  std::int64_t FCode = 0;
  PxText FMessage;
  std::unique_ptr<TPxValue> FData;
};

}  // namespace px
