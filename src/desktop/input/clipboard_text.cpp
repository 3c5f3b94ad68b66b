/*
 * Converts between a list of clipboard formats and a text form built on TPxDataSet, and extracts
 * copied file names from such a list. Each row holds either a name ("form") or a number ("fmt"),
 * plus the raw bytes ("data"). Encoding skips formats with empty data, and decoding skips rows
 * with no usable identifier or data, so a round trip drops empty formats. File names are looked
 * for in a fixed order of preference, stopping at the first kind that yields any. The Read and
 * Write functions only pass through to the platform clipboard.
 */
#include "desktop/input/clipboard_text.h"

#include <algorithm>
#include <cctype>

namespace px {
namespace {

std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

// Narrows each UTF-16 unit to one byte. Units below 0x80 pass through; anything else, including
// each half of a surrogate pair, becomes '?'. A registered name with non-ASCII characters
// therefore does not come back unchanged.
std::string fromText(const PxText& t) {
  std::string s;
  for (char16_t c : t) s.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return s;
}


// Gives the value of one hex digit in either case, or -1, so callers can tell a stray '%' from an
// escape.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "file:///a%20b" -> "/a b"; other schemes (and remote hosts) are not local files.
bool uriToPath(std::string uri, std::string& path) {
  while (!uri.empty() && (uri.back() == '\r' || uri.back() == '\n' || uri.back() == ' ')) uri.pop_back();
  if (uri.rfind("file://", 0) != 0) return false;
  std::string rest = uri.substr(7);
  // Drops "localhost" but keeps its trailing slash: substr(9) on "localhost/x" leaves "/x".
  if (rest.rfind("localhost/", 0) == 0) rest = rest.substr(9);
  if (rest.empty() || rest[0] != '/') return false;
  path.clear();
  for (std::size_t i = 0; i < rest.size(); ++i) {
    // An escape is decoded only when both following characters are hex digits; otherwise the '%'
    // is copied as it is, so "a%zz" stays "a%zz".
    if (rest[i] == '%' && i + 2 < rest.size() && hexValue(rest[i + 1]) >= 0 && hexValue(rest[i + 2]) >= 0) {
      path.push_back(static_cast<char>(hexValue(rest[i + 1]) * 16 + hexValue(rest[i + 2])));
      i += 2;
    } else {
      path.push_back(rest[i]);
    }
  }
  // A "%00" escape would put a NUL into the path, and such a path is refused.
  return path.find('\0') == std::string::npos;
}

}  // namespace

std::string ClipboardFormatsToText(const std::vector<platform::TPxClipboardFormat>& formats) {
  TPxDataSet ds;
  for (const platform::TPxClipboardFormat& f : formats) {
    if (f.data.empty()) continue;  // only formats that hold data
    ds.Append();
    // Named formats take precedence, and the numeric id is written only for unnamed ones. Decoding
    // mirrors this by trying "form" first.
    if (!f.name.empty()) ds.setAsText(u"form", utf8DecodeStrict(f.name));
    else ds.setAsInteger(u"fmt", static_cast<std::int32_t>(f.number));
    ds.setAsString(u"data", f.data);
  }
  return ds.toCode();
}

std::vector<platform::TPxClipboardFormat> ClipboardTextToFormats(std::string_view text) {
  std::vector<platform::TPxClipboardFormat> out;
  if (text.empty()) return out;
  const std::unique_ptr<TPxDataSet> ds = TPxDataSet::FromCode(text);
  if (!ds) return out;
  for (int r = 0; r < ds->RowCount(); ++r) {
    ds->setRow(r);
    platform::TPxClipboardFormat f;
    try {
      // An empty "form" text falls through to "fmt", so a row with both fields uses the number
      // when the name is blank.
      if (ds->isType(u"form") != px_Null && !ds->asText(u"form").empty()) {
        f.name = fromText(ds->asText(u"form"));
      } else if (ds->isType(u"fmt") != px_Null) {
        const std::int32_t n = ds->asInteger(u"fmt");
        // Zero and negative numbers are not accepted as format ids, so such rows are dropped.
        if (n <= 0) continue;
        f.number = static_cast<unsigned>(n);
      } else {
        continue;
      }
      if (ds->isType(u"data") == px_Null) continue;
      f.data = ds->asString(u"data");
    } catch (const std::exception&) {
      continue;  // a row whose fields cannot be read as the right types
    }
    out.push_back(std::move(f));
  }
  return out;
}

std::string ReadClipboardText(platform::Clipboard& clipboard) { return ClipboardFormatsToText(clipboard.Read()); }

void WriteClipboardText(platform::Clipboard& clipboard, std::string_view text) {
  // Decoded before the clipboard is touched, so a bad text leaves it as it was.
  const std::vector<platform::TPxClipboardFormat> formats = ClipboardTextToFormats(text);
  clipboard.Write(formats);
}

std::vector<PxText> CopiedFileNames(const std::vector<platform::TPxClipboardFormat>& formats) {
  std::vector<PxText> names;
  for (const auto& f : formats)
    if (upper(f.name) == "FILENAMEW") {
      PxText t;
      // Bytes are paired little-endian into UTF-16 units, and an odd trailing byte is ignored: 5
      // bytes give 2 units.
      for (std::size_t i = 0; i + 1 < f.data.size(); i += 2)
        t.push_back(static_cast<char16_t>(static_cast<unsigned char>(f.data[i]) |
                                          (static_cast<unsigned char>(f.data[i + 1]) << 8)));
      // Only one terminating NUL unit is stripped; any embedded ones stay.
      if (!t.empty() && t.back() == 0) t.pop_back();
      names.push_back(std::move(t));
    }
  // Each FileNameW format adds one name, even an empty one. FileName formats are therefore
  // consulted only when no format is named FileNameW in any letter case.
  if (!names.empty()) return names;
  for (const auto& f : formats)
    if (upper(f.name) == "FILENAME") {
      std::string s = f.data;
      if (!s.empty() && s.back() == '\0') s.pop_back();
      names.push_back(PxText(s.begin(), s.end()));
    }
  if (!names.empty()) return names;
  for (const auto& f : formats)
    if (f.name == "text/uri-list") {
      std::size_t start = 0;
      while (start < f.data.size()) {
        std::size_t end = f.data.find('\n', start);
        if (end == std::string::npos) end = f.data.size();
        const std::string line = f.data.substr(start, end - start);
        std::string path;
        // Lines starting with '#' are uri-list comments and are skipped. A trailing '\r' from CRLF
        // line ends is stripped inside uriToPath.
        if (!line.empty() && line[0] != '#' && uriToPath(line, path)) names.push_back(utf8DecodeStrict(path));
        start = end + 1;
      }
    }
  return names;
}

std::vector<PxText> ReadCopiedFileNames(platform::Clipboard& clipboard) { return CopiedFileNames(clipboard.Read()); }

}  // namespace px
