/*
 * Supplies what every value node shares: deep copy through newEmpty plus CopyFrom, string and byte
 * wrappers around the appending encoders, and a tagged code reader that restores the read position
 * when it fails. It also gives scalar nodes a default for each typed getter and setter that throws
 * a conversion error. The error names the access kind in words chosen by scalarKindWord, so a
 * scalar class overrides only the accessors it supports. Text setters are routed through
 * SetString, so they work wherever SetString is overridden.
 */
#include "values/value_object.h"

#include "values/code_format.h"
#include "values/errors.h"
#include "values/text.h"

namespace px {

// Gives the words used in scalar conversion errors. Some kinds map to type names rather than to
// their own enumerator name.
const char* scalarKindWord(PxKind k) {
  switch (k) {
    case PxKind::Boolean: return "Boolean";
    // All three integer widths report as "Integer", so a failed SetCardinal reads "Can not convert
    // Integer to ...".
    case PxKind::Integer:
    case PxKind::Cardinal:
    case PxKind::LargeInt: return "Integer";
    case PxKind::OID: return "OID";
    case PxKind::Float: return "Float";
    case PxKind::Currency: return "Currency";
    case PxKind::DateTime: return "TDateTime";
    case PxKind::String: return "String";
    case PxKind::WideString: return "WideString";
    case PxKind::Text: return "Text";
    case PxKind::ByteArray: return "PxByteArray";
    case PxKind::ByteStream: return "TStream";
    case PxKind::Exception: return "TPxExceptionValue";
    case PxKind::ErrorCode: return "TPxExceptionValue.Code";
    case PxKind::ErrorMessage: return "TPxExceptionValue.Message";
    case PxKind::ErrorData: return "TPxExceptionValue.Data";
    case PxKind::VarName: return "TPxVariableName";
    case PxKind::Variant: return "Variant";
    case PxKind::Record: return "TPxRecord";
    case PxKind::Array: return "TPxArray";
    case PxKind::DataSet: return "TPxDataSet";
    case PxKind::Function: return "TPxFunctionInfo";
  }
  // Reached only for a PxKind value outside the listed enumerators.
  return "?";
}

// Containers name the four kinds below by their own word and fall back to the scalar wording for
// every other kind.
const char* containerKindWord(PxKind k) {
  switch (k) {
    case PxKind::Cardinal: return "Cardinal";
    case PxKind::LargeInt: return "LargeInt";
    case PxKind::ByteArray: return "ByteArray";
    case PxKind::ByteStream: return "ByteStream";
    default: return scalarKindWord(k);
  }
}

// Needs each class to pair newEmpty with a CopyFrom that accepts its own class. CopyFrom receives
// a freshly made empty node.
PxNode TPxValueObject::copyOf() const {
  PxNode n = newEmpty();
  n->CopyFrom(*this);
  return n;
}

// Checks the type tag before handing the rest to readCode.
void TPxValueObject::from_Code(std::string_view text, std::size_t& pos, int depth) {
  std::size_t start = pos;
  try {
    auto tag = code::readTypeTag(text, pos);
    if (tag.type != GetType()) code::fail("Expected object type specifier not found.");
    readCode(text, pos, depth);
  } catch (...) {
    // Any exception, from the tag check or from readCode, rewinds pos to the tag so the caller can
    // retry from the same place. The node itself may be left partly filled.
    pos = start;
    throw;
  }
}

std::string TPxValueObject::toCode() const {
  std::string out;
  to_Code(out);
  return out;
}

// Converts the encoding produced by toCode into bytes.
PxByteArray TPxValueObject::toCodeEx() const { return toByteArray(toCode()); }

std::string TPxValueObject::toJSON() const {
  std::string out;
  to_JSON(out);
  return out;
}

// A scalar serves only as its own type or as a variant.
bool TPxSimpleValue::TypeCheck(TPxValueTypes t) const { return t == GetType() || t == px_Variant; }

// The message reads "Can not convert <ClassName> to <kind word>.". For example, a failed GetFloat
// gives "... to Float.".
void TPxSimpleValue::failGet(PxKind k) const {
  throw EConvertError(std::string("Can not convert ") + ClassName() + " to " + scalarKindWord(k) + ".");
}

// The words are reversed for setters: "Can not convert <kind word> to <ClassName>.".
void TPxSimpleValue::failSet(PxKind k) const {
  throw EConvertError(std::string("Can not convert ") + scalarKindWord(k) + " to " + ClassName() + ".");
}

// Each default getter throws, so it returns nothing. GetLargeInt, GetCardinal and GetOID are
// defined in the header through GetInteger, so they fail here with the Integer wording.
bool TPxSimpleValue::GetBoolean() const { failGet(PxKind::Boolean); }
PxCurrency TPxSimpleValue::GetCurrency() const { failGet(PxKind::Currency); }
TDateTime TPxSimpleValue::GetDateTime() const { failGet(PxKind::DateTime); }
PxText TPxSimpleValue::GetException() const { failGet(PxKind::Exception); }
std::int64_t TPxSimpleValue::GetErrorCode() const { failGet(PxKind::ErrorCode); }
PxText TPxSimpleValue::GetErrorMessage() const { failGet(PxKind::ErrorMessage); }
const TPxValue* TPxSimpleValue::GetErrorData() const { failGet(PxKind::ErrorData); }
PxText TPxSimpleValue::GetVarName() const { failGet(PxKind::VarName); }
std::int32_t TPxSimpleValue::GetInteger() const { failGet(PxKind::Integer); }
double TPxSimpleValue::GetFloat() const { failGet(PxKind::Float); }
PxString TPxSimpleValue::GetString() const { failGet(PxKind::String); }
PxText TPxSimpleValue::GetWideString() const { failGet(PxKind::WideString); }
PxText TPxSimpleValue::GetText() const { failGet(PxKind::Text); }
PxByteArray TPxSimpleValue::GetByteArray() const { failGet(PxKind::ByteArray); }
const PxMemoryStream* TPxSimpleValue::GetByteStream() const { failGet(PxKind::ByteStream); }
PxVariant TPxSimpleValue::GetVariant() const { failGet(PxKind::Variant); }

// Each default setter throws unless the node's class overrides it.
void TPxSimpleValue::SetBoolean(bool) { failSet(PxKind::Boolean); }
void TPxSimpleValue::SetCurrency(PxCurrency) { failSet(PxKind::Currency); }
void TPxSimpleValue::SetDateTime(TDateTime) { failSet(PxKind::DateTime); }
void TPxSimpleValue::SetException(PxTextView) { failSet(PxKind::Exception); }
void TPxSimpleValue::SetErrorCode(std::int64_t) { failSet(PxKind::ErrorCode); }
void TPxSimpleValue::SetErrorMessage(PxTextView) { failSet(PxKind::ErrorMessage); }
void TPxSimpleValue::SetErrorData(const TPxValueObject*) { failSet(PxKind::ErrorData); }
void TPxSimpleValue::SetVarName(PxTextView) { failSet(PxKind::VarName); }
void TPxSimpleValue::SetInteger(std::int32_t) { failSet(PxKind::Integer); }
void TPxSimpleValue::SetCardinal(std::uint32_t) { failSet(PxKind::Cardinal); }
void TPxSimpleValue::SetLargeInt(std::int64_t) { failSet(PxKind::LargeInt); }
void TPxSimpleValue::SetFloat(double) { failSet(PxKind::Float); }
void TPxSimpleValue::SetString(std::string_view) { failSet(PxKind::String); }
// Text setters store the UTF-8 encoding wherever bytes are kept.
void TPxSimpleValue::SetWideString(PxTextView v) { SetString(utf8Encode(v)); }
// A class that overrides only SetString therefore accepts text too. If SetString is not
// overridden, the error names String instead of Text.
void TPxSimpleValue::SetText(PxTextView v) { SetString(utf8Encode(v)); }
void TPxSimpleValue::SetByteArray(const PxByteArray&) { failSet(PxKind::ByteArray); }
void TPxSimpleValue::SetByteStream(const PxMemoryStream*) { failSet(PxKind::ByteStream); }
// SetOID has its own failing default, while GetOID falls back to GetLargeInt.
void TPxSimpleValue::SetOID(std::int64_t) { failSet(PxKind::OID); }

}  // namespace px
