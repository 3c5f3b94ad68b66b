/*
 * Converts between text and local paths, checks local paths chosen as command targets, splits
 * local path text at "/", and turns names received from peers into checked relative parts.
 * CheckedLocalPath and ParseWireName report a refusal as an empty optional with the reason written
 * through an optional why pointer. Both convert through PathOf, so a text it cannot convert
 * becomes a refusal rather than an exception. WirePart and ParseWireName undo each other's
 * backslash escape: a local "\" leaves as U+F05C, and U+F05C inside a received part turns back
 * into "\".
 */
#include "filetransfer/native_names.h"

#include <stdexcept>

#include "values/text.h"

namespace px {
namespace {

constexpr char16_t kEscapedBackslash = 0xF05C;
// Limits are on the native (UTF-8) size in bytes, not on the count of UTF-16 units.
constexpr std::size_t kMaxPart = 255, kMaxWhole = 4095;

bool IsControl(char16_t c) {
  return c < 0x20 || c == 0x7F;
}

void SetWhy(std::string* why, const char* text) {
  if (why) *why = text;
}

}  // namespace

std::filesystem::path PathOf(PxTextView text) {
  try {
    return std::filesystem::path(std::u16string(text));
  } catch (const std::exception&) {
    throw std::runtime_error("not a usable file name: \"" + toUtf8(text) + "\"");
  }
}

PxText TextOf(const std::filesystem::path& path) {
  return utf8DecodeStrict(path.native());
}

std::optional<std::filesystem::path> CheckedLocalPath(PxTextView text, std::string* why) {
  // The control-character scan runs on the text before conversion, so NUL and other control
  // characters are refused with their own reason.
  for (char16_t c : text) {
    if (IsControl(c)) {
      SetWhy(why, "control character in the path");
      return std::nullopt;
    }
  }
  std::filesystem::path p;
  try {
    p = PathOf(text);
  } catch (const std::exception&) {
    SetWhy(why, "not a usable file name");
    return std::nullopt;
  }
  if (!p.is_absolute()) {
    SetWhy(why, "not an absolute path");
    return std::nullopt;
  }
  // Only ".." parts are refused; "." parts pass through as they are.
  for (const auto& part : p) {
    if (part == "..") {
      SetWhy(why, "\"..\" in the path");
      return std::nullopt;
    }
  }
  return p;
}

PxText NamePart(PxTextView path) {
  // Only "/" counts as a separator: "/home/a/x.txt" gives "x.txt" and "/home/a/"; text with no "/"
  // is all name, with an empty folder part.
  const auto slash = path.find_last_of(u'/');
  return PxText(slash == PxTextView::npos ? path : path.substr(slash + 1));
}

PxText FolderPart(PxTextView path) {
  const auto slash = path.find_last_of(u'/');
  return slash == PxTextView::npos ? PxText() : PxText(path.substr(0, slash + 1));
}

PxText WirePart(const std::filesystem::path& part) {
  PxText t = TextOf(part);
  for (char16_t& c : t)
    if (c == u'\\') c = kEscapedBackslash;
  return t;
}

std::filesystem::path TPxWireName::Relative() const {
  std::filesystem::path out;
  for (const auto& p : parts) out /= p;
  return out;
}

std::optional<TPxWireName> ParseWireName(PxTextView wire, std::string* why) {
  if (wire.empty()) return SetWhy(why, "empty name"), std::nullopt;
  if (wire.front() == u'\\' || wire.front() == u'/') return SetWhy(why, "absolute name"), std::nullopt;
  TPxWireName out;
  std::size_t whole = 0;
  PxText part;
  auto finish = [&]() -> bool {
    // Empty and "." parts are dropped, so "a\\\\b" and "a/./b" both give the parts a and b.
    if (part.empty() || part == u".") return part.clear(), true;
    if (part == u"..") return SetWhy(why, "\"..\" in the name"), false;
    for (char16_t& c : part)
      if (c == kEscapedBackslash) c = u'\\';
    std::filesystem::path p;
    try {
      p = PathOf(part);
    } catch (const std::exception&) {
      return SetWhy(why, "not a usable file name"), false;
    }
    // Example: parts of 3 and 5 bytes add 4 and 6 to whole, making 10, since each part is counted
    // with one separator.
    if (p.native().size() > kMaxPart) return SetWhy(why, "name part too long"), false;
    whole += p.native().size() + 1;
    if (whole > kMaxWhole) return SetWhy(why, "name too long"), false;
    out.parts.push_back(std::move(p));
    part.clear();
    return true;
  };
  for (char16_t c : wire) {
    if (IsControl(c)) return SetWhy(why, "control character in the name"), std::nullopt;
    // A ":" is refused anywhere in the name, not only in the second position.
    if (c == u':') return SetWhy(why, "drive or stream in the name"), std::nullopt;
    if (c == u'\\' || c == u'/') {
      if (!finish()) return std::nullopt;
      continue;
    }
    part.push_back(c);
  }
  // Read before the last finish() clears part: "a\\b\\" leaves part empty, so folder is true with
  // parts a and b.
  out.folder = part.empty();
  if (!finish()) return std::nullopt;
  // Names made only of "." and empty parts, such as "." or "a\\..", end here; the second is
  // refused earlier for its ".." part.
  if (out.parts.empty()) return SetWhy(why, "empty name"), std::nullopt;
  return out;
}

}  // namespace px
