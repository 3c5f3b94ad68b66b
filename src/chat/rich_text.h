// The chat log as plain data (paragraphs of coloured, bold or normal runs) and
// its history file form, rich text (RTF). The writer emits what word processors
// read; the reader keeps the text, colours and bold of any RTF, skips what it
// does not know (fonts, pictures, styles) and refuses, with ERichText, input
// that is not RTF or ends before its last group closes. Pure functions,
// thread-safe.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "values/types.h"

namespace px::chat {

inline constexpr int kDefaultColor = -1;

struct TextRun {
  PxText text;
  int color = kDefaultColor;  // 0x00BBGGRR, or kDefaultColor
  bool bold = false;
  bool operator==(const TextRun&) const = default;
};
using Paragraph = std::vector<TextRun>;
using RichText = std::vector<Paragraph>;

class ERichText : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::string WriteRtf(const RichText& text);
RichText ReadRtf(std::string_view rtf);

}  // namespace px::chat
