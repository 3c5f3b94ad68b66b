/*
 * Decides what a received chat text is and prepares whole lines for display, replacing or dropping
 * control characters and cutting long lines.
 */
#include "chat/chat_text.h"

namespace px::chat {
namespace {
bool IsControl(char16_t c) { return c < 32 || c == 127; }
}  // namespace

TextKind Classify(PxTextView text) {
  if (text.empty()) return TextKind::Invalid;
  // Two or more characters are always a Line, even when they are control characters; ShownLine
  // cleans them before display.
  if (text.size() >= 2) return TextKind::Line;
  switch (text[0]) {
    case kTypingErased:
      return TextKind::TypingErased;
    case kTypingHidden:
      return TextKind::TypingHidden;
    case kBackspace:
      return TextKind::Backspace;
    case kEnter:
      return TextKind::Enter;
    default:
      return IsControl(text[0]) ? TextKind::Invalid : TextKind::Key;
  }
}

PxText ShownLine(PxTextView text, bool keepLineBreaks) {
  PxText out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    const bool lineBreak = c == u'\n' || c == u'\r';
    if (lineBreak && keepLineBreaks) {
      // Example: "a\r\nb" keeps one break and becomes "a\nb", while a lone "\r" becomes "\n".
      if (c == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n') continue;  // CR LF is one break
      out.push_back(u'\n');
    } else if (lineBreak || c == u'\t') {
      out.push_back(u' ');
    } else if (!IsControl(c)) {
      out.push_back(c);
    }
  }
  return out;
}

PxText CutLine(PxTextView text, PxTextView suffix) {
  // Example: 2048 characters come back unchanged; 2049 characters give the first 2048 followed by
  // suffix.
  if (text.size() <= static_cast<std::size_t>(kLineLimit)) return PxText(text);
  PxText out(text.substr(0, kLineLimit));
  out += suffix;
  return out;
}

}  // namespace px::chat
