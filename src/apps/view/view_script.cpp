/*
 * Turns script text into a list of ScriptCommand values, checking every line before any command is
 * returned. ParseScript splits the text into lines, drops CRs, blank lines and '#' comments, and
 * hands each other line to ParseLine. ParseLine looks up the command word, then uses a LineParser
 * to check how many arguments there are, their numeric ranges, the button names and the UTF-8
 * text. LoadScript reads a file in 64 KiB chunks up to a size cap and then parses it. Every error
 * is thrown, so a caller gets either the whole list or an exception naming the first bad line.
 */
#include "apps/view/view_script.h"

#include <charconv>
#include <fstream>
#include <map>
#include <set>

#include "desktop/host/desktop_settings.h"

namespace px::view {

namespace {

// 32767 is the largest value a signed 16-bit integer can hold, and it bounds the X and Y
// arguments.
constexpr int kMaxCoordinate = 32767;
constexpr int kMaxSleepMs = 3600 * 1000;
constexpr int kMaxWheel = 100000;
constexpr std::size_t kMaxLineBytes = 64 * 1024;
// 16u << 20 is 16 MiB, which matches the message LoadScript throws.
constexpr std::size_t kMaxScriptBytes = 16u << 20;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Splits on spaces and tabs only, so "  a\tbb " gives {"a", "bb"}; the results are views into s,
// so s must outlive them.
std::vector<std::string_view> Words(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsBlank(s[i])) ++i;
    const std::size_t b = i;
    while (i < s.size() && !IsBlank(s[i])) ++i;
    if (i > b) out.push_back(s.substr(b, i - b));
  }
  return out;
}

// Rejects overlong forms, surrogates and code points above 0x10FFFF; for example "\xC0\x80"
// decodes to 0, which is below the 0x80 minimum, so it fails.
bool ValidUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    int n;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // The lead byte needs all n continuation bytes inside the string, so a sequence cut off at the
    // end of the text is rejected.
    if (i + static_cast<std::size_t>(n) >= s.size()) return false;
    for (int k = 1; k <= n; ++k) {
      const auto d = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    const std::uint32_t minimum = n == 1 ? 0x80 : n == 2 ? 0x800 : 0x10000;
    if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += static_cast<std::size_t>(n) + 1;
  }
  return true;
}

// Holds views into a single line, so it must not outlive that line; every check reports through
// Fail, which throws with the line number.
class LineParser {
 public:
  LineParser(int line, std::string_view command, std::vector<std::string_view> args, std::string_view rest)
      : line_(line), command_(command), args_(std::move(args)), rest_(rest) {}

  [[noreturn]] void Fail(const std::string& why) const { throw EScriptError(line_, why); }

  void Count(std::size_t min, std::size_t max) const {
    if (args_.size() < min || args_.size() > max) {
      std::string want = min == max ? std::to_string(min) : std::to_string(min) + " to " + std::to_string(max);
      Fail("\"" + std::string(command_) + "\" takes " + want + " argument" + (max == 1 ? "" : "s") + ", got " +
           std::to_string(args_.size()));
    }
  }

  // A "0x" prefix switches to base 16, so "0x1B" gives 27. Trailing characters make it "not a
  // number", and an int overflow gets its own message before the lo..hi check runs.
  int Int(std::size_t i, const char* what, int lo, int hi) const {
    const std::string_view s = args_[i];
    int v = 0;
    std::from_chars_result r;
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
      r = std::from_chars(s.data() + 2, s.data() + s.size(), v, 16);
    } else {
      r = std::from_chars(s.data(), s.data() + s.size(), v);
    }
    if (r.ec == std::errc::result_out_of_range) Fail(std::string(what) + " out of range: " + std::string(s));
    if (r.ec != std::errc() || r.ptr != s.data() + s.size()) {
      Fail(std::string(what) + " is not a number: \"" + std::string(s) + "\"");
    }
    if (v < lo || v > hi) {
      Fail(std::string(what) + " " + std::to_string(v) + " out of range " + std::to_string(lo) + ".." +
           std::to_string(hi));
    }
    return v;
  }

  ScriptButton Button(std::size_t i) const {
    // A missing optional button argument means the left button.
    if (i >= args_.size()) return ScriptButton::Left;
    const std::string_view s = args_[i];
    if (s == "left") return ScriptButton::Left;
    if (s == "right") return ScriptButton::Right;
    if (s == "middle") return ScriptButton::Middle;
    Fail("unknown button \"" + std::string(s) + "\" (left, right or middle)");
  }

  std::string_view Rest() const { return rest_; }

 private:
  int line_;
  std::string_view command_;
  std::vector<std::string_view> args_;
  std::string_view rest_;
};

const std::set<std::string_view>& SpecialNames() {
  static const std::set<std::string_view> names = {"CAD",  "COPY", "AT",  "SAT",   "CAT",
                                                   "SCAT", "WIN",  "RWIN", "HDESK", "SDESK"};
  return names;
}

