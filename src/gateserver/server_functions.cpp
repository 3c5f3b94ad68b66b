// Server functions of the client library: RID <-> HID, feedback, client data.
// Every one needs a logged-in session; what each stores is in README.md.
#include "gateserver/functions.h"
#include "gateserver/log.h"
#include "gateserver/rate_limits.h"

namespace px::gate {
namespace {

// A HID longer than this, in UTF-8 bytes, is answered 0 by FindRID without asking the store.
constexpr std::size_t kMaxHid = 512;
constexpr std::size_t kMaxRecordCode = 64 * 1024;

// The session's RID is read under its lock, so it is current even if a login changes it
// concurrently.
std::int32_t OwnRid(CallContext& ctx) {
  std::lock_guard lock(ctx.session->mu);
  return ctx.session->rid;
}

// Empty when the session has no user.
std::string OwnLogin(CallContext& ctx) {
  std::lock_guard lock(ctx.session->mu);
  return ctx.session->user ? toUtf8(ctx.session->user->login) : std::string();
}

// One lookup from this login and its address; false (and an exception result)
// beyond either bucket, so enumerating the RID table is slow whoever tries it.
bool LookupAllowed(CallContext& ctx, Reply& reply) {
  // Without configured limits every lookup is allowed.
  CallLimits* limits = ctx.service.limits;
  if (!limits)
    return true;
  const std::string login = OwnLogin(ctx);
  // Both buckets are taken before either is checked, so a call refused for its address still uses
  // one of the login's lookups. An empty address skips the address bucket.
  const bool byLogin = limits->lookupsByLogin.Take(login);
  const bool byAddress = ctx.session->address.empty() || limits->lookupsByAddress.Take(ctx.session->address);
  if (byLogin && byAddress)
    return true;
  // The log names the bucket that refused: if the login passed, it was the address.
  limits->lookupLog.Hit(byLogin ? "address " + ctx.session->address : "login \"" + login + "\"");
  reply.Exception("Too many lookups, try again later.");
  return false;
}

// Runs a store step; a store failure becomes an exception result and a log line.
template <typename F>
void Guarded(const char* name, Reply& reply, F&& step) {
  // Store failures are logged and reported generically; other exceptions return their own text to
  // the client and are not logged.
  try {
    step();
  } catch (const StoreError& e) {
    LogLine(std::string(name) + " failed: " + e.what());
    reply.Exception("Gateway storage error.");
  } catch (const std::exception& e) {
    reply.Exception(std::string(name) + ": " + e.what());
  }
}

// An absent code and a damaged one both answer an empty record.
std::unique_ptr<TPxValue> RecordFromCode(const std::optional<std::string>& code) {
  auto v = std::make_unique<TPxValue>();
  if (code) {
    try {
      v->SetObject(NoKey{}, TPxRecord::FromCode(*code));
      return v;
    } catch (const std::exception&) {
      // A damaged row reads as an empty record.
    }
  }
  v->NewRecord();
  return v;
}

void FindRID(CallContext& ctx, TPxFunctionInfo& call, Reply reply) {
  if (!LookupAllowed(ctx, reply))
    return;
  const PxText text = call.asText(u"HID");
  const auto hash = text.rfind(u'#');
  // Only the text after the last '#' is the HID. Example: "name#ABC" looks up "ABC", and text
  // without '#' is used whole.
  const std::string hid = toUtf8(hash == PxText::npos ? text : text.substr(hash + 1));
  // An empty HID, such as text ending in '#', answers 0.
  if (hid.empty() || hid.size() > kMaxHid) return reply.Integer(0);
  Guarded("FindRID", reply, [&] { reply.Integer(ctx.service.store.RidForHid(hid, false)); });
}

void FindHID(CallContext& ctx, TPxFunctionInfo& call, Reply reply) {
  if (!LookupAllowed(ctx, reply))
    return;
  const std::int32_t rid = call.asInteger(u"RID");
  Guarded("FindHID", reply, [&] {
    auto v = std::make_unique<TPxValue>();
    // An unknown RID answers an empty string rather than an error.
    v->setAsString(ctx.service.store.HidForRid(rid).value_or(std::string()));
    reply(std::move(v));
  });
}

void SendFeedback(CallContext& ctx, TPxFunctionInfo& call, Reply reply) {
  FeedbackEntry e;
  e.rid = call.asInteger(u"RID");
  e.message = toUtf8(call.asWideString(u"Message"));
  e.feedbackType = call.asInteger(u"FeedbackType");
  e.relatedTo = call.asString(u"RelatedTo");
  const std::size_t maxBytes = ctx.service.config.feedbackMaxBytes;
  // Message and RelatedTo are each checked against the byte bound on their own, before the login
  // or rate limits are consulted.
  if (e.message.size() > maxBytes || e.relatedTo.size() > maxBytes) {
    if (ctx.service.limits)
      ctx.service.limits->feedbackLog.Hit("message too long");
    return reply.Exception("Feedback message too long.");
  }
  e.login = OwnLogin(ctx);
  if (CallLimits* limits = ctx.service.limits) {
    // The count is checked first so a refused call does not use up the day's bytes.
    const double bytes = static_cast<double>(e.message.size() + e.relatedTo.size());
    if (!limits->feedbackByLogin.Take(e.login) || !limits->feedbackBytesByLogin.Take(e.login, bytes)) {
      limits->feedbackLog.Hit("login \"" + e.login + "\"");
      return reply.Exception("Too much feedback, try again later.");
    }
  }
  Guarded("SendFeedback", reply, [&] {
    const std::int64_t id = ctx.service.store.AddFeedback(e);
    LogLine("feedback #" + std::to_string(id) + " from \"" + e.login + "\"");
    // The stored feedback ID is narrowed to 32 bits for the reply.
    reply.Integer(static_cast<std::int32_t>(id));
  });
}

void GetClientStatus(CallContext& ctx, TPxFunctionInfo& call, Reply reply) {
  const std::int32_t rid = call.asInteger(u"RID");
  Guarded("getClientStatus", reply, [&] {
    auto hid = ctx.service.store.HidForRid(rid);
    // -1 for an unknown RID, 1 when any login uses its HID, 0 otherwise.
    reply.Integer(!hid ? -1 : ctx.service.users.HidOnline(*hid) ? 1 : 0);
  });
}

void GetClientLoginInfo(CallContext& ctx, TPxFunctionInfo& call, Reply reply) {
  const std::int32_t rid = call.asInteger(u"RID");
  Guarded("getClientLoginInfo", reply, [&] {
    // Any logged-in caller may read any known RID's login information; only an unknown RID is
    // refused.
    if (!ctx.service.store.HidForRid(rid)) return reply.Exception("Unknown RID.");
    reply(RecordFromCode(ctx.service.store.LoginInfo(rid)));
  });
}

// The client-data setters: only the caller's own RID; 0 stored, -1 unknown RID,
// -2 not the caller's, -3 too large or not a record.
void SetRecord(CallContext& ctx, TPxFunctionInfo& call, Reply reply, const PxText& field, bool loginInfo) {
  const std::int32_t rid = call.asInteger(u"RID");
  // Null when the field is missing or is not a record; this gives -3, but only after the RID
  // checks.
  const auto* record = dynamic_cast<const TPxRecord*>(call.GetObject(field));
  Guarded(loginInfo ? "setClientLoginInfo" : "setClientData", reply, [&] {
    // The checks run in the documented order, so an unknown RID answers -1 even when it is not the
    // caller's.
    if (!ctx.service.store.HidForRid(rid)) return reply.Integer(-1);
    if (rid != OwnRid(ctx)) return reply.Integer(-2);
    if (!record) return reply.Integer(-3);
    const std::string code = record->toCode();
    // The size bound applies to the encoded record, so the stored text never exceeds 64 KiB.
    if (code.size() > kMaxRecordCode) return reply.Integer(-3);
    if (loginInfo) ctx.service.store.PutLoginInfo(rid, code);
    else ctx.service.store.PutClientData(rid, code);
    reply.Integer(0);
  });
}

void GetClientData(CallContext& ctx, TPxFunctionInfo& call, Reply reply) {
  const std::int32_t rid = call.asInteger(u"RID");
  Guarded("getClientData", reply, [&] {
    if (!ctx.service.store.HidForRid(rid)) return reply.Exception("Unknown RID.");
    // Unlike the login information, client data can be read back only for the caller's own RID.
    if (rid != OwnRid(ctx)) return reply.Exception("Access denied.");
    reply(RecordFromCode(ctx.service.store.ClientData(rid)));
  });
}

}  // namespace

void AddServerFunctions(FunctionTable& table) {
  table.Add(u"FindRID", FindRID);
  table.Add(u"FindHID", FindHID);
  table.Add(u"SendFeedback", SendFeedback);
  table.Add(u"getClientStatus", GetClientStatus);
  table.Add(u"getClientLoginInfo", GetClientLoginInfo);
  // The two setters differ only in the call field they read and the store column they write.
  table.Add(u"setClientLoginInfo", [](CallContext& c, TPxFunctionInfo& f, Reply r) {
    SetRecord(c, f, std::move(r), u"ClientLoginInfo", true);
  });
  table.Add(u"getClientData", GetClientData);
  table.Add(u"setClientData", [](CallContext& c, TPxFunctionInfo& f, Reply r) {
    SetRecord(c, f, std::move(r), u"ClientData", false);
  });
}

}  // namespace px::gate
