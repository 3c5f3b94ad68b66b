/*
 * Runs decodeText on in-memory text and compares its exact output and error text. Each decoded
 * node prints on its own line, as JSON or, with asCode, as code. Damaged or empty input gives
 * status 1 and the reader's message, after whatever was decoded before the damage.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "tools/inspect_decode.h"

namespace pexaldo::tools {
namespace {

struct DecodeRun {
  int status;
  std::string out, err;
};

// Collects both streams into strings, so a test still sees the partial output when decoding fails.
DecodeRun decode(std::string_view text, bool asCode = false) {
  std::ostringstream out, err;
  int status = decodeText(text, asCode, out, err);
  return {status, out.str(), err.str()};
}

TEST(InspectDecode, PrintsEveryNodeOfABodyAsJsonOrCode) {
  DecodeRun r = decode("RE=2;user:T=3\"abc\";id:I=5;");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "{\"user\":\"abc\",\"id\":5}\n");
  // Three top-level values in one text give three lines; the empty I= inside the array prints as 0
  // and X= as null.
  r = decode("I=1;AR=2;I=1;I=;\nX=;\n");
  EXPECT_EQ(r.out, "1\n[1,0]\nnull\n");
  r = decode("FC=Login;RE=1;id:I=5;", true);
  EXPECT_EQ(r.out, "FC=Login;RE=1;id:I=5;\n");
}

TEST(InspectDecode, UndecodableInputExitsWithTheReadersMessage) {
  DecodeRun r = decode("I=1;T=9\"ab\";");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "1\n") << "what was decoded before the damage is still shown";
  EXPECT_EQ(r.err, "pexaldo-inspect: Not enough data.\n");
  EXPECT_EQ(decode("").status, 1);
}

}  // namespace
}  // namespace pexaldo::tools
