/*
 * Implements the type-tagged code format. Each node starts with a one- or two-letter code and "=",
 * which is looked up in kCodes. ObjectFromCode builds the matching empty node with ObjectFromType,
 * and that node's readCode then reads the rest. The code namespace holds the reading steps that
 * the containers' readCode methods call as they advance one shared pos, and the writers that match
 * them. A thread-local counter, set only by the limits overload, caps how many nodes one decode
 * may read. Malformed text throws EPxInfo, and a hit limit throws EPxLimit.
 */
#include "values/code_format.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include "values/errors.h"
#include "values/text.h"
#include "values/values.h"

namespace px {

namespace {

// Pairs a tag's text with its value type; kCodes is searched linearly in both directions.
struct CodeEntry {
  std::string_view code;
  TPxValueTypes type;
};
constexpr CodeEntry kCodes[] = {
    {"X", px_Null},     {"V", px_Variable},  {"FC", px_Function},  {"E", px_Exception},  {"AR", px_Array},
    {"RE", px_Record},  {"DS", px_DataSet},  {"T", px_Text},       {"S", px_String},     {"W", px_WideString},
    {"B", px_Boolean},  {"I", px_Integer},   {"K", px_Cardinal},   {"L", px_LargeInt},   {"F", px_Float},
    {"C", px_Currency}, {"D", px_DateTime},  {"BS", px_ByteStream}, {"O", px_OID},       {"BA", px_ByteArray}};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Nodes this thread may still read in the limited decode it is running (none: unlimited).
// Every container reads its children through ObjectFromCode, which counts them here.
thread_local std::size_t* tNodesLeft = nullptr;

}  // namespace

// For a type that has no entry in kCodes, such as px_Variant, this returns an empty string.
const char* typeCode(TPxValueTypes t) {
  for (const auto& e : kCodes)
    if (e.type == t) return e.code.data();
  return "";
}

// px_Null yields no node, and any ordinal not listed throws. px_Variant can be built here but has
// no tag in kCodes, so text can never select it.
PxNode ObjectFromType(int ordinal) {
  switch (ordinal) {
    case px_Null: return nullptr;
    case px_Variable: return std::make_unique<TPxVariableName>();
    case px_Function: return std::make_unique<TPxFunctionInfo>();
    case px_Exception: return std::make_unique<TPxExceptionValue>();
    case px_Array: return std::make_unique<TPxArray>();
    case px_Record: return std::make_unique<TPxRecord>();
    case px_DataSet: return std::make_unique<TPxDataSet>();
    case px_Text: return std::make_unique<TPxTextValue>();
    case px_String: return std::make_unique<TPxStringValue>();
    case px_WideString: return std::make_unique<TPxWideStringValue>();
    case px_Boolean: return std::make_unique<TPxBooleanValue>();
    case px_Integer: return std::make_unique<TPxIntegerValue>();
    case px_Cardinal: return std::make_unique<TPxCardinalValue>();
    case px_LargeInt: return std::make_unique<TPxLargeIntValue>();
    case px_Float: return std::make_unique<TPxFloatValue>();
    case px_Currency: return std::make_unique<TPxCurrencyValue>();
    case px_DateTime: return std::make_unique<TPxDateTimeValue>();
    case px_ByteStream: return std::make_unique<TPxByteStream>();
    case px_OID: return std::make_unique<TPxOIDValue>();
    case px_ByteArray: return std::make_unique<TPxByteArray>();
    case px_Variant: return std::make_unique<TPxValue>();
    default: throw EPxInfo("Unsupported object type in function ObjectFromType.");
  }
}

// Any failure, including one deep inside a child, resets pos to start before rethrowing, so a
// caller's pos stays where the node began.
PxNode ObjectFromCode(std::string_view text, std::size_t& pos, int maxDepth) {
  std::size_t start = pos;
  try {
    auto tag = code::readTypeTag(text, pos);
    // The budget is charged after the tag is read, and null nodes count too. With maxNodes 3,
    // "AR=2;X=;X=;" uses exactly 3, and a fourth node would fail.
    if (tNodesLeft) {
      if (*tNodesLeft == 0)
        throw EPxLimit("TPxValueObject.ObjectFromCode @" + std::to_string(start) + ": Too many values.");
      --*tNodesLeft;
    }
    // A null node's payload, up to its ";", is skipped; "X=;" reads as nullptr.
    if (tag.type == px_Null) {
      code::readScalar(text, pos);
      return nullptr;
    }
    PxNode node = ObjectFromType(tag.type);
    // maxDepth is passed on unchanged. The node's own readCode checks it and gives its children
    // depth - 1.
    node->readCode(text, pos, maxDepth);
    return node;
  } catch (...) {
    pos = start;
    throw;
  }
}

// Installs no node budget of its own and allows up to kMaxCodeDepth nesting.
PxNode ObjectFromCode(std::string_view text) {
  std::size_t pos = 0;
  PxNode node = ObjectFromCode(text, pos, kMaxCodeDepth);
  if (pos != text.size())
    code::fail("TPxValueObject.ObjectFromCode @" + std::to_string(pos) + ": String contains more data than expected.");
  return node;
}

PxNode ObjectFromCode(std::string_view text, const TPxDecodeLimits& limits) {
  std::size_t left = limits.maxNodes;
  // The budget lives in this frame. Restore puts the previous pointer back on every exit,
  // including throws, so tNodesLeft never keeps pointing at left after this returns, and an
  // enclosing limited decode gets its own counter back.
  std::size_t* const outer = std::exchange(tNodesLeft, &left);
  struct Restore {
    std::size_t* outer;
    ~Restore() { tNodesLeft = outer; }
  } restore{outer};
  std::size_t pos = 0;
  PxNode node = ObjectFromCode(text, pos, limits.maxDepth);
  if (pos != text.size())
    code::fail("TPxValueObject.ObjectFromCode @" + std::to_string(pos) + ": String contains more data than expected.");
  return node;
}

namespace code {

void fail(const std::string& message) { throw EPxInfo(message); }

// Depth runs down by one per nested container, and reaching 0 fails. With maxDepth 1 an array
// reads, but an array nested inside it fails.
void checkDepth(int depth, const char* className, std::size_t start) {
  if (depth > 0) return;
  // Inside a limited decode the failure is an EPxLimit, so callers can tell a limit from malformed
  // text.
  if (tNodesLeft)
    throw EPxLimit(std::string(className) + ".from_Code(" + std::to_string(start) + "): Exceeded max allowed Nesting Depth.");
  fail(std::string(className) + ".from_Code(" + std::to_string(start) + "): Exceeded max allowed Nesting Depth.");
}

// A tag is one or two characters before "=". "AR=2;" gives length 2 and moves pos by 3, and "X=;"
// gives length 1. Failures leave pos unchanged.
TypeTag readTypeTag(std::string_view text, std::size_t& pos) {
  if (pos >= text.size()) fail("No more data. Starting position beyond end-of-String.");
  if (text.size() - pos < 2) fail("Not enough data to include type info.");
  std::size_t len;
  if (text[pos + 1] == '=') len = 1;
  else if (pos + 2 < text.size() && text[pos + 2] == '=') len = 2;
  else fail("Object type specifier not found.");
  std::string_view c = text.substr(pos, len);
  for (const auto& e : kCodes) {
    if (e.code == c) {
      TypeTag tag{e.type, pos};
      pos += len + 1;
      return tag;
    }
  }
  // The characters before "=" must match a kCodes entry exactly.
  fail("Unknown object type specifier at " + std::to_string(pos) + ": " + std::string(c));
}

// Returns the text before the next ";" and moves pos past that ";". With no ";" it fails and
// leaves pos as it was.
std::string_view readScalar(std::string_view text, std::size_t& pos) {
  auto end = text.find(';', pos);
  if (end == std::string_view::npos) fail("End Mark not found.");
  std::string_view s = text.substr(pos, end - pos);
  pos = end + 1;
  return s;
}

namespace {

// N Q bytes Q, shared by values and long field names.
std::string_view readQuoted(std::string_view text, std::size_t& pos) {
  // The length is checked against the bytes left before any substring is taken, so an oversized or
  // overflowing count fails at once. pos is set only at the end: "3\"abc\"" returns abc with pos
  // just after the closing quote.
  std::size_t p = pos, digitsStart = p;
  while (p < text.size() && isDigit(text[p])) ++p;
  if (p == digitsStart) fail(p >= text.size() ? "Not enough data." : "Length value missing.");
  if (p >= text.size() || text[p] != '"') fail("String START-MARK missing.");
  std::size_t n = 0;
  auto [end, ec] = std::from_chars(text.data() + digitsStart, text.data() + p, n);
  (void)end;
  ++p;
  if (ec != std::errc() || n > text.size() - p) fail("Not enough data.");
  std::string_view content = text.substr(p, n);
  p += n;
  if (p >= text.size() || text[p] != '"') fail("String END-MARK missing.");
  pos = p + 1;
  return content;
}

}  // namespace

std::string_view readLengthPrefixed(std::string_view text, std::size_t& pos) {
  std::size_t start = pos;
  // A bare ";" is the empty value, matching the "<code>=;" that writeLengthPrefixed writes for no
  // bytes.
  if (pos < text.size() && text[pos] == ';') {
    ++pos;
    return {};
  }
  std::string_view content = readQuoted(text, pos);
  if (pos >= text.size() || text[pos] != ';') {
    // Resets pos so a missing final ";" leaves nothing consumed.
    pos = start;
    fail("END-MARK missing.");
  }
  ++pos;
  return content;
}

// Reads decimal digits that must end in ";": "12;" gives 12. No digits, a missing ";" or an
// overflow fails, naming className and start.
std::size_t readCount(std::string_view text, std::size_t& pos, const char* className, std::size_t start,
                      const char* what) {
  std::size_t p = pos;
  while (p < text.size() && isDigit(text[p])) ++p;
  std::size_t n = 0;
  auto [end, ec] = std::from_chars(text.data() + pos, text.data() + p, n);
  (void)end;
  if (p == pos || p >= text.size() || text[p] != ';' || ec != std::errc())
    fail(std::string(className) + ".from_Code(" + std::to_string(start) + "): " + what + " missing.");
  pos = p + 1;
  return n;
}

PxText readFieldName(std::string_view text, std::size_t& pos) {
  // A leading ":" starts either the empty name "::" or the quoted form that writeFieldName uses
  // for names that contain ":".
  if (pos < text.size() && text[pos] == ':') {
    if (pos + 1 < text.size() && text[pos + 1] == ':') {
      pos += 2;
      return {};
    }
    std::size_t p = pos + 1;
    std::string_view name = readQuoted(text, p);
    if (p >= text.size() || text[p] != ':') fail("NAME END-MARK missing.");
    pos = p + 1;
    return utf8Decode(name);
  }
  // The plain form is the UTF-8 bytes up to the next ":".
  auto colon = text.find(':', pos);
  if (colon == std::string_view::npos) fail("NAME END-MARK missing.");
  PxText name = utf8Decode(text.substr(pos, colon - pos));
  pos = colon + 1;
  return name;
}

void appendDecimal(std::string& out, std::uint64_t v) {
  // 24 characters hold any uint64 value, which has at most 20 digits.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  out.append(buf, end);
}

void writeLengthPrefixed(std::string& out, const char* typeCode, std::string_view bytes) {
  out += typeCode;
  if (bytes.empty()) {
    out += "=;";
    return;
  }
  // One allocation for large payloads: screen blocks and files pass through here.
  if (out.capacity() - out.size() < bytes.size() + 24) out.reserve(std::max(out.size() * 2, out.size() + bytes.size() + 24));
  out += '=';
  appendDecimal(out, bytes.size());
  out += '"';
  out += bytes;
  out += "\";";
}

// The UTF-8 bytes are written first. Only a name that contains ":" is then moved into the quoted
// form, because readFieldName would otherwise stop at that colon. The length counts bytes, not
// characters.
void writeFieldName(std::string& out, PxTextView name) {
  if (name.empty()) {
    out += "::";
    return;
  }
  std::size_t mark = out.size();
  utf8EncodeAppend(name, out);
  if (name.find(u':') == PxTextView::npos) {
    out += ':';
    return;
  }
  std::string bytes = out.substr(mark);
  out.resize(mark);
  out += ':';
  appendDecimal(out, bytes.size());
  out += '"';
  out += bytes;
  out += "\":";
}

// Walks the record's fields in order. A peek with a copy, at, decides: values that are not strings
// are read with ObjectFromCode only to step past them. A string field matches only when its name
// equals wanted and its bytes are non-empty. from is the offset of those bytes within record.
bool findStringField(std::string_view record, const char16_t* wanted, std::size_t& from, std::size_t& size) {
  try {
    std::size_t pos = 0;
    const TypeTag tag = readTypeTag(record, pos);
    if (tag.type != px_Record)
      return false;
    const std::size_t fields = readCount(record, pos, "TPxRecord", tag.start, "Field Count");
    for (std::size_t i = 0; i < fields; ++i) {
      const PxText name = readFieldName(record, pos);
      std::size_t at = pos;
      // The peek may also throw on a bad tag; that is caught below and ends the search with false.
      if (readTypeTag(record, at).type != px_String) {
        ObjectFromCode(record, pos, kMaxCodeDepth);
        continue;
      }
      pos = at;
      const std::string_view bytes = readLengthPrefixed(record, pos);
      if (name == wanted && !bytes.empty()) {
        from = static_cast<std::size_t>(bytes.data() - record.data());
        size = bytes.size();
        return true;
      }
    }
  } catch (const EPxInfo&) {
  }
  return false;
}

}  // namespace code
}  // namespace px
