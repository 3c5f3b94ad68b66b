// The code format: type-tagged, length-prefixed text, one byte per unit.
//
// Readers take untrusted text: every malformed input ends in EPxInfo, nothing
// is allocated from a count before the data behind it has been read, and the
// nesting depth is bounded.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "values/errors.h"
#include "values/types.h"

namespace px {

inline constexpr int kMaxCodeDepth = 1000;

// An empty node for a type ordinal (nullptr for px_Null).
PxNode ObjectFromType(int ordinal);
// Reads one node of any type; the whole text must be consumed.
PxNode ObjectFromCode(std::string_view text);
// Reads one node at pos and advances pos past it; on failure pos is unchanged.
PxNode ObjectFromCode(std::string_view text, std::size_t& pos, int maxDepth);

// Bounds on decoding one message of a peer: every node read counts, whatever its type, so a
// long array of tiny values costs as much as it would in memory.
struct TPxDecodeLimits {
  std::size_t maxNodes;
  int maxDepth;
};
// Going past TPxDecodeLimits (the text itself may be well formed).
class EPxLimit : public EPxInfo {
 public:
  using EPxInfo::EPxInfo;
};
// Reads one whole node within limits; going past them fails with EPxLimit, malformed text
// with EPxInfo.
PxNode ObjectFromCode(std::string_view text, const TPxDecodeLimits& limits);

const char* typeCode(TPxValueTypes t);

namespace code {

// Reading primitives; pos points just after "<code>=" unless stated otherwise.
struct TypeTag {
  TPxValueTypes type;
  std::size_t start;  // position of the type code
};
// Reads "<code>=" at pos.
TypeTag readTypeTag(std::string_view text, std::size_t& pos);
// The text up to the next ";" (consumed).
std::string_view readScalar(std::string_view text, std::size_t& pos);
// ";" (empty) or N Q bytes Q ";".
std::string_view readLengthPrefixed(std::string_view text, std::size_t& pos);
// Decimal count up to ";" for containers; className and start name the failure.
std::size_t readCount(std::string_view text, std::size_t& pos, const char* className, std::size_t start,
                      const char* what);
// A field name: "name:" or ":" N Q bytes Q ":" ("::" is empty).
PxText readFieldName(std::string_view text, std::size_t& pos);
[[noreturn]] void fail(const std::string& message);
void checkDepth(int depth, const char* className, std::size_t start);

// The whole-text FromCode of a container class: one node, nothing after it.
template <class T>
std::unique_ptr<T> readWhole(std::string_view text, const char* className) {
  auto node = std::make_unique<T>();
  std::size_t pos = 0;
  node->from_Code(text, pos, kMaxCodeDepth);
  if (pos != text.size())
    fail(std::string(className) + ".FromCode @" + std::to_string(pos) + ": String contains more data than expected.");
  return node;
}
template <class T>
std::unique_ptr<T> readAt(std::string_view text, std::size_t& pos, int maxDepth) {
  auto node = std::make_unique<T>();
  node->from_Code(text, pos, maxDepth);
  return node;
}

// Where the bytes of the string field `name` lie in a record's code text, found without
// reading the other fields' values into objects; false when it has none or the text is no
// record. Lets a stream that deflates the text treat those bytes apart.
bool findStringField(std::string_view record, const char16_t* name, std::size_t& from, std::size_t& size);

void writeLengthPrefixed(std::string& out, const char* typeCode, std::string_view bytes);
void writeFieldName(std::string& out, PxTextView name);
void appendDecimal(std::string& out, std::uint64_t v);

}  // namespace code
}  // namespace px
