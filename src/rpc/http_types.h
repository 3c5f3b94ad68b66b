// Requests, responses and the session record of the HTTP client transport.
//
// Plain data; a request is owned through shared_ptr by whoever holds it (the
// queue, the worker while sending, a module re-posting it). Not thread-safe:
// a request is touched by one thread at a time (the poster before Post, then the
// worker).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace px {

class TPxCryptClient;

using TPxHttpFields = std::vector<std::pair<std::string, std::string>>;

// Case-sensitive ordered name/value list helpers.
const std::string* FindField(const TPxHttpFields& fields, std::string_view name);
void SetField(TPxHttpFields& fields, std::string_view name, std::string value);
void RemoveField(TPxHttpFields& fields, std::string_view name);

// Percent-encodes a query value (RFC 3986 unreserved characters stay).
std::string UrlEncode(std::string_view text);
// Parses "a=1&b=2" with percent-decoding; malformed escapes are kept as they are.
TPxHttpFields ParseQuery(std::string_view query);

struct TPxHttpRequest {
  std::string Method;             // empty until the writer sets it (POST by default)
  std::string Path = "/";
  TPxHttpFields Query;            // written in order after "?"
  TPxHttpFields Headers;
  TPxHttpFields Cookies;          // request cookies
  std::string Body;
  int RepostCount = 0;            // times this request was re-posted
  std::shared_ptr<void> Info;     // the writer's own information record

  std::string Target() const;     // path + "?" + query
};

struct TPxHttpResponse {
  int Status = 0;
  std::string StatusText;
  TPxHttpFields Cookies;          // from Set-Cookie, names as sent
  std::string Body;
  bool KeepAlive = true;

  // Cookie lookup ignoring ASCII case of the name.
  std::optional<std::string> Cookie(std::string_view name) const;
};

// One per connection: the session the server gave us and the objects tied to it.
struct TPxHttpSession {
  std::string ID;                          // empty: no session
  std::unique_ptr<TPxCryptClient> Crypt;   // encryption state (".$CLI-CRYPT$")
  bool LoggedIn = false;                   // "CLIMOD.LOGIN$"

  TPxHttpSession();
  ~TPxHttpSession();
  bool Open() const { return !ID.empty(); }
  // Forgets the ID, the encryption state and the login.
  void Close();
};

}  // namespace px
