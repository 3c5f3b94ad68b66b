// What one chat message text means. Every text the chat window sends is a
// single keystroke, one of four control characters, or a whole line; the module
// carries it unchanged, so the receivers decide here what it is and what of it
// may be shown.
#pragma once

#include "values/types.h"

namespace px::chat {

// Markers and keys travelling as single characters.
inline constexpr char16_t kTypingErased = 0;  // the writer erased its hidden line
inline constexpr char16_t kTypingHidden = 1;  // the writer types with its typing hidden
inline constexpr char16_t kBackspace = 8;
inline constexpr char16_t kEnter = 13;

// A line shown in a live box is cut here.
inline constexpr int kLineLimit = 2048;

enum class TextKind {
  Key,           // one printable character: append it
  Backspace,     // drop the last character of the line
  Enter,         // the line is finished
  TypingHidden,  // show that the writer types unseen
  TypingErased,  // the writer's unseen line is empty again
  Line,          // two or more characters: a whole line
  Invalid,       // empty, or a single control character with no meaning
};

TextKind Classify(PxTextView text);

// A received whole line as it may be shown: tabs (and line breaks unless kept,
// as LF) become spaces, other control characters are dropped.
PxText ShownLine(PxTextView text, bool keepLineBreaks = false);

// The first kLineLimit characters followed by `suffix`, or the text itself when
// not longer.
PxText CutLine(PxTextView text, PxTextView suffix);

}  // namespace px::chat
