// "Login", "ReLogin" and "Logout".
//
// The password must be the one derived from the login name with the shared AES
// key, and the login information (when sent) must carry a matching check value.
// A refusal is an exception text other than "LOGGED OUT", so the client treats
// it as fatal instead of retrying.
//
// Device keys: a name is bound to the first device key that signs a login of it;
// from then on only that key's signature over the session ID and the name lets it
// in. A refusal happens before anything changes, so the name's current login stays.
// Names never bound log in as before.
#include "gateserver/functions.h"
#include "gateserver/log.h"
#include "secrets/device_key.h"
#include "secrets/login_info_check.h"
#include "secrets/login_password.h"

namespace px::gate {
namespace {

constexpr std::size_t kMaxLoginName = 256;
constexpr std::size_t kMaxLoginId = 128;
constexpr std::size_t kMaxInfoCode = 64 * 1024;

// "FAMILY#HID" -> HID; the whole name when there is no '#'.
std::string HidOfLogin(const PxText& login) {
  const auto hash = login.rfind(u'#');
  return toUtf8(hash == PxText::npos ? login : login.substr(hash + 1));
}

// Why the login must be refused, or empty when the device key checks out (binding
// the name when it is unbound and a key is offered). Throws StoreError.
std::string DeviceKeyRefusal(CallContext& ctx, const PxText& user, const TPxRecord* info) {
  const secrets::LoginProof proof = info ? secrets::ReadLoginProof(*info) : secrets::LoginProof{};
  const bool offered = !proof.publicKey.empty() && !proof.signature.empty();
  if (proof.present && !offered) return "malformed device key";
  if (offered && !secrets::VerifyDeviceSignature(proof.publicKey, secrets::LoginSignedText(ctx.session->id, user),
                                                 proof.signature)) {
    return "device key signature does not verify";
  }
  const std::string name = toUtf8(user);
  const std::optional<std::string> bound = ctx.service.store.DeviceKeyOf(name);
  if (bound) {
    if (!offered) return "name is bound to a device key, none offered";
    return *bound == proof.publicKey ? std::string() : "name is bound to another device key";
  }
  if (!offered) return {};
  if (ctx.service.store.BindDeviceKey(name, proof.publicKey) != proof.publicKey) {
    return "name was bound to another device key meanwhile";
  }
  LogLine("device key bound to \"" + name + "\"");
  return {};
}

void DoLogin(CallContext& ctx, TPxFunctionInfo& call, Reply reply, const char* what) {
  const PxText user = call.asText(u"user");
  const PxText pwd = call.asText(u"pwd");
  const std::string loginId = call.asString(u"id");
  const std::string userUtf8 = toUtf8(user);
  if (user.empty() || user.size() > kMaxLoginName || loginId.size() > kMaxLoginId) {
    LogLine(std::string(what) + " refused: malformed user name or login ID");
    return reply.Exception("Access denied: invalid user name or password.");
  }
  const std::string hid = HidOfLogin(user);
  if (hid.empty()) {
    LogLine(std::string(what) + " refused for \"" + userUtf8 + "\": no hardware ID");
    return reply.Exception("Access denied: invalid user name or password.");
  }
  const GatewayConfig& cfg = ctx.service.config;
  if (!secrets::PasswordsEqual(pwd, secrets::LoginPassword(user, cfg.loginKey))) {
    LogLine(std::string(what) + " refused for \"" + userUtf8 + "\": wrong password");
    return reply.Exception("Access denied: invalid user name or password.");
  }
  std::string infoCode;
  if (const auto* info = dynamic_cast<const TPxRecord*>(call.GetObject(u"info"))) {
    if (!secrets::LoginInfoCheckSumValid(*info, cfg.checkSeed)) {
      LogLine(std::string(what) + " refused for \"" + userUtf8 + "\": login information check failed");
      return reply.Exception("Access denied: login information check failed.");
    }
    infoCode = info->toCode();
    if (infoCode.size() > kMaxInfoCode) return reply.Exception("Access denied: login information too large.");
  }

  std::int32_t rid = 0;
  try {
    const std::string refusal = DeviceKeyRefusal(ctx, user, dynamic_cast<const TPxRecord*>(call.GetObject(u"info")));
    if (!refusal.empty()) {
      LogLine(std::string(what) + " refused for \"" + userUtf8 + "\": " + refusal);
      return reply.Exception("Access denied: device key check failed.");
    }
    rid = ctx.service.store.RidForHid(hid, true);
    if (!infoCode.empty()) ctx.service.store.PutLoginInfo(rid, infoCode);
  } catch (const StoreError& e) {
    LogLine(std::string(what) + " failed for \"" + userUtf8 + "\": " + e.what());
    return reply.Exception("Gateway storage error.");
  }

  GateSession& s = *ctx.session;
  std::shared_ptr<GateUser> previous;
  std::string previousId;
  {
    std::lock_guard lock(s.mu);
    previous = std::move(s.user);
    previousId = s.loginId;
  }
  std::shared_ptr<GateUser> gu;
  try {
    if (previous) ctx.service.users.SessionGone(previous, previousId);
    gu = ctx.service.users.LogIn(user, loginId, rid, hid, infoCode);
  } catch (const std::exception& e) {
    // Only a shared registry fails here; the session keeps no login.
    LogLine(std::string(what) + " failed for \"" + userUtf8 + "\": " + e.what());
    return reply.Exception("Gateway storage error.");
  }
  {
    std::lock_guard lock(s.mu);
    s.user = gu;
    s.loginId = loginId;
    s.rid = rid;
  }
  LogLine(std::string(what) + " \"" + userUtf8 + "\" RID " + std::to_string(rid) + " session " + s.id);
  auto result = std::make_unique<TPxValue>();
  result->NewRecord()->setAsInteger(u"RID", rid);
  reply(std::move(result));
}

void DoLogout(CallContext& ctx, TPxFunctionInfo& call, Reply reply) {
  GateSession& s = *ctx.session;
  std::shared_ptr<GateUser> user;
  bool current = false;
  {
    std::lock_guard lock(s.mu);
    user = s.user;
    current = s.LoggedInLocked();
  }
  if (user && current) {
    const PxText name = call.asText(u"user");
    if (!equalsFolded(name, user->login) ||
        !secrets::PasswordsEqual(call.asText(u"pwd"),
                                 secrets::LoginPassword(user->login, ctx.service.config.loginKey))) {
      LogLine("logout refused for \"" + toUtf8(user->login) + "\": wrong user or password");
      return reply.Exception("Access denied: invalid user name or password.");
    }
    try {
      ctx.service.users.LogOut(user);
    } catch (const std::exception& e) {
      LogLine("logout of \"" + toUtf8(user->login) + "\" failed: " + e.what());
      return reply.Exception("Gateway storage error.");
    }
    LogLine("logout \"" + toUtf8(user->login) + "\" session " + s.id);
  }
  {
    std::lock_guard lock(s.mu);
    s.user.reset();
    s.closed = true;
  }
  auto result = std::make_unique<TPxValue>();
  result->setAsBoolean(true);
  reply(std::move(result));
}

}  // namespace

void AddLoginFunctions(FunctionTable& table) {
  table.Add(
      u"Login", [](CallContext& ctx, TPxFunctionInfo& call, Reply reply) { DoLogin(ctx, call, std::move(reply), "login"); },
      false);
  table.Add(
      u"ReLogin",
      [](CallContext& ctx, TPxFunctionInfo& call, Reply reply) { DoLogin(ctx, call, std::move(reply), "relogin"); },
      false);
  table.Add(u"Logout", DoLogout, false);
}

}  // namespace px::gate
