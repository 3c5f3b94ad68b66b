#include "gateserver/gate_protocol.h"

#include <boost/beast/http/field.hpp>
#include <functional>
#include <mutex>
#include <thread>

#include "gateserver/log.h"
#include "gateserver/router.h"
#include "rpc/call_framing.h"
#include "rpc/http_types.h"
#include "rpc/zlib_codec.h"

namespace px::gate {

namespace http = boost::beast::http;

struct GateProtocol::Exchange {
  std::shared_ptr<GateSession> session;
  std::shared_ptr<Responder> respond;
  unsigned version = 11;
  bool encrypted = false;
  bool resent = false;
  std::string request;
  std::string controlKey;
  std::shared_ptr<RequestClaim> claim;  // null without encryption
  // The claim lost (another node read the same body), or the shared store failed making it: the
  // calls left do not run and the answer is a status.
  bool lost = false;
  std::string unavailable;
  std::mutex mu;
  std::vector<std::unique_ptr<TPxValue>> results;
  std::size_t pending = 0;
};

namespace {

HttpResponse Status(unsigned status, unsigned version, const char* text) {
  return MakeTextResponse(status, version, text);
}

// No Path: the default, the directory of "/$rdgate", is "/" already.
void SetSessionCookie(HttpResponse& res, const GateSession& s, bool closed) {
  res.set(http::field::set_cookie, std::string("ID=") + (closed ? "-" : "") + s.id);
}

// While the shared session store is down every request fails alike: one line every
// ten seconds at most, with the count in between.
HttpResponse Unavailable(unsigned version, const std::exception& e) {
  static std::mutex mu;
  static std::chrono::steady_clock::time_point next;
  static std::uint64_t skipped = 0;
  std::string line;
  {
    std::lock_guard lock(mu);
    const auto now = std::chrono::steady_clock::now();
    if (now >= next) {
      next = now + std::chrono::seconds(10);
      line = std::string("error: shared session state unreachable, requests answered 503: ") + e.what();
      if (skipped > 0)
        line += "; " + std::to_string(skipped) + " more since the last report";
      skipped = 0;
    } else {
      ++skipped;
    }
  }
  if (!line.empty())
    LogLine(line);
  return MakeTextResponse(503, version, "Service Unavailable");
}

// How long a finished request waits for the shared session store to come back.
constexpr std::chrono::seconds kCommitPatience(10);

// The session's request is over: it may expire again.
void Release(GateSession& s) {
  std::lock_guard lock(s.mu);
  if (s.busy > 0)
    --s.busy;
  s.lastUsed = GateSession::Clock::now();
}

// Names the request just read; written with its claim, the name outlives a node that dies
// before the answer, or an answer lost on its way, so that the client's retry finds it on any
// node. A request that follows another of the same keys is new (its client had that answer);
// one after a RESET or a new handshake repeating the latest request's calls is its retry.
// True when it may be a retry (CallContext::resent). Needs the session's lock.
bool NameRequest(GateSession& s, bool encrypted, const std::string& calls, std::string& request) {
  const std::string digest = std::to_string(std::hash<std::string_view>{}(calls));
  const bool followed = !encrypted || s.crypt.Followed();
  bool resent = true;
  if (s.answering.empty()) {  // else that answer never went out
    resent = !followed && !s.latest.empty() && s.latestCalls == digest;
    s.answering = resent ? s.latest : NewSessionId();
  }
  request = s.latest = s.answering;
  s.latestCalls = digest;
  return resent;
}

}  // namespace

GateProtocol::GateProtocol(GateService& service, const FunctionTable& functions)
    : service_(service), functions_(functions) {}

void GateProtocol::Handle(HttpRequest&& req, std::shared_ptr<Responder> respond) {
  const unsigned version = req.version();
  const std::string_view target(req.target().data(), req.target().size());
  const auto q = target.find('?');
  const std::string_view path = target.substr(0, q);
  const TPxHttpFields query = q == std::string_view::npos ? TPxHttpFields() : ParseQuery(target.substr(q + 1));

  const std::string* idParam = FindField(query, "ID");
  const std::string* actionParam = FindField(query, "ACTION");
  const std::string action = actionParam ? *actionParam : std::string();
  if (service_.trace) {
    RequestTrace t;
    t.path = std::string(path);
    t.action = action;
    t.sessionParam = idParam ? *idParam : std::string();
    service_.trace(t);
  }

  if (path == "/health" && req.method() == http::verb::get) {
    return respond->Send(MakeTextResponse(200, version, "ok"));
  }
  if (path != service_.config.path)
    return respond->Send(Status(404, version, "Not Found"));
  if (req.method() != http::verb::post)
    return respond->Send(Status(405, version, "Method Not Allowed"));

  try {
    Session(std::move(req), respond, idParam ? *idParam : std::string(), action);
  } catch (const std::exception& e) {
    // Only the shared session store throws here; the answer was not sent yet.
    respond->Send(Unavailable(version, e));
  }
}

void GateProtocol::Session(HttpRequest&& req,
                           std::shared_ptr<Responder> respond,
                           const std::string& idParam,
                           const std::string& action) {
  const unsigned version = req.version();
  std::shared_ptr<GateSession> session;
  if (idParam == "NEW") {
    session = service_.sessions.Create(service_.config.keySize, respond->RemoteAddress());
    if (!session)
      return respond->Send(Status(503, version, "Too many sessions"));  // logged by the table
  } else if (!idParam.empty()) {
    session = service_.sessions.Find(idParam);
  }
  if (!session)
    return respond->Send(Status(410, version, "Session unknown or expired"));
  service_.sessions.SetPeer(*session, respond->Peer());

  std::string body = std::move(req.body());
  if (action == "HELLO" || action == "START") {
    std::string answer;
    bool ok;
    {
      std::lock_guard lock(session->mu);
      ok = action == "HELLO" ? session->crypt.Hello(body, service_.config.secureKey, answer)
                             : session->crypt.Start(body, answer);
    }
    if (!ok) {
      LogLine("error: " + action + " failed its checks, session " + session->id);
      if (idParam == "NEW")
        service_.sessions.Remove(session->id);
      return respond->Send(Status(417, version, "Handshake refused"));
    }
    if (!service_.sessions.Commit(*session)) {
      LogLine("error: " + action + " refused (session changed meanwhile), session " + session->id);
      return respond->Send(Status(409, version, "Wrong key"));
    }
    HttpResponse res{http::status::ok, version};
    res.set(http::field::content_type, "application/octet-stream");
    SetSessionCookie(res, *session, false);
    res.body() = std::move(answer);
    return respond->Send(std::move(res));
  }
  if (!action.empty() && action != "RESET") {
    if (idParam == "NEW")
      service_.sessions.Remove(session->id);
    return respond->Send(Status(400, version, "Unknown ACTION"));
  }
  Traffic(std::move(session), std::move(body), action == "RESET", version, std::move(respond));
}

void GateProtocol::Traffic(std::shared_ptr<GateSession> session,
                           std::string body,
                           bool reset,
                           unsigned version,
                           std::shared_ptr<Responder> respond) {
  auto ex = std::make_shared<Exchange>();
  ex->session = session;
  ex->respond = respond;
  ex->version = version;

  std::string data;
  bool compressed = false;
  bool unfinished = false;
  {
    std::lock_guard lock(session->mu);
    if (session->crypt.Ready()) {
      // A refused body leaves the session's ciphers untouched: its client goes on.
      if (!session->crypt.OpenRequest(body, reset, data, compressed, ex->controlKey)) {
        LogLine(std::string("error: ") + (reset ? "RESET" : "request") +
                " refused (control key, sequence or replay), session " + session->id);
        return respond->Send(Status(409, version, "Wrong key"));
      }
      ex->encrypted = true;
    } else if (service_.config.requireEncryption) {
      unfinished = true;
    } else {
      data = std::move(body);
      if (!data.empty() && data.back() == '\0') {
        data.pop_back();
        compressed = true;
      }
    }
    if (!unfinished) {
      ++session->busy;
      ex->resent = NameRequest(*session, ex->encrypted, data, ex->request);
    }
  }
  if (unfinished) {
    // No handshake: nothing in the session is worth keeping.
    service_.sessions.Remove(session->id);
    return respond->Send(Status(412, version, "Encryption required"));
  }
  // Of two nodes reading the same body at once, one loses the claim and runs nothing. Made with
  // the first call that needs it, in the router's own step where it can.
  if (ex->encrypted)
    ex->claim = std::make_shared<RequestClaim>(service_.sessions, session);

  std::vector<std::unique_ptr<TPxValue>> calls;
  try {
    if (compressed)
      data = ZlibInflate(data, service_.config.maxBodyBytes);
    calls = ReadCalls(data, service_.config.maxCallsPerRequest);
  } catch (const std::exception& e) {
    Release(*session);
    LogLine(std::string("error: undecodable request, session ") + session->id + ": " + e.what());
    // The body was read all the same: the session moves past it, so the client goes on.
    if (ex->claim && !ex->claim->Ensure())
      return respond->Send(Status(409, version, "Wrong key"));
    return respond->Send(Status(400, version, "Bad Request"));
  }
  if (service_.trace) {
    RequestTrace t;
    t.kind = RequestTrace::Kind::Calls;
    t.compressed = compressed;
    t.sessionParam = session->id;
    for (auto& c : calls) {
      auto* fn = dynamic_cast<TPxFunctionInfo*>(c->GetObject());
      t.functions.push_back(fn ? fn->FunctionName() : PxText());
    }
    service_.trace(t);
  }
  Dispatch(ex, std::move(calls));
}

void GateProtocol::Dispatch(const std::shared_ptr<Exchange>& ex, std::vector<std::unique_ptr<TPxValue>> calls) {
  ex->results.resize(calls.size());
  ex->pending = calls.size() + 1;  // +1 until every call was started
  auto done = [this, ex](std::size_t index, std::unique_ptr<TPxValue> result) {
    bool last;
    {
      std::lock_guard lock(ex->mu);
      if (index < ex->results.size())
        ex->results[index] = std::move(result);
      last = --ex->pending == 0;
    }
    if (last)
      Finish(*ex);
  };

  CallContext ctx{service_, ex->session, ex->request, ex->resent, ex->claim};
  const bool routerCarries = service_.router && service_.router->CarriesClaims();
  for (std::size_t i = 0; i < calls.size(); ++i) {
    Reply reply([done, i](std::unique_ptr<TPxValue> r) { done(i, std::move(r)); });
    if (ex->lost || !ex->unavailable.empty()) {
      reply.Exception("Request refused.");  // never sent: Finish answers with a status
      continue;
    }
    auto* call = dynamic_cast<TPxFunctionInfo*>(calls[i]->GetObject());
    if (!call) {
      reply.Exception("Not a function call.");
      continue;
    }
    const FunctionSpec* spec = functions_.Find(call->FunctionName());
    if (!spec) {
      reply.Exception("Unknown function \"" + toUtf8(call->FunctionName()) + "\".");
      continue;
    }
    if (spec->needsLogin) {
      bool loggedIn;
      {
        std::lock_guard lock(ex->session->mu);
        loggedIn = ex->session->LoggedInLocked();
      }
      if (!loggedIn) {
        reply.Exception(kLoggedOut);
        continue;
      }
    }
    if (ex->claim && !(spec->carriesClaim && routerCarries)) {
      try {
        ex->lost = !ex->claim->Ensure();
      } catch (const std::exception& e) {
        ex->unavailable = e.what();
      }
      if (ex->lost || !ex->unavailable.empty()) {
        reply.Exception("Request refused.");
        continue;
      }
    }
    try {
      spec->fn(ctx, *call, std::move(reply));
      if (ex->claim && ex->claim->Lost())
        ex->lost = true;
    } catch (const std::exception& e) {
      // The function broke its promise not to throw; the reply (if still pending) answers.
      LogLine(std::string("error: function \"") + toUtf8(call->FunctionName()) + "\" threw: " + e.what());
    }
  }
  done(SIZE_MAX, nullptr);
}

void GateProtocol::Finish(Exchange& ex) {
  if (ex.lost || !ex.unavailable.empty()) {
    Release(*ex.session);
    if (!ex.unavailable.empty())
      return ex.respond->Send(Unavailable(ex.version, std::runtime_error(ex.unavailable)));
    LogLine("error: request refused (session used elsewhere meanwhile), session " + ex.session->id);
    return ex.respond->Send(Status(409, ex.version, "Wrong key"));
  }
  std::string text;
  for (auto& r : ex.results) {
    if (r)
      r->to_Code(text);
    else
      text += "X=;";
  }
  const bool compressed = CompressBody(text, cDefault);
  GateSession& s = *ex.session;
  // No Content-Type: every answer of a session is the same opaque body, which a recipient
  // takes as octets without it; a viewer pays the header on every update.
  HttpResponse res{http::status::ok, ex.version};
  bool closed;
  {
    std::lock_guard lock(s.mu);
    if (ex.encrypted) {
      if (compressed)
        text.pop_back();  // the framing adds the 0 separator itself
      res.body() = s.crypt.SealAnswer(std::move(text), compressed, ex.controlKey);
    } else {
      res.body() = std::move(text);
    }
    closed = s.closed;
    s.answering.clear();
    if (s.busy > 0)
      --s.busy;
    s.lastUsed = GateSession::Clock::now();
  }
  // The calls are done (a Get's items taken, a Put's rows sent): dropping the answer would
  // lose them, so a shared store that is briefly away is waited for.
  bool committed;
  const auto giveUp = std::chrono::steady_clock::now() + kCommitPatience;
  for (;;) {
    try {
      // A claim still open means no call changed anything shared: this one write claims and
      // answers. One whose carrying step failed is settled first.
      committed = (!ex.claim || ex.claim->Open() || ex.claim->Ensure()) && service_.sessions.Commit(s);
      if (committed && closed)
        service_.sessions.Remove(s.id);
      break;
    } catch (const std::exception& e) {
      if (std::chrono::steady_clock::now() >= giveUp)
        return ex.respond->Send(Unavailable(ex.version, e));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  if (!committed) {
    // Another request of this session went through meanwhile (a RESET while this one was
    // held): this answer's cipher state is stale, so the client is told to re-post.
    LogLine("error: answer dropped (session used elsewhere meanwhile), session " + s.id);
    return ex.respond->Send(Status(409, ex.version, "Wrong key"));
  }
  SetSessionCookie(res, s, closed);
  ex.respond->Send(std::move(res));
}

}  // namespace px::gate
