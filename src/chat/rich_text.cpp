#include "chat/rich_text.h"

#include <algorithm>
#include <cstdint>
#include <map>

#include "secrets/ansi_codepage.h"

namespace px::chat {
namespace {

// Deeper nesting than any real document: refused rather than followed.
constexpr std::size_t kMaxDepth = 512;

void AppendEscaped(std::string& out, const PxText& text) {
  for (char16_t c : text) {
    if (c == u'\\' || c == u'{' || c == u'}') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == u'\t') {
      out += "\\tab ";
    } else if (c >= 32 && c < 127) {
      out += static_cast<char>(c);
    } else if (c >= 127) {
      out += "\\u" + std::to_string(static_cast<std::int16_t>(c)) + "?";
    }
  }
}

}  // namespace

std::string WriteRtf(const RichText& text) {
  // Colours are kept in order of first appearance, each once; the default colour is never added.
  std::vector<int> colors;
  for (const Paragraph& p : text)
    for (const TextRun& r : p)
      if (r.color != kDefaultColor && std::find(colors.begin(), colors.end(), r.color) == colors.end())
        colors.push_back(r.color);
  std::string out =
      "{\\rtf1\\ansi\\ansicpg1252\\deff0{\\fonttbl{"
      "\\f0\\fnil\\fcharset0 Vazir UI;}}\r\n{\\colortbl ;";
  for (int c : colors)
    out += "\\red" + std::to_string(c & 0xFF) + "\\green" + std::to_string((c >> 8) & 0xFF) + "\\blue" +
           std::to_string((c >> 16) & 0xFF) + ";";
  out += "}\r\n\\viewkind4\\uc1\\pard\\f0\\fs26 ";
  for (std::size_t i = 0; i < text.size(); ++i) {
    for (const TextRun& r : text[i]) {
      const auto at = std::find(colors.begin(), colors.end(), r.color);
      // Index 0 is the empty first table entry written as " ;", so a table colour's position is
      // shifted by one.
      const int index = r.color == kDefaultColor ? 0 : static_cast<int>(at - colors.begin()) + 1;
      out += "\\cf" + std::to_string(index) + (r.bold ? "\\b " : "\\b0 ");
      AppendEscaped(out, r.text);
    }
    // Every paragraph but the last is closed here, and the line below adds the \par after the last
    // one. An empty text gets no \par, so ReadRtf returns it empty again.
    if (i + 1 < text.size()) out += "\\par\r\n";
  }
  out += text.empty() ? "}\r\n" : "\\par\r\n}\r\n";
  return out;
}

