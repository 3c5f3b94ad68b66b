// Helpers shared by the two halves of TPxClientModule (calls and wire steps).
// Internal to pexaldo_rpc.
#pragma once

#include <string>

#include "rpc/client_module.h"

namespace px::detail {

inline constexpr std::size_t kMaxInflatedBytes = 256u << 20;

inline TPxClientRequestInfo& InfoOf(const TPxHttpRequest& req) {
  return *static_cast<TPxClientRequestInfo*>(req.Info.get());
}

inline std::string NormalisePath(const std::string& path) {
  std::size_t i = 0;
  while (i < path.size() && path[i] == '/') ++i;
  return "/" + path.substr(i);
}

inline std::string StatusError(const TPxHttpResponse& res) {
  return "Error response #" + std::to_string(res.Status) + ": " + res.StatusText;
}

// The connection whose event is running on this thread. Worker-side steps use it
// rather than FConnection, which the owner may replace meanwhile.
extern thread_local TPxHttpConnection* tCurrent;

struct CurrentConnection {
  TPxHttpConnection* saved;
  explicit CurrentConnection(TPxHttpConnection* c) : saved(tCurrent) { tCurrent = c; }
  ~CurrentConnection() { tCurrent = saved; }
};

}  // namespace px::detail
