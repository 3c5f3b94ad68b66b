/*
 * Helpers for the ordered name/value lists used for headers, query pairs and cookies, plus
 * building and parsing of query strings. FindField matches names exactly and returns the first
 * hit, SetField replaces the first match or appends, RemoveField removes every match. Target
 * percent-encodes Query onto Path, and ParseQuery undoes that form, also turning '+' into a space.
 */
#include "rpc/http_types.h"

#include "rpc/crypt_client.h"

namespace px {
namespace {

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
    if (x != y) return false;
  }
  return true;
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string Decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A '%' needs two hex digits after it to decode: "%41" gives one byte, while "%4" or "%zz"
    // stays as written.
    if (s[i] == '%' && i + 2 < s.size() && Hex(s[i + 1]) >= 0 && Hex(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(Hex(s[i + 1]) * 16 + Hex(s[i + 2])));
      i += 2;
    } else if (s[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace

const std::string* FindField(const TPxHttpFields& fields, std::string_view name) {
  for (const auto& [n, v] : fields) {
    if (n == name) return &v;
  }
  return nullptr;
}

void SetField(TPxHttpFields& fields, std::string_view name, std::string value) {
  for (auto& [n, v] : fields) {
    if (n == name) {
      v = std::move(value);
      return;
    }
  }
  fields.emplace_back(std::string(name), std::move(value));
}

void RemoveField(TPxHttpFields& fields, std::string_view name) {
  std::erase_if(fields, [&](const auto& f) { return f.first == name; });
}

std::string UrlEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~' || c == '$') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

TPxHttpFields ParseQuery(std::string_view query) {
  TPxHttpFields out;
  while (!query.empty()) {
    const auto amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Empty parts, as between "&&", are skipped; a part with no '=' gets an empty value.
    if (part.empty()) continue;
    const auto eq = part.find('=');
    if (eq == std::string_view::npos) out.emplace_back(Decode(part), std::string());
    else out.emplace_back(Decode(part.substr(0, eq)), Decode(part.substr(eq + 1)));
  }
  return out;
}

std::string TPxHttpRequest::Target() const {
  // Path "/x" with Query (a,1),(b,c d) gives "/x?a=1&b=c%20d"; an empty Path becomes "/".
  std::string t = Path.empty() ? "/" : Path;
  char sep = '?';
  for (const auto& [n, v] : Query) {
    t.push_back(sep);
    sep = '&';
    t += UrlEncode(n);
    t.push_back('=');
    t += UrlEncode(v);
  }
  return t;
}

std::optional<std::string> TPxHttpResponse::Cookie(std::string_view name) const {
  for (const auto& [n, v] : Cookies) {
    // Cookie names match ignoring ASCII case, unlike FindField; the first match wins.
    if (EqualsNoCase(n, name)) return v;
  }
  return std::nullopt;
}

TPxHttpSession::TPxHttpSession() = default;
TPxHttpSession::~TPxHttpSession() = default;

void TPxHttpSession::Close() {
  ID.clear();
  Crypt.reset();
  LoggedIn = false;
}

}  // namespace px
