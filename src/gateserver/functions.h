// The gateway's function table and what a function gets to work with.
//
// A function receives its call and a Reply to call exactly once, from any thread,
// now or later (a held "Get" answers later). A Reply that is dropped without being
// called answers with an exception value, so a request never hangs on a lost
// reply. Functions must not throw; an escaped exception becomes an exception result.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "gateserver/config.h"
#include "gateserver/sessions.h"
#include "gateserver/store.h"
#include "gateserver/users.h"
#include "values/values.h"

namespace px::gate {

// What a request looked like on arrival, for diagnostics and tests: once per
// request (Kind::Request), and once more with the decoded calls (Kind::Calls).
struct RequestTrace {
  enum class Kind { Request, Calls } kind = Kind::Request;
  std::string path, action, sessionParam;
  bool compressed = false;
  std::vector<PxText> functions;
};

// Everything the functions share; owned by the Gateway, outlives every request.
class Router;
struct CallLimits;

struct GateService {
  const GatewayConfig& config;
  Store& store;
  SessionTable& sessions;
  UserRegistry& users;
  Router* router = nullptr;      // the relay; set by the Gateway before Start
  CallLimits* limits = nullptr;  // rate limits of the server functions; null: none
  // Optional; called on the connection's thread, must not block. Set before Start.
  std::function<void(const RequestTrace&)> trace = nullptr;
};

// The request a call came in, as far as functions need it.
struct CallContext {
  GateService& service;
  std::shared_ptr<GateSession> session;
  std::string request;  // names the request (GateSession::answering), the same for its retries
  bool resent = false;  // this may retry the session's latest request, whose answer was lost
  // Null when nothing is to be claimed (no encryption). Made before a call runs, or by the
  // call's own first shared step (FunctionSpec::carriesClaim).
  std::shared_ptr<RequestClaim> claim;
};

class Reply {
 public:
  using Fn = std::function<void(std::unique_ptr<TPxValue>)>;
  explicit Reply(Fn fn);
  Reply(Reply&&) noexcept = default;
  Reply& operator=(Reply&&) noexcept = default;
  ~Reply();

  void operator()(std::unique_ptr<TPxValue> result);
  void Exception(const std::string& message);  // UTF-8 text
  void Integer(std::int32_t v);

 private:
  std::shared_ptr<Fn> fn_;
};

using GateFunction = std::function<void(CallContext& ctx, TPxFunctionInfo& call, Reply reply)>;

struct FunctionSpec {
  GateFunction fn;
  bool needsLogin = true;
  bool carriesClaim = false;  // its router makes the request's claim (Router::CarriesClaims)
};

class FunctionTable {
 public:
  void Add(const PxText& name, GateFunction fn, bool needsLogin = true, bool carriesClaim = false);
  // Names compare without regard to ASCII letter case; null when unknown.
  const FunctionSpec* Find(const PxText& name) const;

 private:
  std::map<PxText, FunctionSpec, FoldedLess> table_;
};

// Text of the exception that tells a client its login is gone.
inline constexpr char kLoggedOut[] = "LOGGED OUT";

// Adds "Login", "ReLogin", "Logout".
void AddLoginFunctions(FunctionTable& table);
// Adds "FindRID", "FindHID", "SendFeedback" and the client-data functions.
void AddServerFunctions(FunctionTable& table);
// Adds "Host", "Control", "Get", "Put" and "User.Get/Set/Add/Del" (router.h).
void AddRelayFunctions(FunctionTable& table);

std::unique_ptr<TPxValue> MakeException(const std::string& message);

}  // namespace px::gate
