// The viewer's script parser: every command form, and the first bad line named with its why.
#include "apps/view/view_script.h"

#include <gtest/gtest.h>

namespace px::view {
namespace {

// Sets only op and line. The other fields keep their defaults, and because the parse result is
// compared with ==, the parser must leave unused fields at those same defaults.
ScriptCommand Cmd(ScriptOp op, int line) {
  ScriptCommand c;
  c.op = op;
  c.line = line;
  return c;
}

TEST(ViewScript, EveryCommand) {
  // Covers a comment, a blank line, a CRLF ending, leading blanks, a hex key code, and text
  // carrying a '#' and non-ASCII UTF-8.
  const char* text =
      "# a comment\n"
      "\n"
      "move 10 20\n"
      "click 5 6\r\n"
      "click 5 6 right\n"
      "  down 1 2 middle\n"
      "up 1 2\n"
      "wheel -120\n"
      "key 13\n"
      "keydown 0x10\n"
      "keyup 16\n"
      "type  two blanks, # kept, ünï\n"
      "special CAD\n"
      "sleep 250\n"
      "wait-frame\n"
      "clipboard-set\n"
      "clipboard-set some text\n"
      "control-start\n"
      "control-stop\n"
      "frame-rate 20\n";
  std::vector<ScriptCommand> want;
  // fill sets the fields that each command carries on top of op and line.
  auto add = [&](ScriptOp op, int line, auto&& fill) {
    ScriptCommand c = Cmd(op, line);
    fill(c);
    want.push_back(c);
  };
  add(ScriptOp::Move, 3, [](auto& c) { c.x = 10, c.y = 20; });
  // The trailing \r of the CRLF line is not taken as an extra argument.
  add(ScriptOp::Click, 4, [](auto& c) { c.x = 5, c.y = 6; });
  add(ScriptOp::Click, 5, [](auto& c) { c.x = 5, c.y = 6, c.button = ScriptButton::Right; });
  // Leading blanks are skipped before the command word.
  add(ScriptOp::Down, 6, [](auto& c) { c.x = 1, c.y = 2, c.button = ScriptButton::Middle; });
  add(ScriptOp::Up, 7, [](auto& c) { c.x = 1, c.y = 2; });
  add(ScriptOp::Wheel, 8, [](auto& c) { c.value = -120; });
  add(ScriptOp::Key, 9, [](auto& c) { c.value = 13; });
  add(ScriptOp::KeyDown, 10, [](auto& c) { c.value = 16; });
  add(ScriptOp::KeyUp, 11, [](auto& c) { c.value = 16; });
  // Only the single blank after "type" is dropped: the second blank, the mid-line '#' and the
  // UTF-8 text are all kept, so '#' starts a comment only at the start of a line.
  add(ScriptOp::Type, 12, [](auto& c) { c.text = " two blanks, # kept, ünï"; });
  add(ScriptOp::Special, 13, [](auto& c) { c.text = "CAD"; });
  add(ScriptOp::Sleep, 14, [](auto& c) { c.value = 250; });
  add(ScriptOp::WaitFrame, 15, [](auto&) {});
  // clipboard-set accepts no text and leaves the text empty, while a bare "type" is an error.
  add(ScriptOp::ClipboardSet, 16, [](auto&) {});
  add(ScriptOp::ClipboardSet, 17, [](auto& c) { c.text = "some text"; });
  add(ScriptOp::ControlStart, 18, [](auto&) {});
  add(ScriptOp::ControlStop, 19, [](auto&) {});
  add(ScriptOp::FrameRate, 20, [](auto& c) { c.value = 20; });
  EXPECT_EQ(ParseScript(text), want);
  EXPECT_TRUE(ParseScript("# only comments\n\n   \n").empty());
}

TEST(ViewScript, BadLines) {
  struct Case {
    // A std::string, so the NUL case keeps its bytes after the \0; that case builds its string
    // with an explicit length of 16.
    std::string text;
    const char* error;
  } cases[] = {
      {"jump 1 2", "script line 1: unknown command \"jump\""},
      {"move 1\n", "script line 1: \"move\" takes 2 arguments, got 1"},
      {"move 1 2 3", "script line 1: \"move\" takes 2 arguments, got 3"},
      {"\nclick 1 2 left extra", "script line 2: \"click\" takes 2 to 3 arguments, got 4"},
      {"click 1 2 thumb", "script line 1: unknown button \"thumb\" (left, right or middle)"},
      {"move -1 5", "script line 1: X -1 out of range 0..32767"},
      {"move 1 y", "script line 1: Y is not a number: \"y\""},
      {"move 99999999999 1", "script line 1: X out of range: 99999999999"},
      {"key 0", "script line 1: virtual-key code 0 out of range 1..254"},
      {"key 0x100", "script line 1: virtual-key code 256 out of range 1..254"},
      {"wheel", "script line 1: \"wheel\" takes 1 argument, got 0"},
      {"type", "script line 1: \"type\" needs the text to type"},
      {"type \xC3(", "script line 1: the text is not valid UTF-8"},
      {"clipboard-set \xED\xA0\x80", "script line 1: the text is not valid UTF-8"},
      {"special FOO", "script line 1: unknown special key \"FOO\" (CAD, COPY, AT, SAT, CAT, SCAT, WIN, RWIN, HDESK, SDESK)"},
      {"sleep 3600001", "script line 1: milliseconds 3600001 out of range 0..3600000"},
      {"wait-frame now", "script line 1: \"wait-frame\" takes 0 arguments, got 1"},
      {"frame-rate 21", "script line 1: frame rate ordinal 21 out of range 0..20"},
      {std::string("move 1 2\nkey 1\0\n", 16), "script line 2: NUL byte in the line"},
  };
  // Every case must throw; ADD_FAILURE runs only if parsing succeeds.
  for (const Case& c : cases) {
    try {
      ParseScript(c.text);
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const EScriptError& e) {
      EXPECT_EQ(std::string(e.what()), c.error) << c.text;
    }
  }
  // The first bad line wins, however many follow.
  try {
    ParseScript("move 1 2\nsleep x\njump\n");
    ADD_FAILURE();
  } catch (const EScriptError& e) {
    EXPECT_EQ(e.Line(), 2);
  }
}

}  // namespace
}  // namespace px::view
