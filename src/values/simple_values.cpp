/*
 * Implements the scalar value classes: their conversion getters and setters, CopyFrom, and writing
 * and reading of the code and JSON forms. CopyFrom accepts only a source whose GetType matches,
 * checked by sameClass. Number-like values write their tag, '=', the text and ';', leaving the
 * text empty for zero or false; text and byte values use the length-prefixed form. Readers report
 * malformed input through code::fail, while getters raise EConvertError. An exception value puts
 * its code into the message as "#code:" and appends any data after kDataMarker; readCode splits
 * these apart again.
 */
#include "values/simple_values.h"

#include <cmath>

#include "values/code_format.h"
#include "values/date_time.h"
#include "values/errors.h"
#include "values/json_writer.h"
#include "values/number_text.h"
#include "values/text.h"
#include "values/value.h"
#include "values/values.h"

namespace px {

namespace {

// The 24-character separator between an exception's text and its encoded data.
constexpr std::string_view kDataMarker = "\r\n\r\n--=:eRr.dAtA:=--\r\n\r\n";

template <class T>
const T& sameClass(const TPxValueObject& src, const TPxValueObject& self) {
  // Compares GetType rather than the dynamic class, so an integral value of one kind cannot copy
  // from another kind that shares TPxIntegralValue.
  if (src.GetType() != self.GetType())
    throw EPxInfo(std::string("Can not copy ") + src.ClassName() + " into " + self.ClassName() + ".");
  return static_cast<const T&>(src);
}

[[noreturn]] void badNumber(std::string_view text, const char* what) {
  // Produces messages such as "'abc' is not a valid integer value".
  throw EConvertError("'" + std::string(text) + "' is not a valid " + what + " value");
}

// Code readers raise EPxInfo for any malformed input, conversion errors included.
template <class F>
auto codeValue(F&& parse) -> decltype(parse()) {
  // Wraps parsers that throw EConvertError, here parseDateTime, so that a code reader raises
  // EPxInfo instead.
  try {
    return parse();
  } catch (const EConvertError& e) {
    throw EPxInfo(e.what());
  }
}

PxText exceptionText(std::int64_t code, const PxText& message) {
  // A zero code adds no prefix; code 42 with "boom" gives "#42:boom", which readCode splits again.
  if (code == 0) return message;
  return asciiToText("#" + int64ToText(code) + ":") + message;
}

}  // namespace

// ---- Boolean

void TPxBooleanValue::CopyFrom(const TPxValueObject& src) { FValue = sameClass<TPxBooleanValue>(src, *this).FValue; }
// True is "B=T;"; false leaves the content empty.
void TPxBooleanValue::to_Code(std::string& out) const { out += FValue ? "B=T;" : "B=;"; }
void TPxBooleanValue::to_JSON(std::string& out) const { out += FValue ? "true" : "false"; }
void TPxBooleanValue::readCode(std::string_view text, std::size_t& pos, int) {
  auto s = code::readScalar(text, pos);
  // The text goes through a string value's GetBoolean, so the text conversion's rules decide, and
  // empty content means false.
  FValue = TPxStringValue(PxString(s)).GetBoolean();
}

// ---- Integer kinds

PxCurrency TPxIntegralValue::GetCurrency() const {
  // The product is taken in unsigned 64-bit arithmetic to avoid signed overflow, e.g. 7 gives
  // 70000 scaled, which is 7.0000.
  return PxCurrency{static_cast<std::int64_t>(static_cast<std::uint64_t>(value64()) * 10000u)};
}
PxString TPxIntegralValue::GetString() const { return int64ToText(value64()); }
PxText TPxIntegralValue::GetText() const { return asciiToText(int64ToText(value64())); }
void TPxIntegralValue::CopyFrom(const TPxValueObject& src) {
  store(sameClass<TPxIntegralValue>(src, *this).value64());
}
void TPxIntegralValue::to_Code(std::string& out) const {
  out += code();
  out += '=';
  // Zero is written with empty content, and readCode reads empty content back as zero.
  if (auto v = value64()) out += int64ToText(v);
  out += ';';
}
void TPxIntegralValue::to_JSON(std::string& out) const { out += int64ToText(value64()); }
void TPxIntegralValue::readCode(std::string_view text, std::size_t& pos, int) {
  auto s = code::readScalar(text, pos);
  if (s.empty()) return store(0);
  std::optional<std::int64_t> v;
  // The parser matches the kind's range. px_Integer uses 32-bit signed and px_Cardinal 32-bit
  // unsigned, so "-1" is refused for it; other kinds use the full 64 bits.
  switch (GetType()) {
    case px_Integer: if (auto x = parseInt32(s)) v = *x; break;
    case px_Cardinal: if (auto x = parseUInt32(s)) v = *x; break;
    default: v = parseInt64(s); break;
  }
  if (!v) code::fail("'" + std::string(s) + "' is not a valid integer value");
  store(*v);
}

// ---- Float, Currency, DateTime

std::int64_t TPxFloatValue::GetLargeInt() const { return roundHalfEven(FValue); }
PxString TPxFloatValue::GetString() const { return floatToText(FValue); }
PxText TPxFloatValue::GetText() const { return asciiToText(floatToText(FValue)); }
void TPxFloatValue::CopyFrom(const TPxValueObject& src) { FValue = sameClass<TPxFloatValue>(src, *this).FValue; }
void TPxFloatValue::to_Code(std::string& out) const {
  out += "F=";
  // Zero is left empty; INF, -INF and NAN are written as such, and parseFloat reads them back.
  if (FValue != 0) out += floatToText(FValue);
  out += ';';
}
void TPxFloatValue::to_JSON(std::string& out) const { out += floatToText(FValue); }
void TPxFloatValue::readCode(std::string_view text, std::size_t& pos, int) {
  auto s = code::readScalar(text, pos);
  if (s.empty()) return void(FValue = 0);
  auto v = parseFloat(s);
  if (!v) code::fail("'" + std::string(s) + "' is not a valid floating point value");
  FValue = *v;
}

// Rounds to whole units with ties to even: 2.5 gives 2 and 3.5 gives 4.
std::int64_t TPxCurrencyValue::GetLargeInt() const { return roundCurrencyToInt(FValue); }
PxString TPxCurrencyValue::GetString() const { return currencyToText(FValue); }
PxText TPxCurrencyValue::GetText() const { return asciiToText(currencyToText(FValue)); }
void TPxCurrencyValue::CopyFrom(const TPxValueObject& src) { FValue = sameClass<TPxCurrencyValue>(src, *this).FValue; }
void TPxCurrencyValue::to_Code(std::string& out) const {
  out += "C=";
  if (FValue.scaled != 0) out += currencyToText(FValue);
  out += ';';
}
void TPxCurrencyValue::to_JSON(std::string& out) const { out += currencyToText(FValue); }
void TPxCurrencyValue::readCode(std::string_view text, std::size_t& pos, int) {
  auto s = code::readScalar(text, pos);
  if (s.empty()) return void(FValue = {});
  auto v = parseCurrency(s);
  if (!v) code::fail("'" + std::string(s) + "' is not a valid currency value");
  FValue = *v;
}

std::int64_t TPxDateTimeValue::GetLargeInt() const {
  // Truncation goes toward zero, so -1.5 gives -1.
  double t = std::trunc(FValue);
  // The negated comparison also catches NaN; a magnitude of 9.2e18 or more gives 0 instead of an
  // out-of-range conversion.
  if (!(std::fabs(t) < 9.2e18)) return 0;
  return static_cast<std::int64_t>(t);
}
PxString TPxDateTimeValue::GetString() const { return dateTimeToCodeText(FValue); }
PxText TPxDateTimeValue::GetText() const { return asciiToText(dateTimeToCodeText(FValue)); }
void TPxDateTimeValue::CopyFrom(const TPxValueObject& src) { FValue = sameClass<TPxDateTimeValue>(src, *this).FValue; }
void TPxDateTimeValue::to_Code(std::string& out) const {
  out += "D=";
  if (FValue != 0) out += dateTimeToCodeText(FValue);
  out += ';';
}
void TPxDateTimeValue::to_JSON(std::string& out) const {
  // The JSON form is a quoted string, unlike the bare text of the code form.
  out += '"';
  out += dateTimeToJsonText(FValue);
  out += '"';
}
void TPxDateTimeValue::readCode(std::string_view text, std::size_t& pos, int) {
  auto s = code::readScalar(text, pos);
  // Empty content means zero; parse errors surface as EPxInfo through codeValue.
  FValue = s.empty() ? 0 : codeValue([&] { return parseDateTime(s); });
}

// ---- Text kinds

bool TPxTextLikeValue::TypeCheck(TPxValueTypes t) const {
  // Any of these four types counts as compatible with a text-like value.
  return t == px_Text || t == px_String || t == px_WideString || t == px_Variant;
}

bool TPxTextLikeValue::GetBoolean() const {
  if (isEmptyText()) return false;
  std::string s = asciiForm();
  // Only ASCII letters are upper-cased, so "no", "No" and "false" all match below.
  for (auto& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  // Anything not on this list is true, e.g. "yes", "2" or "T".
  return !(s == "0" || s == "F" || s == "N" || s == "FALSE" || s == "NO");
}

std::int32_t TPxTextLikeValue::GetInteger() const {
  // Empty text converts to 0 without parsing. Other text must be a whole int32 after blanks are
  // trimmed, so " 12 " gives 12 and "1.5" throws.
  if (isEmptyText()) return 0;
  std::string s = asciiForm();
  auto v = parseInt32(s);
  if (!v) badNumber(s, "integer");
  return *v;
}

std::int64_t TPxTextLikeValue::GetLargeInt() const {
  if (isEmptyText()) return 0;
  std::string s = asciiForm();
  auto v = parseInt64(s);
  if (!v) badNumber(s, "integer");
  return *v;
}

double TPxTextLikeValue::GetFloat() const {
  if (isEmptyText()) return 0;
  std::string s = asciiForm();
  auto v = parseFloat(s);
  if (!v) badNumber(s, "floating point");
  return *v;
}

TDateTime TPxTextLikeValue::GetDateTime() const { return isEmptyText() ? 0 : parseDateTime(asciiForm()); }

// Plain decimals are read exactly by parseCurrency, e.g. "1.5" gives 15000 scaled.
PxCurrency TPxTextLikeValue::GetCurrency() const {
  if (isEmptyText()) return {};
  std::string s = asciiForm();
  auto v = parseCurrency(s);
  if (!v) badNumber(s, "currency");
  return *v;
}

PxString TPxTextValue::GetString() const { return textToBytes(FValue); }
PxByteArray TPxTextValue::GetByteArray() const { return toByteArray(utf8Encode(FValue)); }
void TPxTextValue::SetString(std::string_view v) { FValue = utf8Decode(v); }
void TPxTextValue::SetByteArray(const PxByteArray& v) { FValue = utf8Decode(toPxString(v)); }
std::string TPxTextValue::asciiForm() const { return textToAscii(FValue); }
void TPxTextValue::CopyFrom(const TPxValueObject& src) { FValue = sameClass<TPxTextValue>(src, *this).FValue; }
void TPxTextValue::to_Code(std::string& out) const {
  // Empty text is written directly as "T=;".
  if (FValue.empty()) return void(out += "T=;");
  code::writeLengthPrefixed(out, "T", utf8Encode(FValue));
}
void TPxTextValue::to_JSON(std::string& out) const { json::appendText(out, FValue); }
void TPxTextValue::readCode(std::string_view text, std::size_t& pos, int) {
  FValue = utf8Decode(code::readLengthPrefixed(text, pos));
}

PxText TPxStringValue::GetText() const { return bytesToText(FValue); }
PxByteArray TPxStringValue::GetByteArray() const { return toByteArray(FValue); }
void TPxStringValue::CopyFrom(const TPxValueObject& src) { FValue = sameClass<TPxStringValue>(src, *this).FValue; }
void TPxStringValue::to_Code(std::string& out) const { code::writeLengthPrefixed(out, "S", FValue); }
void TPxStringValue::to_JSON(std::string& out) const { json::appendBytes(out, FValue); }
void TPxStringValue::readCode(std::string_view text, std::size_t& pos, int) {
  FValue = code::readLengthPrefixed(text, pos);
}

PxString TPxWideStringValue::GetString() const { return textToBytes(FValue); }
PxByteArray TPxWideStringValue::GetByteArray() const { return toByteArray(utf8Encode(FValue)); }
void TPxWideStringValue::SetString(std::string_view v) { FValue = utf8Decode(v); }
std::string TPxWideStringValue::asciiForm() const { return textToAscii(FValue); }
void TPxWideStringValue::CopyFrom(const TPxValueObject& src) {
  FValue = sameClass<TPxWideStringValue>(src, *this).FValue;
}
void TPxWideStringValue::to_Code(std::string& out) const {
  std::string bytes;
  bytes.reserve(FValue.size() * 2);
  // Each UTF-16 unit goes out as two bytes, low byte first, so U+20AC becomes AC 20.
  for (char16_t u : FValue) {
    bytes.push_back(static_cast<char>(u & 0xFF));
    bytes.push_back(static_cast<char>(u >> 8));
  }
  code::writeLengthPrefixed(out, "W", bytes);
}
void TPxWideStringValue::to_JSON(std::string& out) const { json::appendText(out, FValue); }
void TPxWideStringValue::readCode(std::string_view text, std::size_t& pos, int) {
  std::size_t start = pos;
  auto bytes = code::readLengthPrefixed(text, pos);
  // An odd byte count cannot hold whole units, so pos is rewound to where this value began before
  // failing.
  if (bytes.size() % 2) {
    pos = start;
    code::fail("Not enough data.");
  }
  FValue.resize(bytes.size() / 2);
  for (std::size_t i = 0; i < FValue.size(); ++i)
    FValue[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                      (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
}

// ---- Variable name, byte array, byte stream

PxString TPxVariableName::GetString() const { return textToBytes(FValue); }
PxByteArray TPxVariableName::GetByteArray() const { return toByteArray(utf8Encode(FValue)); }
void TPxVariableName::CopyFrom(const TPxValueObject& src) { FValue = sameClass<TPxVariableName>(src, *this).FValue; }
void TPxVariableName::to_Code(std::string& out) const { code::writeLengthPrefixed(out, "V", utf8Encode(FValue)); }
void TPxVariableName::to_JSON(std::string& out) const { json::appendText(out, FValue); }
void TPxVariableName::readCode(std::string_view text, std::size_t& pos, int) {
  FValue = utf8Decode(code::readLengthPrefixed(text, pos));
}

PxString TPxByteArray::GetString() const { return toPxString(FValue); }
PxText TPxByteArray::GetText() const { return bytesToText(toPxString(FValue)); }
void TPxByteArray::CopyFrom(const TPxValueObject& src) { FValue = sameClass<TPxByteArray>(src, *this).FValue; }
void TPxByteArray::to_Code(std::string& out) const {
  code::writeLengthPrefixed(out, "BA", std::string_view(reinterpret_cast<const char*>(FValue.data()), FValue.size()));
}
void TPxByteArray::to_JSON(std::string& out) const {
  // Bytes appear in JSON as base64 text.
  json::appendBase64(out, std::string_view(reinterpret_cast<const char*>(FValue.data()), FValue.size()));
}
void TPxByteArray::readCode(std::string_view text, std::size_t& pos, int) {
  FValue = toByteArray(code::readLengthPrefixed(text, pos));
}

PxMemoryStream& TPxByteStream::stream() {
  // The stream is created on first use; bytes() reports empty while no stream exists.
  if (!FStream) FStream = std::make_unique<PxMemoryStream>();
  return *FStream;
}
std::string_view TPxByteStream::bytes() const { return FStream ? std::string_view(FStream->bytes) : std::string_view(); }
PxString TPxByteStream::GetString() const { return PxString(bytes()); }
PxText TPxByteStream::GetText() const { return bytesToText(bytes()); }
PxByteArray TPxByteStream::GetByteArray() const { return toByteArray(bytes()); }
void TPxByteStream::SetByteStream(const PxMemoryStream* v) {
  // Null drops the stream; otherwise this value gets its own copy of *v.
  if (!v) return FStream.reset();
  FStream = std::make_unique<PxMemoryStream>(*v);
}
void TPxByteStream::SetByteArray(const PxByteArray& v) {
  stream().bytes = toPxString(v);
  // Position goes back to the start after the bytes are replaced.
  stream().position = 0;
}
void TPxByteStream::CopyFrom(const TPxValueObject& src) {
  SetByteStream(sameClass<TPxByteStream>(src, *this).FStream.get());
}
void TPxByteStream::to_Code(std::string& out) const { code::writeLengthPrefixed(out, "BS", bytes()); }
void TPxByteStream::to_JSON(std::string& out) const { json::appendBase64(out, bytes()); }
void TPxByteStream::readCode(std::string_view text, std::size_t& pos, int) {
  auto b = code::readLengthPrefixed(text, pos);
  stream().bytes = b;
  stream().position = 0;
}

// ---- Exception

TPxExceptionValue::TPxExceptionValue() = default;
TPxExceptionValue::TPxExceptionValue(std::int64_t code, PxText message) : FCode(code), FMessage(std::move(message)) {}
TPxExceptionValue::~TPxExceptionValue() = default;

TPxValue& TPxExceptionValue::Data() {
  // Data is created on demand, so hasData also checks that the value is not null.
  if (!FData) FData = std::make_unique<TPxValue>();
  return *FData;
}
bool TPxExceptionValue::hasData() const { return FData && !FData->isNull(); }
PxString TPxExceptionValue::GetString() const { return textToBytes(FMessage); }
PxByteArray TPxExceptionValue::GetByteArray() const { return toByteArray(utf8Encode(FMessage)); }
void TPxExceptionValue::SetNull() {
  FCode = 0;
  FMessage.clear();
  FData.reset();
}
void TPxExceptionValue::SetErrorData(const TPxValueObject* v) {
  if (!v) return FData.reset();
  // The copy is built in a local and only then assigned, so a throwing copy leaves the old data in
  // place.
  auto data = std::make_unique<TPxValue>();
  // A variant source is copied whole; any other value is stored as a copy inside a new TPxValue.
  if (v->GetType() == px_Variant) data->CopyFrom(*v);
  else data->SetObjectCopy(NoKey{}, v);
  FData = std::move(data);
}
void TPxExceptionValue::CopyFrom(const TPxValueObject& src) {
  const auto& e = sameClass<TPxExceptionValue>(src, *this);
  FCode = e.FCode;
  FMessage = e.FMessage;
  // SetErrorData gives this exception its own copy of the data rather than sharing it.
  SetErrorData(e.FData.get());
}
void TPxExceptionValue::to_Code(std::string& out) const {
  // Code 5 with message "x" and no data gives the content "#5:x".
  std::string content = utf8Encode(exceptionText(FCode, FMessage));
  if (hasData()) {
    content += kDataMarker;
    FData->to_Code(content);
  }
  // An exception with no code, no message and no data writes empty content.
  if (content.empty()) return void(out += "E=;");
  code::writeLengthPrefixed(out, "E", content);
}
void TPxExceptionValue::to_JSON(std::string& out) const {
  // Output shape: {"error":{"code":5,"message":"x"}}, with "data" added only when present.
  out += "{\"error\":{\"code\":";
  out += int64ToText(FCode);
  out += ",\"message\":";
  json::appendText(out, FMessage);
  if (hasData()) {
    out += ",\"data\":";
    FData->to_JSON(out);
  }
  out += "}}";
}
void TPxExceptionValue::readCode(std::string_view text, std::size_t& pos, int depth) {
  std::string_view content = code::readLengthPrefixed(text, pos);
  // Only the first marker splits; later occurrences belong to the data text.
  auto marker = content.find(kDataMarker);
  std::string_view head = content.substr(0, marker);
  // Old data is dropped before decoding, so a failed decode leaves none.
  FData.reset();
  if (marker != std::string_view::npos) {
    // Data nests like a container: past the depth limit it stays undecoded.
    std::string_view rest = content.substr(marker + kDataMarker.size());
    try {
      // A depth of 1 or less leaves no room for nesting.
      if (depth <= 1) code::fail("Exceeded max allowed Nesting Depth.");
      std::size_t p = 0;
      // The data must be a single value that ends exactly at the end of the content.
      auto data = TPxValue::FromCode(rest, p, depth - 1);
      if (p != rest.size()) code::fail("String contains more data than expected.");
      FData = std::move(data);
    } catch (const EPxError&) {
      head = content;  // undecodable data stays in the message, marker and all
    }
  }
  PxText t = utf8Decode(head);
  FCode = 0;
  FMessage = t;
  // A leading "#digits:" becomes the code: "#42:boom" gives 42 and "boom", "#42" gives 42 with an
  // empty message, and "#abc:x" fails to parse, so it stays the message with code 0.
  if (!t.empty() && t[0] == u'#') {
    auto colon = t.find(u':');
    auto number = parseInt64(textToAscii(PxTextView(t).substr(1, colon == PxText::npos ? PxText::npos : colon - 1)));
    if (number) {
      FCode = *number;
      FMessage = colon == PxText::npos ? PxText() : t.substr(colon + 1);
    }
  }
}

}  // namespace px
