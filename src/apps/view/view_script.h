// The input script of pexaldo-view: one command per line, replayed against the remote
// desktop after the first picture.
//
//   move X Y | click X Y [left|right|middle] | down X Y [button] | up X Y [button] |
//   wheel N | key VK | keydown VK | keyup VK | type TEXT | special NAME | sleep MS |
//   wait-frame | clipboard-set TEXT | control-start | control-stop | frame-rate ORDINAL
//
// Coordinates are host pixels. VK is a virtual-key code (decimal or 0x hex). TEXT is the rest
// of the line after the single blank that follows the command (UTF-8, kept as written). Lines
// whose first non-blank character is '#' and blank lines are skipped; a trailing CR is
// dropped. The whole script is checked before anything runs: the first bad line throws
// EScriptError, whose what() reads "script line N: <why>".
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace px::view {

enum class ScriptOp {
  Move, Click, Down, Up, Wheel, Key, KeyDown, KeyUp, Type, Special, Sleep, WaitFrame,
  ClipboardSet, ControlStart, ControlStop, FrameRate,
};

enum class ScriptButton { Left, Right, Middle };

struct ScriptCommand {
  ScriptOp op = ScriptOp::Move;
  int line = 0;
  int x = 0, y = 0;                       // Move, Click, Down, Up
  ScriptButton button = ScriptButton::Left;
  int value = 0;                          // Wheel, Key*, Sleep (ms), FrameRate (ordinal)
  std::string text;                       // Type, Special, ClipboardSet

  bool operator==(const ScriptCommand&) const = default;
};

class EScriptError : public std::runtime_error {
 public:
  EScriptError(int line, const std::string& why)
      : std::runtime_error("script line " + std::to_string(line) + ": " + why), line_(line) {}
  int Line() const { return line_; }

 private:
  int line_;
};

std::vector<ScriptCommand> ParseScript(std::string_view text);

// Reads and parses a script file; an unreadable or oversized file throws std::runtime_error.
std::vector<ScriptCommand> LoadScript(const std::string& path);

}  // namespace px::view
