/*
 * Implements a call record whose fields are the parameters, plus a function name, request ID and
 * version kept outside the fields. The version decides the format: 0 writes only the bare record
 * in code and JSON, and any other value writes the "FC=" code prefix or a JSON object with method,
 * params and id. Positional parameters live in the field "params", which Par turns into an array
 * on demand. map uses Par to move values between positions and named fields.
 */
#include "values/function_info.h"

#include "values/code_format.h"
#include "values/errors.h"
#include "values/json_writer.h"
#include "values/number_text.h"
#include "values/text.h"
#include "values/values.h"

namespace px {

TPxFunctionInfo::TPxFunctionInfo() = default;
TPxFunctionInfo::TPxFunctionInfo(PxTextView name) : FFunctionName(name) {}
TPxFunctionInfo::~TPxFunctionInfo() = default;

// Created lazily and never copied by CopyFrom.
TPxInfo& TPxFunctionInfo::Local() {
  if (!FLocal) FLocal = std::make_unique<TPxInfo>();
  return *FLocal;
}

void TPxFunctionInfo::Clear() {
  TPxRecord::Clear();
  FFunctionName.clear();
  FReqID.clear();
  FLocal.reset();
}

void TPxFunctionInfo::CopyFrom(const TPxValueObject& src) {
  TPxRecord::CopyFrom(src);
  if (auto* f = dynamic_cast<const TPxFunctionInfo*>(&src)) {
    FFunctionName = f->FFunctionName;
    FReqID = f->FReqID;
    FReqVer = f->FReqVer;
  }
}

void TPxFunctionInfo::to_Code(std::string& out) const {
  if (FReqVer != 0) {
    out += "FC=";
    utf8EncodeAppend(FFunctionName, out);
    out += ';';
  }
  writeFields(out);
}

void TPxFunctionInfo::to_JSON(std::string& out) const {
  if (FReqVer == 0) return writeFieldsJSON(out);
  out += "{\"method\":";
  json::appendText(out, FFunctionName);
  out += ",\"params\":";
  // A sole "params" field that holds an array becomes the params array directly. Otherwise all the
  // fields are written inside brackets.
  const TPxValueObject* params = FieldCount() == 1 && equalsFolded(FieldName(0), u"params") ? FieldValue(0) : nullptr;
  if (params && params->GetType() == px_Array) {
    params->to_JSON(out);
  } else if (FieldCount() == 0) {
    out += "[]";
  } else {
    out += '[';
    writeFieldsJSON(out);
    out += ']';
  }
  out += ",\"id\":";
  if (FReqID.empty()) out += "null";
  else if (parseInt64(textToAscii(FReqID)) && FReqID.find(u' ') == PxText::npos && FReqID[0] != u'+') out += textToAscii(FReqID);
  else json::appendText(out, FReqID);
  out += '}';
}

// Reading code always sets the version to 1, so a record read back writes its "FC=" prefix again.
void TPxFunctionInfo::readCode(std::string_view text, std::size_t& pos, int depth) {
  auto semi = text.find(';', pos);
  if (semi == std::string_view::npos) code::fail("COMMAND END-MARK missing.");
  PxText name = utf8Decode(text.substr(pos, semi - pos));
  std::size_t p = semi + 1;
  auto tag = code::readTypeTag(text, p);
  if (tag.type != px_Record) code::fail("Expected object type specifier not found.");
  TPxRecord::readCode(text, p, depth);
  FFunctionName = std::move(name);
  FReqVer = 1;
  pos = p;
}

TPxArray* TPxFunctionInfo::Par() {
  TPxValueObject* current = GetObject(u"params");
  if (!current) return NewArray(u"params");
  // A value container in "params" is unwrapped before its type is checked.
  if (auto* inner = detail::asValueContainer(current)) current = inner->GetObject();
  if (current && current->GetType() == px_Array) return static_cast<TPxArray*>(current);
  // A single value becomes the first element of a new array.
  PxNode single = SetObject(u"params", nullptr);
  if (auto* inner = detail::asValueContainer(single.get())) single = inner->SetObject(NoKey{}, nullptr);
  TPxArray* array = NewArray(u"params");
  if (single) array->Add(std::move(single));
  return array;
}

int TPxFunctionInfo::parCount() const {
  const TPxValueObject* current = GetObject(u"params");
  if (auto* inner = detail::asValueContainer(current)) current = inner->GetObject();
  // A missing field counts 0, an array counts its elements, and any other single value counts 1.
  if (!current) return 0;
  if (current->GetType() == px_Array) return static_cast<const TPxArray*>(current)->Count();
  return 1;
}

void TPxFunctionInfo::map(int index, PxTextView name, bool asCopy) {
  TPxArray* par = Par();
  if (!par) return;
  // When isNull(name) holds, the value at position index is moved or copied into the named field.
  // An empty position leaves everything unchanged.
  if (isNull(name)) {
    if (!par->GetObject(index)) return;
    if (asCopy) SetObjectCopy(name, par->GetObject(index));
    else SetObject(name, par->SetObject(index, nullptr));
  } else if (!par->GetObject(index)) {
    if (asCopy) par->SetObjectCopy(index, GetObject(name));
    else par->SetObject(index, SetObject(name, nullptr));
  }
}

std::unique_ptr<TPxFunctionInfo> TPxFunctionInfo::FromCode(std::string_view text) {
  return code::readWhole<TPxFunctionInfo>(text, "TPxFunctionInfo");
}
std::unique_ptr<TPxFunctionInfo> TPxFunctionInfo::FromCode(std::string_view text, std::size_t& pos, int maxDepth) {
  return code::readAt<TPxFunctionInfo>(text, pos, maxDepth);
}

}  // namespace px