ScriptCommand ParseLine(int line, std::string_view s) {
  std::size_t b = 0;
  while (b < s.size() && IsBlank(s[b])) ++b;
  std::size_t e = b;
  while (e < s.size() && !IsBlank(s[e])) ++e;
  const std::string_view command = s.substr(b, e - b);
  // TEXT: everything after the one blank that ends the command word.
  const std::string_view rest = e < s.size() ? s.substr(e + 1) : std::string_view();
  // The arguments are taken from after the command word, so args_[0] is the first real argument.
  LineParser p(line, command, Words(s.substr(e)), rest);

  static const std::map<std::string_view, ScriptOp> ops = {
      {"move", ScriptOp::Move},
      {"click", ScriptOp::Click},
      {"down", ScriptOp::Down},
      {"up", ScriptOp::Up},
      {"wheel", ScriptOp::Wheel},
      {"key", ScriptOp::Key},
      {"keydown", ScriptOp::KeyDown},
      {"keyup", ScriptOp::KeyUp},
      {"type", ScriptOp::Type},
      {"special", ScriptOp::Special},
      {"sleep", ScriptOp::Sleep},
      {"wait-frame", ScriptOp::WaitFrame},
      {"clipboard-set", ScriptOp::ClipboardSet},
      {"control-start", ScriptOp::ControlStart},
      {"control-stop", ScriptOp::ControlStop},
      {"frame-rate", ScriptOp::FrameRate},
  };
  const auto it = ops.find(command);
  // Fail throws, so it is never dereferenced at end().
  if (it == ops.end()) p.Fail("unknown command \"" + std::string(command) + "\"");

  ScriptCommand c;
  c.op = it->second;
  c.line = line;
  switch (c.op) {
    case ScriptOp::Move:
    case ScriptOp::Click:
    case ScriptOp::Down:
    case ScriptOp::Up:
      // Move takes exactly two arguments, so p.Button(2) finds no third one and returns Left.
      p.Count(2, c.op == ScriptOp::Move ? 2 : 3);
      c.x = p.Int(0, "X", 0, kMaxCoordinate);
      c.y = p.Int(1, "Y", 0, kMaxCoordinate);
      c.button = p.Button(2);
      break;
    case ScriptOp::Wheel:
      p.Count(1, 1);
      c.value = p.Int(0, "wheel amount", -kMaxWheel, kMaxWheel);
      break;
    case ScriptOp::Key:
    case ScriptOp::KeyDown:
    case ScriptOp::KeyUp:
      p.Count(1, 1);
      c.value = p.Int(0, "virtual-key code", 1, 254);
      break;
    case ScriptOp::Type:
      // Only "type" requires text; "clipboard-set" accepts an empty rest.
      if (p.Rest().empty()) p.Fail("\"type\" needs the text to type");
      [[fallthrough]];
    case ScriptOp::ClipboardSet:
      if (!ValidUtf8(p.Rest())) p.Fail("the text is not valid UTF-8");
      c.text = std::string(p.Rest());
      break;
    case ScriptOp::Special: {
      p.Count(1, 1);
      // Count(1, 1) has already ensured one word, so [0] exists.
      const std::string name = std::string(Words(rest)[0]);
      if (!SpecialNames().count(name)) {
        p.Fail("unknown special key \"" + name + "\" (CAD, COPY, AT, SAT, CAT, SCAT, WIN, RWIN, HDESK, SDESK)");
      }
      c.text = name;
      break;
    }
    case ScriptOp::Sleep:
      p.Count(1, 1);
      c.value = p.Int(0, "milliseconds", 0, kMaxSleepMs);
      break;
    case ScriptOp::FrameRate:
      p.Count(1, 1);
      c.value = p.Int(0, "frame rate ordinal", 0, kMaxFrameRate);
      break;
    case ScriptOp::WaitFrame:
    case ScriptOp::ControlStart:
    case ScriptOp::ControlStop:
      p.Count(0, 0);
      break;
  }
  return c;
}

}  // namespace

// Line numbers count blank and comment lines too, so errors point at the real line in the file. A
// final newline does not add an empty line, because pos then reaches text.size().
std::vector<ScriptCommand> ParseScript(std::string_view text) {
  std::vector<ScriptCommand> out;
  int line = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    ++line;
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view s = text.substr(pos, end - pos);
    pos = end + 1;
    // The CR is removed before the length check, so a CRLF line is measured without it.
    if (!s.empty() && s.back() == '\r') s.remove_suffix(1);
    if (s.size() > kMaxLineBytes) throw EScriptError(line, "line longer than 64 KiB");
    if (s.find('\0') != std::string_view::npos) throw EScriptError(line, "NUL byte in the line");
    std::size_t b = 0;
    while (b < s.size() && IsBlank(s[b])) ++b;
    // A '#' starts a comment only as the first non-blank character of a line.
    if (b == s.size() || s[b] == '#') continue;
    out.push_back(ParseLine(line, s));
  }
  return out;
}

std::vector<ScriptCommand> LoadScript(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read the script \"" + path + "\"");
  std::string text;
  char buf[65536];
  // read() returns false on a short final chunk, but gcount() still holds the bytes read, so the
  // tail is appended too.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    text.append(buf, static_cast<std::size_t>(in.gcount()));
    // The limit is checked after each chunk, so at most one chunk past 16 MiB is read before the
    // error.
    if (text.size() > kMaxScriptBytes) throw std::runtime_error("the script \"" + path + "\" is larger than 16 MiB");
  }
  // bad() means a read error; reaching end of file only sets eof and fail, which are expected
  // here.
  if (in.bad()) throw std::runtime_error("cannot read the script \"" + path + "\"");
  return ParseScript(text);
}

}  // namespace px::view