namespace {

// A copy is pushed at every '{', so any change made inside a group is undone at its '}'.
struct State {
  bool bold = false;
  int colorIndex = 0;
  int skipAfterUnicode = 1;  // \ucN
  bool skip = false;         // inside a destination we do not show
  bool colorTable = false;
};

class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}

  RichText Run() {
    if (in_.substr(0, 5) != "{\\rtf") throw ERichText("not a rich-text file");
    std::vector<State> stack;
    State st;
    bool closed = false;
    while (pos_ < in_.size()) {
      const char c = in_[pos_];
      if (c == '{') {
        ++pos_;
        if (stack.size() >= kMaxDepth) throw ERichText("rich text nested too deeply");
        stack.push_back(st);
        // Only the group that named \colortbl is a colour table; nested groups are not.
        st.colorTable = false;
        // A group opened with \* is an ignorable destination, and its whole content is skipped.
        if (pos_ + 1 < in_.size() && in_[pos_] == '\\' && in_[pos_ + 1] == '*') {
          st.skip = true;
          pos_ += 2;
        }
      } else if (c == '}') {
        ++pos_;
        // A last entry not ended by ';' is still kept.
        if (st.colorTable && pendingColor_) FinishColor();
        if (stack.empty()) throw ERichText("unbalanced braces in the rich text");
        st = stack.back();
        stack.pop_back();
        if (stack.empty()) {
          // Closing the outermost group ends the parse; anything after it is ignored.
          closed = true;
          break;
        }
      } else if (c == '\\') {
        ++pos_;
        ControlWord(st);
      } else {
        ++pos_;
        // Raw line breaks are layout only; paragraphs come from \par or a backslash before a line
        // break.
        if (c == '\r' || c == '\n') continue;
        if (st.colorTable && c == ';') {
          FinishColor();
          continue;
        }
        // A byte outside the skipped parts is added as the unit of the same value.
        if (!st.skip && !st.colorTable) Char(st, static_cast<unsigned char>(c));
      }
    }
    if (!closed) throw ERichText("the rich text ends early (truncated file)");
    // A document ends with \par: that last empty paragraph is no line of its
    // own.
    if (out_.back().empty()) out_.pop_back();
    return out_;
  }

 private:
  void Char(const State& st, char16_t unit) {
    // A \cf index past the table, or any index when there is no table, gives the default colour.
    const int color = st.colorIndex < static_cast<int>(colors_.size()) ? colors_[st.colorIndex] : kDefaultColor;
    Paragraph& p = out_.back();
    // A run is extended only while both colour and bold stay the same; otherwise a new run starts.
    if (p.empty() || p.back().color != color || p.back().bold != st.bold) p.push_back({{}, color, st.bold});
    p.back().text.push_back(unit);
  }

  // One entry of the colour table; an empty one ("auto", usually the first) is
  // the default.
  void FinishColor() {
    colors_.push_back(pendingColor_ ? red_ | (green_ << 8) | (blue_ << 16) : kDefaultColor);
    pendingColor_ = false;
    red_ = green_ = blue_ = 0;
  }

  // The parameter of a control word, if any; consumes one delimiting space.
  bool Parameter(long& value) {
    // Accepts an optional minus and at most ten digits. When no digit follows, the position is
    // restored, so a lone '-' is left unread.
    std::size_t start = pos_;
    if (pos_ < in_.size() && in_[pos_] == '-') ++pos_;
    std::size_t digits = pos_;
    while (pos_ < in_.size() && pos_ - digits < 10 && in_[pos_] >= '0' && in_[pos_] <= '9') ++pos_;
    if (pos_ == digits) {
      pos_ = start;
      return false;
    }
    value = std::stol(std::string(in_.substr(start, pos_ - start)));
    if (pos_ < in_.size() && in_[pos_] == ' ') ++pos_;
    return true;
  }

  void SkipUnicodeFallback(const State& st) {
    for (int n = 0; n < st.skipAfterUnicode && pos_ < in_.size(); ++n) {
      if (in_[pos_] == '\\' && pos_ + 1 < in_.size() && in_[pos_ + 1] == '\'')
        pos_ = std::min(in_.size(), pos_ + 4);
      else if (in_[pos_] == '{' || in_[pos_] == '}' || in_[pos_] == '\\')
        break;
      else
        ++pos_;
    }
  }

  void ControlWord(State& st) {
    if (pos_ >= in_.size()) throw ERichText("the rich text ends early (truncated file)");
    const char c = in_[pos_];
    // A control symbol: a backslash followed by a non-letter.
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) {
      ++pos_;
      if (st.skip || st.colorTable) {
        // Inside skipped groups, \'hh is consumed whole so its hex digits are not read as text.
        if (c == '\'') pos_ = std::min(in_.size(), pos_ + 2);
        return;
      }
      switch (c) {
        case '\\':
        case '{':
        case '}':
          return Char(st, static_cast<unsigned char>(c));
        case '~':
          return Char(st, u'\u00A0');
        case '\'': {
          if (pos_ + 2 > in_.size()) throw ERichText("the rich text ends early (truncated file)");
          const std::string hex(in_.substr(pos_, 2));
          pos_ += 2;
          char* end = nullptr;
          const long byte = std::strtol(hex.c_str(), &end, 16);
          // strtol must consume both characters; otherwise nothing is shown.
          if (end != hex.c_str() + 2) return;  // not a hex pair: nothing shown
          return Char(st, secrets::AnsiToUnit(static_cast<std::uint8_t>(byte)));
        }
        case '\r':
        case '\n':
          // A backslash before a line break is a paragraph break.
          return NewParagraph();
        default:
          return;  // \- \_ \| \: and the like show nothing here
      }
    }
    const std::size_t start = pos_;
    // A control word is cut after 32 letters; the rest is read as following text or another word.
    while (pos_ < in_.size() && pos_ - start < 32 &&
           ((in_[pos_] >= 'a' && in_[pos_] <= 'z') || (in_[pos_] >= 'A' && in_[pos_] <= 'Z')))
      ++pos_;
    const std::string_view word = in_.substr(start, pos_ - start);
    long param = 0;
    const bool hasParam = Parameter(param);
    // A word without a parameter still consumes one delimiting space; Parameter has already taken
    // the space after a number.
    if (!hasParam && pos_ < in_.size() && in_[pos_] == ' ') ++pos_;

    if (st.colorTable) {
      // Colour components are clamped to 0–255. Words other than red, green and blue are ignored
      // inside the table.
      const int v = static_cast<int>(std::clamp(param, 0L, 255L));
      if (word == "red")
        red_ = v, pendingColor_ = true;
      else if (word == "green")
        green_ = v, pendingColor_ = true;
      else if (word == "blue")
        blue_ = v, pendingColor_ = true;
      return;
    }
    if (word == "colortbl") {
      // Skip keeps the table's text from being shown, while colorTable lets ';' and \red, \green
      // and \blue build its entries.
      st.colorTable = true;
      st.skip = true;
      return;
    }
    static const char* const kHidden[] = {"fonttbl",
                                          "stylesheet",
                                          "info",
                                          "pict",
                                          "header",
                                          "footer",
                                          "headerl",
                                          "headerr",
                                          "footerl",
                                          "footerr",
                                          "object",
                                          "listtable",
                                          "listoverridetable",
                                          "rsidtbl",
                                          "generator",
                                          "themedata",
                                          "colorschememapping",
                                          "latentstyles",
                                          "datastore",
                                          "xmlnstbl",
                                          "fldinst",
                                          "filetbl",
                                          "revtbl",
                                          "pgdsctbl"};
    for (const char* h : kHidden)
      if (word == h) {
        // Skipping lasts until the group that named the destination closes.
        st.skip = true;
        return;
      }
    if (word == "uc") {
      // The fallback count is clamped to 0–8.
      st.skipAfterUnicode = static_cast<int>(std::clamp(param, 0L, 8L));
      return;
    }
    if (word == "u" && hasParam) {
      if (!st.skip) Char(st, static_cast<char16_t>(static_cast<std::int16_t>(param)));
      SkipUnicodeFallback(st);
      return;
    }
    if (st.skip) return;
    if (word == "par" || word == "line" || word == "row") return NewParagraph();
    if (word == "tab" || word == "cell") return Char(st, u'\t');
    if (word == "b")
      st.bold = !hasParam || param != 0;
    else if (word == "plain")
      st.bold = false, st.colorIndex = 0;
    else if (word == "cf")
      st.colorIndex = static_cast<int>(std::clamp(param, 0L, 100000L));
    else if (word == "emdash")
      Char(st, u'\u2014');
    else if (word == "endash")
      Char(st, u'\u2013');
    else if (word == "bullet")
      Char(st, u'\u2022');
    else if (word == "lquote")
      Char(st, u'\u2018');
    else if (word == "rquote")
      Char(st, u'\u2019');
    else if (word == "ldblquote")
      Char(st, u'\u201C');
    else if (word == "rdblquote")
      Char(st, u'\u201D');
  }

  void NewParagraph() { out_.emplace_back(); }

  std::string_view in_;
  std::size_t pos_ = 0;
  // Starts with one empty paragraph, so Char and the final pop always have a paragraph to work on.
  RichText out_{Paragraph{}};
  std::vector<int> colors_;
  bool pendingColor_ = false;
  int red_ = 0, green_ = 0, blue_ = 0;
};

}  // namespace

RichText ReadRtf(std::string_view rtf) { return Reader(rtf).Run(); }

}  // namespace px::chat
