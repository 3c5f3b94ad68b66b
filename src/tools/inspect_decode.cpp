/*
 * Splits text into consecutive code-format nodes and prints each one, while runDecode turns the
 * command arguments into an input source and an output form.
 */
#include "tools/inspect_decode.h"

#include "tools/read_input.h"
#include "values/values.h"

namespace pexaldo::tools {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

int decodeText(std::string_view text, bool asCode, std::ostream& out, std::ostream& err) {
  std::size_t pos = 0;
  int nodes = 0;
  try {
    for (;;) {
      // Files often end with a line break; no node starts with a blank.
      while (pos < text.size() && isBlank(text[pos])) ++pos;
      if (pos >= text.size()) break;
      // FromCode advances pos past the node it reads, which is where the search for the next node
      // starts.
      auto node = px::TPxValue::FromCode(text, pos, px::kMaxCodeDepth);
      out << (asCode ? node->toCode() : node->toJSON()) << '\n';
      ++nodes;
    }
  } catch (const px::EPxError& e) {
    // Nodes already decoded stay on out, ahead of the error message.
    out.flush();
    err << "pexaldo-inspect: " << e.what() << '\n';
    return 1;
  }
  // Blank or empty input yields no node and fails.
  if (nodes == 0) {
    err << "pexaldo-inspect: no code text in the input\n";
    return 1;
  }
  return 0;
}

int runDecode(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  bool asCode = false;
  std::string file = "-";
  for (const auto& a : args) {
    if (a == "--code") asCode = true;
    else if (a.size() > 1 && a[0] == '-') {
      err << "pexaldo-inspect: unknown option " << a << '\n';
      return 2;
    } else file = a;
  }
  const auto text = readInput(file, err);
  if (!text) return 1;
  return decodeText(*text, asCode, out, err);
}

}  // namespace pexaldo::tools
