// The relay functions: "Host", "Control", "Get", "Put" (through the Router) and
// the per-login parameters "User.Get", "User.Set", "User.Add", "User.Del" (in the
// Store, keyed by the login name folded to upper case).
#include <mutex>

#include "gateserver/functions.h"
#include "gateserver/log.h"
#include "gateserver/router.h"

namespace px::gate {
namespace {

// Bound on a login's encoded parameters, checked after compaction and before anything is stored.
constexpr std::size_t kMaxParamsCode = 64 * 1024;

// The session's user pointer is copied under the session lock and its fields are then read under
// the user's own lock, so the two locks are never held together. A session without a user yields
// an empty login.
RelayLogin Who(CallContext& ctx) {
  std::shared_ptr<GateUser> user;
  {
    std::lock_guard lock(ctx.session->mu);
    user = ctx.session->user;
  }
  RelayLogin who;
  who.request = ctx.request;
  who.resent = ctx.resent;
  who.claim = ctx.claim;
  if (!user)
    return who;
  std::lock_guard ul(user->mu);
  who.login = user->login;
  who.loginId = user->loginId;
  who.infoCode = user->infoCode;
  return who;
}

void BoolReply(Reply& reply, bool v) {
  auto value = std::make_unique<TPxValue>();
  value->setAsBoolean(v);
  reply(std::move(value));
}

// "Host" passes visible and "Control" passes notify; both always answer true once the router has
// the call.
void Start(CallContext& ctx, Reply reply, bool visible, bool notify) {
  ctx.service.router->Start(Who(ctx), visible, notify);
  BoolReply(reply, true);
}

void Get(CallContext& ctx, TPxFunctionInfo&, Reply reply) {
  ctx.service.router->Get(Who(ctx), std::move(reply));
}

void Put(CallContext& ctx, TPxFunctionInfo& call, Reply reply) {
  const RelayLogin who = Who(ctx);
  PutOutcome outcome;
  // A missing or null "p" is not an error: the outcome keeps zero rows and no refusals.
  if (!call.isNull(u"p")) {
    auto* batch = dynamic_cast<TPxDataSet*>(call.GetObject(u"p"));
    if (!batch)
      return reply.Exception("Put: \"p\" is not a data set.");
    outcome = ctx.service.router->Put(who, *batch);
  }
  auto value = std::make_unique<TPxValue>();
  TPxRecord* rec = value->NewRecord();
  rec->setAsInteger(u"rows", outcome.rows);
  if (!outcome.refused.empty()) {
    TPxArray* refused = rec->NewArray(u"refused");
    for (const std::string& why : outcome.refused) {
      auto t = std::make_unique<TPxTextValue>();
      t->SetText(fromUtf8(why));
      refused->Add(std::move(t));
    }
    // Only the count and the first refusal text are logged, keeping one line per Put; the client
    // gets every refusal in the reply.
    LogLine("relay: " + std::to_string(outcome.refused.size()) + " row(s) of \"" + toUtf8(who.login) +
            "\" refused, first: " + outcome.refused.front());
  }
  // The reply and its value are moved into a shared pair so that the callback given to AfterPut
  // can be copied. The answer is sent whenever the router releases it, possibly on another thread.
  auto answer = std::make_shared<std::pair<Reply, std::unique_ptr<TPxValue>>>(std::move(reply), std::move(value));
  ctx.service.router->AfterPut(who, outcome, [answer] { answer->first(std::move(answer->second)); });
}

// ---------------------------------------------------------------- parameters

std::mutex gParamsMu;  // read-modify-write of one login's record

// Folds each text unit with foldUnit and encodes it as UTF-8, with no prefix, to key the Store.
std::string ParamsKey(const PxText& login) {
  PxText folded = login;
  for (auto& c : folded)
    c = foldUnit(c);
  return toUtf8(folded);
}

// An absent or unparsable stored record both start from an empty record. A parse failure is logged
// and then overwritten by the next change.
std::unique_ptr<TPxRecord> LoadParams(Store& store, const std::string& key) {
  if (auto code = store.UserParams(key)) {
    try {
      return TPxRecord::FromCode(*code);
    } catch (const std::exception&) {
      LogLine("relay: stored parameters unreadable, starting empty");
    }
  }
  return std::make_unique<TPxRecord>();
}

// A copy without null fields (deleted entries leave none behind).
std::unique_ptr<TPxRecord> Compact(const TPxRecord& r) {
  auto out = std::make_unique<TPxRecord>();
  // Null field values are skipped, so they vanish from the copy.
  for (int i = 0; i < r.FieldCount(); ++i) {
    if (r.FieldValue(i))
      out->SetObjectCopy(r.FieldName(i), r.FieldValue(i));
  }
  return out;
}

enum class ParamOp { Set, Add, Del };

// The whole load-change-store runs under gParamsMu, so two calls in this process cannot lose each
// other's update. An exception returned mid-loop stores nothing, not even the fields handled
// before it. Example for Add with {"a": {"x": 1}} onto stored {"a": {"y": 2}}: the result is {"a":
// {"x": 1, "y": 2}}. A non-record "a" is replaced by a new record.
void ChangeParams(CallContext& ctx, TPxFunctionInfo& call, Reply reply, ParamOp op) {
  const RelayLogin who = Who(ctx);
  const std::string key = ParamsKey(who.login);
  try {
    std::lock_guard lock(gParamsMu);
    std::unique_ptr<TPxRecord> params = LoadParams(ctx.service.store, key);
    for (int i = 0; i < call.FieldCount(); ++i) {
      const PxText name = call.FieldName(i);
      const TPxValueObject* value = call.FieldValue(i);
      // Fields without a name are ignored by all three operations.
      if (name.empty())
        continue;
      if (op == ParamOp::Set) {
        params->SetObject(name, nullptr);  // a container is replaced, not merged
        params->SetObjectCopy(name, value);
        continue;
      }
      const auto* entries = dynamic_cast<const TPxRecord*>(value);
      if (op == ParamOp::Add) {
        if (!entries)
          return reply.Exception("User.Add: \"" + toUtf8(name) + "\" is not a record.");
        auto* target = dynamic_cast<TPxRecord*>(params->GetObject(name));
        if (!target) {
          params->SetObject(name, nullptr);
          target = params->NewRecord(name);
        }
        for (int j = 0; j < entries->FieldCount(); ++j) {
          // Null entries in an Add are skipped, so Add never deletes.
          if (!entries->FieldValue(j))
            continue;
          target->SetObject(entries->FieldName(j), nullptr);
          target->SetObjectCopy(entries->FieldName(j), entries->FieldValue(j));
        }
      } else if (!entries) {
        params->SetObject(name, nullptr);
      } else if (auto* target = dynamic_cast<TPxRecord*>(params->GetObject(name))) {
        for (int j = 0; j < entries->FieldCount(); ++j)
          target->SetObject(entries->FieldName(j), nullptr);
        // Entries are first set to null and then compacted away, and the cleaned record replaces
        // the old one under the same name.
        auto kept = Compact(*target);
        params->SetObject(name, nullptr);
        params->SetObject(name, std::move(kept));
      }
    }
    // A last compaction drops the null fields left by deletions or by Set with null values before
    // size is measured.
    params = Compact(*params);
    const std::string code = params->toCode();
    if (code.size() > kMaxParamsCode)
      return reply.Exception("Parameters too large.");
    ctx.service.store.PutUserParams(key, code);
  } catch (const StoreError& e) {
    LogLine(std::string("User parameters failed: ") + e.what());
    return reply.Exception("Gateway storage error.");
  } catch (const std::exception& e) {
    return reply.Exception(std::string("User parameters: ") + e.what());
  }
  BoolReply(reply, true);
}

// Takes the same mutex as the changes, so it never reads between their load and store. It returns
// an empty record when nothing is stored.
void UserGet(CallContext& ctx, TPxFunctionInfo&, Reply reply) {
  try {
    std::lock_guard lock(gParamsMu);
    auto value = std::make_unique<TPxValue>();
    value->SetObject(NoKey{}, LoadParams(ctx.service.store, ParamsKey(Who(ctx).login)));
    reply(std::move(value));
  } catch (const StoreError& e) {
    LogLine(std::string("User.Get failed: ") + e.what());
    reply.Exception("Gateway storage error.");
  }
}

}  // namespace

// Only "Host" and "Control" need wrappers to pick their start flags; the three parameter changes
// share ChangeParams, differing only in ParamOp.
void AddRelayFunctions(FunctionTable& table) {
  table.Add(u"Host", [](CallContext& c, TPxFunctionInfo&, Reply r) { Start(c, std::move(r), true, false); });
  table.Add(u"Control", [](CallContext& c, TPxFunctionInfo&, Reply r) { Start(c, std::move(r), false, true); });
  table.Add(u"Get", Get, true, true);
  table.Add(u"Put", Put, true, true);
  table.Add(u"User.Get", UserGet);
  table.Add(u"User.Set",
            [](CallContext& c, TPxFunctionInfo& f, Reply r) { ChangeParams(c, f, std::move(r), ParamOp::Set); });
  table.Add(u"User.Add",
            [](CallContext& c, TPxFunctionInfo& f, Reply r) { ChangeParams(c, f, std::move(r), ParamOp::Add); });
  table.Add(u"User.Del",
            [](CallContext& c, TPxFunctionInfo& f, Reply r) { ChangeParams(c, f, std::move(r), ParamOp::Del); });
}

}  // namespace px::gate
