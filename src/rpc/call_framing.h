// Remote-call bodies in the code format: calls out, results back.
//
// A request body is the concatenation of the calls' code texts; a response body
// the concatenation of the results'. Either may travel as a zlib stream followed
// by one 0 byte when that is worthwhile (256 bytes or more, at least 2 saved).
//
// Pure functions over values the caller owns; thread-safe for distinct values.
// Readers take untrusted text and fail with EPxInfo; nothing partial escapes.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "values/values.h"

namespace px {

enum TPxCompression { cNone, cFast, cDefault, cMax };

inline constexpr std::size_t kCompressMinBytes = 256;

// Code text of one call; function calls are written with reqVer 1 ("FC=name;").
void AppendCallCode(TPxValue& call, std::string& out);

// The body for the concatenated code text: returns true (and replaces `text` by
// stream + 0 byte) when compression is used. A text that is mostly compressed bytes already
// (LooksCompressed), or a long one whose first 64 KiB do not shrink, goes plain without
// trying the rest.
bool CompressBody(std::string& text, TPxCompression level);

// Reads up to `expected` results one after another. A further non-null result
// fails with "More Results received than Calls sent."; other trailing bytes are
// ignored. An empty text with calls pending fails with "Response missing Result(s)."
std::vector<std::unique_ptr<TPxValue>> ReadResults(std::string_view text, std::size_t expected);

// Server side: every node of a request body, at most `maxCalls`.
std::vector<std::unique_ptr<TPxValue>> ReadCalls(std::string_view text, std::size_t maxCalls);

}  // namespace px
