/*
 * Keeps a record's fields in a vector in insertion order, plus a std::set of their positions
 * ordered by folded name. Lookup by name is a set search, while output keeps the order in which
 * fields were added. storeObject is the single path for SetObject and SetObjectCopy and never
 * removes an entry, so positions in FIndex stay valid until Clear. A record is written as "RE="
 * with a count and then name and value pairs, or as a JSON object. readCode only fills an empty
 * record and empties it again if reading fails.
 */
#include "values/record.h"

#include "values/code_format.h"
#include "values/errors.h"
#include "values/json_writer.h"
#include "values/text.h"
#include "values/values.h"

namespace px {

// The three overloads let FIndex compare two stored positions, or a position with a bare name, so
// find(name) needs no temporary Field.
bool TPxRecord::IndexLess::operator()(std::uint32_t a, std::uint32_t b) const {
  return compareFolded((*fields)[a].name, (*fields)[b].name) < 0;
}
bool TPxRecord::IndexLess::operator()(std::uint32_t a, PxTextView b) const {
  return compareFolded((*fields)[a].name, b) < 0;
}
bool TPxRecord::IndexLess::operator()(PxTextView a, std::uint32_t b) const {
  return compareFolded(a, (*fields)[b].name) < 0;
}

// The comparator keeps a pointer to this object's FFields, which is why copying is disabled; every
// entry in the set must be a valid position in FFields.
TPxRecord::TPxRecord() : FIndex(IndexLess{&FFields}) {}
TPxRecord::~TPxRecord() = default;

PxText TPxRecord::FieldName(int index) const {
  return index >= 0 && index < FieldCount() ? FFields[static_cast<std::size_t>(index)].name : PxText();
}

int TPxRecord::FieldIndex(PxTextView name) const {
  // Matching goes through compareFolded, so names that differ only in letter case find the same
  // field.
  auto it = FIndex.find(name);
  return it == FIndex.end() ? -1 : static_cast<int>(*it);
}

TPxValueObject* TPxRecord::FieldValue(int index) {
  return index >= 0 && index < FieldCount() ? FFields[static_cast<std::size_t>(index)].value.get() : nullptr;
}
const TPxValueObject* TPxRecord::FieldValue(int index) const {
  // The const overload reuses the non-const lookup, which modifies nothing.
  return const_cast<TPxRecord*>(this)->FieldValue(index);
}

TPxValueObject* TPxRecord::GetObject(PxTextView name) {
  auto it = FIndex.find(name);
  return it == FIndex.end() ? nullptr : FFields[*it].value.get();
}
const TPxValueObject* TPxRecord::GetObject(PxTextView name) const { return const_cast<TPxRecord*>(this)->GetObject(name); }

PxNode TPxRecord::SetObject(PxTextView name, PxNode value) { return storeObject(name, std::move(value), nullptr, false); }
void TPxRecord::SetObjectCopy(PxTextView name, const TPxValueObject* value) { storeObject(name, nullptr, value, true); }

PxNode TPxRecord::storeObject(PxTextView name, PxNode owned, const TPxValueObject* copyFrom, bool asCopy) {
  if (name.empty()) throw EPxInfo("TPxRecord.SetObject: Fields without a name not allowed.");
  const TPxValueObject* value = asCopy ? copyFrom : owned.get();
  auto it = FIndex.find(name);
  if (it == FIndex.end()) {
    // A new name is appended and its position indexed; with a null value the field still exists
    // but holds nothing.
    FFields.push_back(Field{PxText(name), asCopy ? (value ? value->copyOf() : nullptr) : std::move(owned)});
    FIndex.insert(static_cast<std::uint32_t>(FFields.size() - 1));
    return nullptr;
  }
  Field& f = FFields[*it];
  // Handing over the object that is already stored would otherwise destroy it when owned goes out
  // of scope, so owned gives up the pointer.
  if (f.value.get() == value) {
    (void)owned.release();  // already ours
    return nullptr;
  }
  // A null value detaches the old child: SetObject returns it, while SetObjectCopy lets it be
  // destroyed. The name stays indexed.
  if (!value) {
    PxNode old = std::move(f.value);
    return asCopy ? nullptr : std::move(old);
  }
  // An empty slot or a simple value is replaced outright.
  if (!f.value || f.value->isSimple()) {
    f.value = asCopy ? value->copyOf() : std::move(owned);
    return nullptr;
  }
  // A container that is already stored receives the new value through its own SetObject with
  // NoKey; any other stored value refuses to be overwritten.
  if (auto* inner = detail::asValueContainer(f.value.get())) {
    if (asCopy) return inner->SetObjectCopy(NoKey{}, value), nullptr;
    return inner->SetObject(NoKey{}, std::move(owned));
  }
  std::string n = toUtf8(f.name);
  throw EPxInfo(std::string("Value of type ") + f.value->ClassName() + " allready assigned to \"" + n + "\".\r\nSet [" +
                n + "] to NULL before assigning a different object.");
}

void TPxRecord::Clear() {
  // Clearing the index first means no index entry outlives the fields it refers to.
  FIndex.clear();
  FFields.clear();
}

void TPxRecord::copyFieldsFrom(const TPxRecord& src) {
  // Copies only into an empty record, deep-copying each field in source order.
  if (!FFields.empty()) throw EPxInfo("Can not merge objects. This Record already has data.");
  for (const auto& f : src.FFields) SetObjectCopy(f.name, f.value.get());
}

void TPxRecord::CopyFrom(const TPxValueObject& src) {
  auto* r = dynamic_cast<const TPxRecord*>(&src);
  if (!r) throw EPxInfo(std::string("Can not copy ") + src.ClassName() + " into " + ClassName() + ".");
  copyFieldsFrom(*r);
  FAutoCreate = r->FAutoCreate;
}

void TPxRecord::writeFields(std::string& out) const {
  // Layout: "RE=", the field count and ';', then each name followed by its value's code, with
  // "X=;" for a null value.
  out += "RE=";
  code::appendDecimal(out, FFields.size());
  out += ';';
  for (std::size_t i = 0; i < FFields.size(); ++i) {
    code::writeFieldName(out, FFields[i].name);
    try {
      if (FFields[i].value) FFields[i].value->to_Code(out);
      else out += "X=;";
    } catch (const std::exception& e) {
      // A child's failure is rethrown with the field's position tagged "fld#", so a nested error
      // shows where it arose.
      throw EPxInfo(detail::wrapChildError("fld#", i, e));
    }
  }
}

void TPxRecord::to_Code(std::string& out) const { writeFields(out); }

void TPxRecord::writeFieldsJSON(std::string& out) const {
  out += '{';
  for (std::size_t i = 0; i < FFields.size(); ++i) {
    if (i) out += ',';
    json::appendText(out, FFields[i].name);
    out += ':';
    if (FFields[i].value) FFields[i].value->to_JSON(out);
    else out += "null";
  }
  out += '}';
}

void TPxRecord::to_JSON(std::string& out) const { writeFieldsJSON(out); }

void TPxRecord::readFields(std::string_view text, std::size_t& pos, int depth) {
  std::size_t start = pos;
  std::size_t count = code::readCount(text, pos, ClassName(), start, "Field Count");
  for (std::size_t i = 0; i < count; ++i) {
    PxText name = code::readFieldName(text, pos);
    // Each child is read with one less depth than the record.
    PxNode child = ObjectFromCode(text, pos, depth - 1);
    if (name.empty()) code::fail("TPxRecord.SetObject: Fields without a name not allowed.");
    // Repeated names in the text fold together through SetObject: a later value replaces an
    // earlier simple one, a stored container receives it, and any other stored value throws.
    SetObject(name, std::move(child));
  }
}

void TPxRecord::readCode(std::string_view text, std::size_t& pos, int depth) {
  code::checkDepth(depth, ClassName(), pos);
  // Reading never merges into existing fields.
  if (!FFields.empty()) code::fail("Can not merge Record data. TPxRecord object is already in use.");
  try {
    readFields(text, pos, depth);
  } catch (...) {
    // On any failure the half-read fields are dropped before the error propagates, leaving the
    // record empty.
    Clear();
    throw;
  }
}

PxText TPxRecord::displayText() const {
  PxText out = u"(";
  bool first = true;
  for (const auto& f : FFields) {
    // Null fields are skipped entirely, e.g. fields a=1, b=null and c=x give "(a=1; c=x)".
    if (!f.value) continue;
    if (!first) out += u"; ";
    first = false;
    out += f.name;
    out += u'=';
    out += detail::readScalar<kinds::Text>(f.value.get(), false);
  }
  out += u')';
  return out;
}

std::unique_ptr<TPxRecord> TPxRecord::FromCode(std::string_view text) { return code::readWhole<TPxRecord>(text, "TPxRecord"); }
std::unique_ptr<TPxRecord> TPxRecord::FromCode(std::string_view text, std::size_t& pos, int maxDepth) {
  return code::readAt<TPxRecord>(text, pos, maxDepth);
}

}  // namespace px
