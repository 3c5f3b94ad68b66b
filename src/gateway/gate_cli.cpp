// TPxGateCli: the gateway protocol over two remote-call clients.
#include <thread>

#include "gateway/gate_client.h"
#include "rpc/random_bytes.h"
#include "rpc/zlib_codec.h"
#include "values/shown_text.h"

namespace px {

namespace {

PxText Trim(const PxText& s) {
  std::size_t b = 0, e = s.size();
  while (b < e && (s[b] == u' ' || s[b] == u'\t')) ++b;
  while (e > b && (s[e - 1] == u' ' || s[e - 1] == u'\t')) --e;
  return s.substr(b, e - b);
}

bool IsException(const TPxValue* v) { return v && v->isType() == px_Exception; }

PxText ExceptionText(const TPxValue* v) {
  if (!v) return u"No result.";
  try {
    return v->asException();
  } catch (const std::exception&) {
    return u"Unreadable exception.";
  }
}

bool Flag(const TPxRecord& r, PxTextView name) {
  if (r.isType(name) != px_Boolean) return false;
  return r.asBoolean(name);
}

const TPxRecord* InfoOf(const TPxRecord& r) {
  const TPxValueObject* o = r.GetObject(u"info");
  return o && o->GetType() == px_Record ? static_cast<const TPxRecord*>(o) : nullptr;
}

bool OnConn(TPxClientModule& m, TPxHttpConnection* sender) { return sender && sender == &m.Connection(); }

int ZlibLevel(TpxpCompressLevel c) {
  switch (c) {
    case pxpCompMax: return 9;
    case pxpCompFast: return 1;
    case pxpCompOff: return 0;
    default: return -1;
  }
}

}  // namespace

// Wires each result handler: aborts of Get and start calls go to ConnectionGivenUp for the get
// side, the others to the put side. Both modules are then set up, and Reset makes a fresh login
// ID.
TPxGateCli::TPxGateCli()
    : FGet(std::make_unique<TPxClientModule>()),
      FPut(std::make_unique<TPxClientModule>()),
      FGetRes(std::make_unique<TPxResult>()),
      FPutRes(std::make_unique<TPxResult>()),
      FStartRes(std::make_unique<TPxResult>()),
      FLogoutRes(std::make_unique<TPxResult>()),
      FParamsRes(std::make_unique<TPxResult>()),
      FParamRes(std::make_unique<TPxResult>()) {
  FGetRes->OnReturn = [this](TPxHttpConnection* s, TPxValue*, TPxValue* r) { OnGetResult(s, r); };
  FGetRes->RequestAborted = [this](TPxHttpConnection* s, TPxValue*, TPxValue*) { ConnectionGivenUp(s, true); };
  FStartRes->OnReturn = [this](TPxHttpConnection* s, TPxValue* d, TPxValue* r) { OnStartResult(s, d, r); };
  FStartRes->RequestAborted = FGetRes->RequestAborted;
  FPutRes->OnReturn = [this](TPxHttpConnection* s, TPxValue*, TPxValue* r) { OnPutResult(s, r); };
  // An aborted Put ends the send chain; without clearing FSending, TrySend would never start
  // another one.
  FPutRes->RequestAborted = [this](TPxHttpConnection* s, TPxValue*, TPxValue*) {
    {
      std::lock_guard lock(FMu);
      FSending = false;
    }
    ConnectionGivenUp(s, false);
  };
  FParamsRes->OnReturn = [this](TPxHttpConnection* s, TPxValue*, TPxValue* r) { OnParamsResult(s, r); };
  FParamsRes->RequestAborted = [this](TPxHttpConnection* s, TPxValue*, TPxValue*) { ConnectionGivenUp(s, false); };
  FParamRes->OnReturn = [this](TPxHttpConnection* s, TPxValue*, TPxValue* r) {
    if (IsException(r)) ErrorPath(s, ExceptionText(r), false);
  };
  FParamRes->RequestAborted = FParamsRes->RequestAborted;
  FLogoutRes->OnReturn = [this](TPxHttpConnection* s, TPxValue*, TPxValue* r) {
    {
      std::lock_guard lock(FMu);
      // Cleared first, so that no handler still sees this login as running.
      FStarting = FParamsLoaded = FLoggedIn = false;
    }
    if (IsException(r)) return ErrorPath(s, ExceptionText(r), true);
    // Each module is reset before it is told of the logout.
    for (TPxPModule* m : ModuleSnapshot()) {
      m->ResetState();
      m->DoLogOut(s);
    }
    if (OnLogOut) CallEvent(s, [&] { OnLogOut(this); });
  };
  SetupModule(*FGet, true);
  SetupModule(*FPut, false);
  Reset();
}

TPxGateCli::~TPxGateCli() {
  // Set first, so that CallEvent drops every event raised during teardown.
  FDestroying = true;
  DetachModules();
  // Stops both workers while the clients their callbacks use still exist.
  RunPumping([this] {
    FGet->setServer("", "");
    FPut->setServer("", "");
  });
}

void TPxGateCli::SetupModule(TPxClientModule& m, bool getConn) {
  // err holds this side's last connection problem as a code ErrorText understands: -1 for no
  // connection, -2 to -4 for encryption, otherwise the HTTP response status.
  std::atomic<int>& err = getConn ? FErrGet : FErrPut;
  m.setHyperThreading(true);
  m.setAutoSessions(true);
  m.setCompression(cNone);
  m.OnLogin = [this](TPxHttpConnection* s, TPxValue* data) { FillLogin(s, data); };
  m.OnLoginResult = [this, getConn](TPxHttpConnection* s, TPxValue*, TPxValue* r) { LoginResult(s, r, getConn); };
  m.OnBeginRequest = [this, &err, getConn](TPxHttpConnection*) {
    // Each request start resets the code to -1, so a request that fails with no later code reads
    // as not connected.
    err = -1;
    ConnStatus(getConn, pxcSending);
  };
  m.OnConnectLost = [this, &err, getConn](TPxHttpConnection*) {
    err = -1;
    ConnStatus(getConn, pxcError);
  };
  m.OnEncryptNotSupported = [&err](TPxHttpConnection*) { err = -2; };
  m.OnEncryptRequired = [&err](TPxHttpConnection*) { err = -3; };
  m.OnEncryptWrongKey = [&err](TPxHttpConnection*) { err = -4; };
  TPxClientModule* mp = &m;
  m.OnResponseError = [this, &err, mp, getConn](TPxHttpConnection*) {
    err = mp->LastResponseStatus();
    ConnStatus(getConn, pxcError);
  };
  m.OnPeekResponse = [this, getConn](TPxHttpConnection*) { ConnStatus(getConn, pxcReceiving); };
  m.OnResponseDone = [this, getConn](TPxHttpConnection*) { ConnStatus(getConn, pxcOpen); };
  m.OnResponseAbort = [this, getConn](TPxHttpConnection*) { ConnStatus(getConn, pxcError); };
  m.OnSessionClose = [this, getConn](TPxHttpConnection*) { ConnStatus(getConn, pxcClosed); };
}

// ---------------------------------------------------------------- settings

bool TPxGateCli::Active() const {
  std::lock_guard lock(FMu);
  return FLoggedIn;
}

// Ignored while loading. Turning on runs the whole start sequence; turning off logs out and waits.
void TPxGateCli::setActive(bool v) {
  if (FLoading) return;
  if (v) {
    if (!Active()) StartSequence();
  } else if (Active()) {
    LogoutNow();
  }
}

PxText TPxGateCli::LoginUserName() const {
  std::lock_guard lock(FSettingsMu);
  return FLoginUserName;
}

void TPxGateCli::setLoginUserName(const PxText& v) {
  const PxText t = Trim(v);
  if (t == LoginUserName()) return;
  // A name change ends the running login first, and the info record belonged to the old name, so
  // it is dropped.
  if (Active()) LogoutNow();
  {
    std::lock_guard lock(FSettingsMu);
    FLoginUserName = t;
    FLoginUserInfo.reset();
  }
  // The new login ID makes the next login a fresh one rather than a ReLogin.
  Reset();
}

PxText TPxGateCli::LoginPassword() const {
  std::lock_guard lock(FSettingsMu);
  return FLoginPassword;
}

void TPxGateCli::setLoginPassword(const PxText& v) {
  const PxText t = Trim(v);
  if (t == LoginPassword()) return;
  if (Active()) LogoutNow();
  {
    std::lock_guard lock(FSettingsMu);
    FLoginPassword = t;
  }
  Reset();
}

TPxRecord* TPxGateCli::LoginUserInfo() {
  std::lock_guard lock(FSettingsMu);
  // Created on first access so callers can fill it in place; setLoginUserInfo with null removes
  // it.
  if (!FLoginUserInfo) FLoginUserInfo = std::make_unique<TPxRecord>();
  return FLoginUserInfo.get();
}

void TPxGateCli::setLoginUserInfo(const TPxRecord* info) {
  std::lock_guard lock(FSettingsMu);
  if (!info) {
    FLoginUserInfo.reset();
    return;
  }
  auto copy = std::make_unique<TPxRecord>();
  copy->CopyFrom(*info);
  FLoginUserInfo = std::move(copy);
}

bool TPxGateCli::GParamsLoaded() const {
  std::lock_guard lock(FMu);
  return FParamsLoaded;
}

void TPxGateCli::setGParamsLoaded(bool v) {
  if (FLoading) return;
  if (!v) {
    std::lock_guard lock(FMu);
    FParamsLoaded = false;
    return;
  }
  // Setting true asks the gateway for the parameters again; FParamsLoaded becomes true only when
  // OnParamsResult receives a record.
  FPut->Prepare(u"User.Get");
  FPut->Call(FParamsRes.get());
}

bool TPxGateCli::UserVisible() const {
  std::lock_guard lock(FSettingsMu);
  return FUserVisible;
}

void TPxGateCli::setUserVisible(bool v) {
  if (v == UserVisible()) return;
  // Visibility is sent at start, so a running login is ended and the new value applies from the
  // next start.
  if (Active()) LogoutNow();
  std::lock_guard lock(FSettingsMu);
  FUserVisible = v;
}

bool TPxGateCli::UserNotify() const {
  std::lock_guard lock(FSettingsMu);
  return FUserNotify;
}

void TPxGateCli::setUserNotify(bool v) {
  if (v == UserNotify()) return;
  if (Active()) LogoutNow();
  std::lock_guard lock(FSettingsMu);
  FUserNotify = v;
}

void TPxGateCli::setDataEncrypt(int v) {
  FDataEncrypt = v;
  FGet->setEncryptionKey(v);
  FPut->setEncryptionKey(v);
}

void TPxGateCli::setDataForceEncrypt(bool v) {
  FDataForceEncrypt = v;
  FGet->setForceEncryption(v);
  FPut->setForceEncryption(v);
}

void TPxGateCli::setDataSecureKey(const PxText& v) {
  FDataSecureKey = v;
  FGet->setSecureKey(textToBytes(v));
  FPut->setSecureKey(textToBytes(v));
}

int TPxGateCli::MessageCounter() const {
  std::lock_guard lock(FMu);
  return FCounter;
}

std::string TPxGateCli::LoginID() const {
  std::lock_guard lock(FMu);
  return FLoginID;
}

// ---------------------------------------------------------------- start, login, logout

void TPxGateCli::Reset() {
  // The login ID is 16 random bytes in upper-case hex, 32 characters; a byte 0x3C becomes "3C".
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string id;
  for (char c : RandomBytes(16)) {
    id.push_back(kHex[(static_cast<unsigned char>(c) >> 4) & 15]);
    id.push_back(kHex[static_cast<unsigned char>(c) & 15]);
  }
  {
    std::lock_guard lock(FMu);
    FLoginID = id;
    FCounter = 0;
    // A send in progress and any queued rows of the previous login are abandoned.
    FSending = FSentNext = FCycleWanted = false;
    FSenderLock = 0;
    FResuming = false;
    FBatch.reset();
    FPending.reset();
    FLastTo.clear();
    FLastIsGroup = false;
    FLoggedIn = false;
  }
  // Refusal flags and error codes start clean, so an old refusal cannot swallow the next abort.
  FErrGet = FErrPut = -1;
  FGetRefused = FPutRefused = false;
  for (TPxClientModule* m : {FGet.get(), FPut.get()}) {
    m->ResetLogin();
    m->setEncryptionKey(FDataEncrypt);
    m->setForceEncryption(FDataForceEncrypt);
    m->setSecureKey(textToBytes(FDataSecureKey));
    m->setAutoLogin(true);
    // The first login retries according to FRetryFirstLogin; LoginResult switches each side to
    // FRetryOtherCalls once that side is logged in.
    m->setAutoRepost(FRetryFirstLogin);
  }
}

void TPxGateCli::StartSequence() {
  Reset();
  bool loadParams;
  {
    std::lock_guard lock(FMu);
    // When parameters are stored but not yet loaded, User.Get goes first and OnParamsResult
    // continues the start; FStarting marks that continuation as owed.
    loadParams = GwStoreParams() && !FParamsLoaded;
    FStarting = loadParams;
  }
  if (loadParams) {
    FPut->Prepare(u"User.Get");
    FPut->Call(FParamsRes.get());
  } else {
    CallStart(nullptr, false);
  }
}

void TPxGateCli::CallStart(TPxHttpConnection* sender, bool inside) {
  const bool visible = UserVisible(), notify = UserNotify();
  // Visible and not notified starts with Host; every other case starts with Control, and
  // OnStartResult follows it with Host when the user is both visible and notified.
  FGet->Prepare(visible && !notify ? u"Host" : u"Control")->setAsBoolean(u"on", true);
  FGet->Call(FStartRes.get(), inside, sender);
}

void TPxGateCli::setLoginSigner(LoginSigner signer) {
  std::lock_guard lock(FSettingsMu);
  FLoginSigner = std::move(signer);
}

void TPxGateCli::FillLogin(TPxHttpConnection* sender, TPxValue* data) {
  bool relogin;
  std::string id;
  {
    std::lock_guard lock(FMu);
    // A login already running logs in again with ReLogin under the same ID.
    relogin = FLoggedIn;
    id = FLoginID;
  }
  std::lock_guard lock(FSettingsMu);
  auto* f = data->NewFunction(relogin ? u"ReLogin" : u"Login");
  f->setAsText(u"user", FLoginUserName);
  f->setAsText(u"pwd", FLoginPassword);
  f->setAsString(u"id", id);
  if (FLoginUserInfo) f->SetObjectCopy(u"info", FLoginUserInfo.get());
  const std::string sessionId = sender ? sender->Session().ID : std::string();
  // The signer runs only once the connection has a session ID, and it works on the info record
  // copied into the call.
  if (FLoginSigner && !sessionId.empty()) {
    if (TPxRecord* info = f->asRecord(u"info")) FLoginSigner(*info, sessionId, FLoginUserName);
  }
}

void TPxGateCli::LoginResult(TPxHttpConnection* sender, TPxValue* result, bool getConn) {
  if (Quiet()) return;
  if (result && !IsException(result)) {
    // The put side only clears its refusal flag and sets its retry mode; login events belong to
    // the get side.
    if (!getConn) {
      FPutRefused = false;
      FPut->setAutoRepost(FRetryOtherCalls);
      return;
    }
    FGetRefused = false;
    bool first;
    {
      std::lock_guard lock(FMu);
      first = !FLoggedIn;
      FLoggedIn = true;
    }
    FGet->setAutoRepost(FRetryOtherCalls);
    // A second successful login on the get side means a new gateway session for the running login.
    if (!first) return ResumeAfterRelogin(sender);
    ClearRemoteUsers();
    for (TPxPModule* m : ModuleSnapshot()) m->DoLogIn(sender);
    if (OnLogIn) CallEvent(sender, [&] { OnLogIn(this); });
    return;
  }
  // The folded message is compared with LOGGED OUT. That reply is reported as a plain error; every
  // other refusal is fatal.
  const PxText msg = ExceptionText(result);
  PxText upper = msg;
  for (auto& c : upper) c = foldUnit(c);
  (getConn ? FGetRefused : FPutRefused) = true;
  // The refusal flag set just above stops the abort of this same request from being reported
  // again; a refused get side also ends the login.
  if (getConn) {
    std::lock_guard lock(FMu);
    FLoggedIn = false;
  }
  ErrorPath(sender, msg, upper != u"LOGGED OUT");
}

// A re-login means a new gateway session; the gateway may have been restarted and know
// nothing of this login's groups, announcement and subscription. The start calls go again
// ahead of the Get waiting behind this login, and the modules restore their sessions.
void TPxGateCli::ResumeAfterRelogin(TPxHttpConnection* sender) {
  {
    std::lock_guard lock(FMu);
    if (FStarting) return;  // the start under way announces us anyway
    FResuming = true;
  }
  Log("LOGIN", "logged in again on a new gateway session; restoring");
  // The start call goes inside the current request when the relogin arrived on the get connection.
  CallStart(sender, OnConn(*FGet, sender));
}

void TPxGateCli::OnStartResult(TPxHttpConnection* sender, TPxValue* data, TPxValue* result) {
  if (Quiet()) return;
  if (!result || IsException(result)) {
    {
      std::lock_guard lock(FMu);
      FLoggedIn = false;
      FResuming = false;
    }
    return ErrorPath(sender, ExceptionText(result), false);
  }
  const auto* call = data ? dynamic_cast<const TPxFunctionInfo*>(data->asObject()) : nullptr;
  // For a visible, notified user, Control is followed by Host on the same handler, so this result
  // does not finish the start.
  if (call && equalsFolded(call->FunctionName(), u"Control") && UserVisible() && UserNotify()) {
    FGet->Prepare(u"Host")->setAsBoolean(u"on", true);
    FGet->Call(FStartRes.get(), OnConn(*FGet, sender), sender);
    return;
  }
  bool resuming;
  {
    std::lock_guard lock(FMu);
    // Taken and cleared together, so only the first start result after a relogin counts as a
    // resume.
    resuming = std::exchange(FResuming, false);
  }
  if (resuming) {
    // The Get of the running loop is still queued: no second one.
    for (TPxPModule* m : ModuleSnapshot()) m->DoResume(sender);
    if (OnResume) CallEvent(sender, [&] { OnResume(this); });
    return;
  }
  for (TPxPModule* m : ModuleSnapshot()) {
    m->ResetState();
    m->DoStart(sender, result);
  }
  if (OnStart) CallEvent(sender, [&] { OnStart(this, result); });
  // The Get loop begins only if the login is still active; a logout during the start events stops
  // it here.
  if (Active()) PostGet(sender);
}

void TPxGateCli::OnParamsResult(TPxHttpConnection* sender, TPxValue* result) {
  if (Quiet()) return;
  if (IsException(result)) return ErrorPath(sender, ExceptionText(result), false);
  auto* rec = result && result->isType() == px_Record ? static_cast<TPxRecord*>(result->asObject()) : nullptr;
  // A result that is not a record ends here without being reported and leaves FStarting set.
  if (!rec) return;
  {
    std::lock_guard lock(FMu);
    FParamsLoaded = true;
  }
  LoadUserLists(*rec);
  for (TPxPModule* m : ModuleSnapshot()) m->DoParams(sender, rec);
  if (OnParams) CallEvent(sender, [&] { OnParams(this, result); });
  bool starting;
  {
    std::lock_guard lock(FMu);
    // Only a start that was waiting for the parameters continues; a plain reload ends here.
    starting = std::exchange(FStarting, false);
  }
  if (!starting) return;
  // Without visibility or notification no start call is needed, and the Get loop begins at once.
  if (UserVisible() || UserNotify()) CallStart(sender, OnConn(*FGet, sender));
  else PostGet(sender);
}

void TPxGateCli::WaitIdle(TPxClientModule& m, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  // Polls every 5 ms. On the main thread, events are processed between polls so that callbacks the
  // module waits for can run; at the timeout it gives up without reporting.
  while (!m.WaitForCompletion(std::chrono::milliseconds(5))) {
    if (EventSync() && EventSync()->onMainThread()) EventSync()->process();
    if (std::chrono::steady_clock::now() >= until) return;
  }
}

void TPxGateCli::LogoutNow() {
  {
    std::lock_guard lock(FMu);
    FLoggedIn = false;
  }
  // Keeps the get side from logging in again when the held Get fails after the Logout.
  FGet->setAutoLogin(false);
  // The put connection may not have logged in yet (nothing sent on it so far): it then logs in
  // with the same login ID ahead of the Logout, which must end the login the held Get belongs to.
  auto* f = FPut->Prepare(u"Logout");
  f->setAsText(u"user", LoginUserName());
  f->setAsText(u"pwd", LoginPassword());
  FPut->Call(FLogoutRes.get());
  // Both waits share one start time. A Put done after 3 s leaves the Get up to 10 s more, while a
  // Put that timed out skips the Get wait.
  const auto start = std::chrono::steady_clock::now();
  WaitIdle(*FPut, std::chrono::seconds(10));
  FPut->setAutoLogin(false);
  if (std::chrono::steady_clock::now() - start < std::chrono::seconds(10)) WaitIdle(*FGet, std::chrono::seconds(10));
  Reset();
}

// ---------------------------------------------------------------- errors

std::string TPxGateCli::ErrorText(int code) const {
  switch (code) {
    case -1: return "Unable to connect to the Gateway.";
    case -2: return "Gateway does NOT support Encryption.";
    case -3: return "Gateway requires Encryption.";
    case -4: return "Invalid Encryption/Secure Key.";
    case -5: return "Response from the Gateway was rejected.";
    // Any other code is the HTTP status recorded by OnResponseError.
    default: return "Invalid response from the Gateway (code " + std::to_string(code) + ").";
  }
}

void TPxGateCli::ErrorPath(TPxHttpConnection* sender, const PxText& msg, bool fatal) {
  if (Quiet()) return;
  {
    std::lock_guard lock(FMu);
    // Parameters are reloaded on the next start, and a start waiting for them is abandoned.
    FStarting = false;
    FParamsLoaded = false;
  }
  for (TPxPModule* m : ModuleSnapshot()) {
    m->ResetState();
    if (fatal) m->DoFatalError(sender, msg);
    else m->DoError(sender, msg);
  }
  const TPxGateMsgEvent& ev = fatal ? OnFatalError : OnError;
  if (ev) CallEvent(sender, [&] { ev(this, msg); });
}

void TPxGateCli::ConnectionGivenUp(TPxHttpConnection* sender, bool getConn) {
  if (Quiet()) return;
  // A refused login was reported already; this is its request being dropped.
  if ((getConn ? FGetRefused : FPutRefused).exchange(false)) return;
  // The code comes from this side's last begin-request, lost-connection, encryption or
  // response-error event.
  const int code = getConn ? FErrGet.load() : FErrPut.load();
  (getConn ? FGet : FPut)->ResetLogin();
  // The module's login is reset on either side, but only losing the get connection ends the login.
  if (getConn) {
    std::lock_guard lock(FMu);
    FLoggedIn = false;
  }
  ErrorPath(sender, fromUtf8(ErrorText(code)), false);
}

// ---------------------------------------------------------------- Get loop

void TPxGateCli::PostGet(TPxHttpConnection* sender) {
  int x;
  {
    std::lock_guard lock(FMu);
    // Get and Put draw on one shared counter.
    x = NextCounterLocked();
  }
  FGet->Prepare(u"Get")->setAsInteger(u"x", x);
  FGet->Call(FGetRes.get(), OnConn(*FGet, sender), sender);
}

int TPxGateCli::NextCounterLocked() {
  // Cycles through 1..99: 0 gives 1, 98 gives 99, and 99 gives 1 again.
  FCounter = FCounter % 99 + 1;
  return FCounter;
}

void TPxGateCli::OnGetResult(TPxHttpConnection* sender, TPxValue* result) {
  // Results that arrive after logout or while quiet are ignored, which also ends the Get loop.
  if (!Active() || Quiet()) return;
  if (!result || IsException(result)) {
    {
      std::lock_guard lock(FMu);
      FLoggedIn = false;
    }
    return ErrorPath(sender, ExceptionText(result), false);
  }
  if (result->isType() == px_Record) {
    // Holds back sending while modules process the received items; UnLockSender then tries to send
    // what they queued, even if handling threw.
    LockSender(sender);
    const auto modules = ModuleSnapshot();
    try {
      for (TPxPModule* m : modules) m->DoReceiveStart(sender);
      HandleGetRecord(sender, *static_cast<TPxRecord*>(result->asObject()));
      for (TPxPModule* m : modules) m->DoReceiveStop(sender);
    } catch (const std::exception& e) {
      Log("GET", e.what());
    }
    UnLockSender(sender);
  }
  if (Active()) {
    // A Put that carries nothing costs the viewer a round trip per update; the modules had
    // their chance when the sender was unlocked, so the empty Put only keeps the put
    // connection's session in use.
    if (PutKeepAliveDue()) SendPing(sender);
    else TrySend(sender);
    PostGet(sender);
  }
}

bool TPxGateCli::PutKeepAliveDue() const {
  std::lock_guard lock(FMu);
  // Due when rows are already queued or when kPutKeepAlive has passed since the last Put.
  return FBatch || std::chrono::steady_clock::now() - FLastPut >= kPutKeepAlive;
}

void TPxGateCli::HandleGetRecord(TPxHttpConnection* sender, TPxRecord& rec) {
  const PxText self = LoginUserName();
  for (int i = 0; i < rec.FieldCount(); ++i) {
    auto* items = dynamic_cast<TPxArray*>(rec.FieldValue(i));
    // Each field is a sender name holding an array of items; fields that are not arrays are
    // skipped.
    if (!items) continue;
    const PxText from = rec.FieldName(i);
    // One item a peer got wrong (an undecodable batch, a message a module rejects) must not
    // lose the items after it, from that peer or from others.
    for (int j = 0; j < items->Count(); ++j) {
      try {
        HandleItem(sender, from, items->GetObject(j), self);
      } catch (const std::exception& e) {
        Log("GET", ShownUtf8(from) + ": " + e.what());
      }
    }
  }
}

void TPxGateCli::LoggedIn(TPxHttpConnection* sender, const PxText& user, const TPxRecord* info) {
  UserUp(user, info);
  for (TPxPModule* m : ModuleSnapshot()) m->DoUserLoggedIn(sender, user, info);
  if (OnUserLoggedIn) CallEvent(sender, [&] { OnUserLoggedIn(this, user); });
}

void TPxGateCli::LoggedOut(TPxHttpConnection* sender, const PxText& user) {
  for (TPxPModule* m : ModuleSnapshot()) m->DoUserLoggedOut(sender, user);
  if (OnUserLoggedOut) CallEvent(sender, [&] { OnUserLoggedOut(this, user); });
  UserDown(user);
}

void TPxGateCli::HandleItem(TPxHttpConnection* sender, const PxText& from, TPxValueObject* item, const PxText& self) {
  if (!item) return;
  // A boolean is the sender logging in or out, a string is a packed batch of calls and a record is
  // a group or login notice; anything else is ignored.
  switch (item->GetType()) {
    case px_Boolean:
      if (static_cast<TPxSimpleValue*>(item)->GetBoolean()) LoggedIn(sender, from, nullptr);
      else LoggedOut(sender, from);
      return;
    case px_String:
      return DeliverBatch(sender, from, static_cast<TPxSimpleValue*>(item)->GetString());
    case px_Record:
      break;
    default:
      return;
  }
  auto& r = *static_cast<TPxRecord*>(item);
  const TPxRecord* info = InfoOf(r);
  const PxText group = r.isNull(u"fn") ? PxText() : r.asText(u"fn");
  const PxText user = r.isNull(u"user") ? PxText() : r.asText(u"user");
  const auto modules = ModuleSnapshot();
  // Items from our own name concern our own groups: a user joined or left one of them.
  if (equalsFolded(from, self)) {
    if (Flag(r, u"on") || Flag(r, u"off")) NoteRelation(user, Flag(r, u"on"));
    if (Flag(r, u"on")) {
      UserUp(user, info);
      for (TPxPModule* m : modules) m->DoUserJoinedMyGroup(sender, group, info, user);
      if (On_UserJoinedMyGroup) CallEvent(sender, [&] { On_UserJoinedMyGroup(this, group, user); });
    } else if (Flag(r, u"off")) {
      for (TPxPModule* m : modules) m->DoUserLeftMyGroup(sender, group, user);
      if (On_UserLeftMyGroup) CallEvent(sender, [&] { On_UserLeftMyGroup(this, group, user); });
      UserDown(user);
    }
    return;
  }
  // Another owner's notice may carry no user, and the sender then counts as the related one.
  if (Flag(r, u"on") || Flag(r, u"off")) NoteRelation(user.empty() ? from : user, Flag(r, u"on"));
  if (Flag(r, u"on")) {
    UserUp(user, info);
    for (TPxPModule* m : modules) m->DoJoinedUsersGroup(sender, group, info, user);
    if (On_JoinedUsersGroup) CallEvent(sender, [&] { On_JoinedUsersGroup(this, group, user); });
  } else if (Flag(r, u"off")) {
    for (TPxPModule* m : modules) m->DoLeftUsersGroup(sender, group, user);
    if (On_LeftUsersGroup) CallEvent(sender, [&] { On_LeftUsersGroup(this, group, user); });
    UserDown(user);
  } else if (Flag(r, u"in")) {
    // The in/out record form is a login notice; in also carries the user's info.
    LoggedIn(sender, from, info);
  } else if (Flag(r, u"out")) {
    LoggedOut(sender, from);
  }
}

void TPxGateCli::NoteRelation(const PxText& user, bool on) {
  const std::string login = LoginID();
  // Relations belong to one login, so a new login ID forgets them all before this one is recorded.
  if (login != FBudgetLogin) {
    FBudgets.ForgetRelations();
    FBudgetLogin = login;
  }
  FBudgets.Related(user, on);
}

void TPxGateCli::OverBudget(const PxText& from, const std::string& why) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(FBudgets.Settings().penalty).count();
  Log("GET", ShownUtf8(from) + ": over its budget (" + why + "); its messages are dropped for " +
                 std::to_string(seconds) + " s");
}

PxNode TPxGateCli::DecodeBatch(const PxText& from, const PxString& packed) {
  const auto now = TPxPeerBudgets::Clock::now();
  bool punished = false;
  // Allow gives the decode limits, or nothing when this sender may not send now. punished is set
  // when this call started the penalty, so the log line appears once.
  const std::optional<TPxBatchLimits> limits = FBudgets.Allow(from, packed.size(), now, punished);
  if (!limits) {
    if (punished) OverBudget(from, "more than a stranger may send in a second");
    return nullptr;
  }
  const auto over = [&](const std::string& why) {
    // The batch is dropped either way; OverBudget is logged only when Exceeded returns true.
    if (FBudgets.Exceeded(from, now)) OverBudget(from, why);
    return nullptr;
  };
  try {
    std::size_t inflated = 0;
    PxNode node = DecodeBatchWithin(packed, *limits, &inflated);
    // The inflated size is charged to the sender only after a successful decode.
    FBudgets.Spent(from, inflated, now);
    return node;
  } catch (const ZlibTooLarge&) {
    return over("a batch inflating beyond " + std::to_string(limits->maxBytes) + " bytes");
  } catch (const EPxLimit& e) {
    return over(e.what());
  } catch (const std::exception& e) {
    // A peer's damaged batch is its own loss; a stranger sends nothing that needs tolerance.
    if (FBudgets.IsPeer(from)) throw;
    // A stranger's undecodable batch counts against its budget like a limit breach, while a peer's
    // error is rethrown and logged by HandleGetRecord.
    return over(std::string("undecodable: ") + e.what());
  }
}

void TPxGateCli::DeliverBatch(TPxHttpConnection* sender, const PxText& from, const PxString& packed) {
  PxNode node = DecodeBatch(from, packed);
  std::vector<TPxFunctionInfo*> calls;
  // A batch is one call or an array of calls; other elements and a dropped (null) batch deliver
  // nothing.
  if (auto* fn = dynamic_cast<TPxFunctionInfo*>(node.get())) {
    calls.push_back(fn);
  } else if (auto* arr = dynamic_cast<TPxArray*>(node.get())) {
    for (int i = 0; i < arr->Count(); ++i) {
      if (auto* f = dynamic_cast<TPxFunctionInfo*>(arr->GetObject(i))) calls.push_back(f);
    }
  }
  const auto modules = ModuleSnapshot();
  for (TPxFunctionInfo* call : calls) {
    for (TPxPModule* m : modules) {
      // One module's failure does not keep this call from the other modules or stop the remaining
      // calls.
      try {
        m->DoDataFromUser(sender, from, *call);
      } catch (const std::exception& e) {
        Log("GET", ShownUtf8(from) + " " + ShownUtf8(call->FunctionName()) + ": " + e.what());
      }
    }
  }
}

// ---------------------------------------------------------------- Put chain

bool TPxGateCli::Flushed() const {
  std::lock_guard lock(FMu);
  // Flushed means no Put in flight, no queued rows and no message waiting to be packed.
  return !FSending && !FBatch && !FPending;
}

bool TPxGateCli::Sending() const {
  std::lock_guard lock(FMu);
  return FSending;
}

bool TPxGateCli::canSendNext() {
  std::lock_guard lock(FMu);
  // Lets modules prepare only once per cycle; SendCycle clears FSentNext when it takes a batch or
  // finds none.
  if (FSentNext) return false;
  FSentNext = true;
  return true;
}

void TPxGateCli::LockSender(TPxHttpConnection*) {
  std::lock_guard lock(FMu);
  // Counted, so nested locks need as many unlocks; extra unlocks stop at 0.
  ++FSenderLock;
}

void TPxGateCli::UnLockSender(TPxHttpConnection* sender) {
  {
    std::lock_guard lock(FMu);
    if (FSenderLock > 0) --FSenderLock;
  }
  TrySend(sender);
}

void TPxGateCli::SendPing(TPxHttpConnection* sender) {
  {
    std::lock_guard lock(FMu);
    // An empty batch is enough for a Put that keeps the put session in use.
    if (!FBatch) FBatch = std::make_unique<TPxDataSet>();
  }
  TrySend(sender);
}

void TPxGateCli::TrySend(TPxHttpConnection* sender) {
  {
    std::lock_guard lock(FMu);
    if (FSenderLock > 0 || !FLoggedIn) return;
    if (FSending) {
      // Only one Put at a time: a request made during a send is remembered and served by the
      // running chain.
      FCycleWanted = true;
      return;
    }
    FSending = true;
  }
  SendCycle(sender);
}

void TPxGateCli::ModulesSendLoop(TPxHttpConnection* sender) {
  const auto modules = ModuleSnapshot();
  std::vector<TPxPModule*> willing;
  try {
    for (TPxPModule* m : modules) {
      // A module that throws in the check aborts the whole round, so no module prepares or
      // executes.
      if (m->SenderLoopCheck(sender)) willing.push_back(m);
    }
  } catch (const std::exception& e) {
    Log("SEND Prepare", e.what());
    return;
  }
  // canSendNext is asked only when some module is willing, so a round with no takers does not use
  // up the cycle.
  if (willing.empty() || !canSendNext()) return;
  try {
    for (TPxPModule* m : willing) m->SenderLoopPrepare(sender);
  } catch (const std::exception& e) {
    Log("SEND Prepare", e.what());
  }
  try {
    for (TPxPModule* m : willing) m->SenderLoopExecute(sender);
  } catch (const std::exception& e) {
    Log("SEND Execute", e.what());
  }
}

void TPxGateCli::SendCycle(TPxHttpConnection* sender) {
  std::unique_ptr<TPxDataSet> batch;
  std::unique_ptr<TPxValue> pending;
  int x = 0;
  while (!batch) {
    {
      std::lock_guard lock(FMu);
      FCycleWanted = false;
    }
    ModulesSendLoop(sender);
    std::lock_guard lock(FMu);
    if (!FBatch || !FLoggedIn) {
      // The modules had their turn and queued nothing: the next cycle is theirs again.
      FSentNext = false;
      // If another cycle was requested meanwhile, the modules get a new turn instead of the chain
      // ending.
      if (FCycleWanted && FLoggedIn && FSenderLock == 0) continue;
      FSending = false;
      return;
    }
    // The waiting message goes with its row; FPending is cleared in every case, so it cannot
    // attach to the next batch.
    if (!FBatch->Empty()) pending = std::move(FPending);
    FPending.reset();
    batch = std::move(FBatch);
    FLastTo.clear();
    FLastIsGroup = false;
    x = NextCounterLocked();
    FSentNext = false;
    // Set under the lock because PutKeepAliveDue reads FLastPut.
    FLastPut = std::chrono::steady_clock::now();
  }
  // The batch is ours now: a big screen update is compressed without holding up the
  // receiving connection, which needs the lock for every batch it hands to the modules.
  if (pending) {
    try {
      PackRow(*batch, *pending);
    } catch (const std::exception& e) {
      // The messages of that row cannot be written; the rest of the batch goes.
      Log("SEND Execute", e.what());
    }
  }
  auto* f = FPut->Prepare(u"Put");
  f->setAsInteger(u"x", x);
  f->SetObject(u"p", std::move(batch));
  FPut->Call(FPutRes.get(), OnConn(*FPut, sender), sender);
}

void TPxGateCli::OnPutResult(TPxHttpConnection* sender, TPxValue* result) {
  if (IsException(result)) {
    {
      std::lock_guard lock(FMu);
      FSending = false;
    }
    return ErrorPath(sender, ExceptionText(result), false);
  }
  if (result && result->isType() == px_Record) {
    // Rows the gateway refused are logged and reported, but the chain carries on.
    if (const auto* refused = dynamic_cast<const TPxArray*>(result->asRecord()->GetObject(u"refused"))) {
      PxText text = refused->displayText();
      Log("PUT", "rows refused: " + toUtf8(text));
      if (OnRowsRefused) CallEvent(sender, [&] { OnRowsRefused(this, text); });
    }
  }
  bool again;
  {
    std::lock_guard lock(FMu);
    // The chain keeps FSending set and runs another cycle at once, unless logged out or a received
    // batch is being handled. In that case the flag drops and UnLockSender restarts sending.
    again = FLoggedIn && FSenderLock == 0;
    if (!again) FSending = false;
  }
  if (again) SendCycle(sender);
}

void TPxGateCli::PackLastLocked() {
  if (!FPending || !FBatch || FBatch->Empty()) return;
  std::unique_ptr<TPxValue> pending = std::move(FPending);
  PackRow(*FBatch, *pending);
}

void TPxGateCli::PackRow(TPxDataSet& batch, const TPxValue& pending) const {
  // A pending value without an object is packed as the text X=;.
  const std::string code = pending.asObject() ? pending.asObject()->toCode() : std::string("X=;");
  // Messages that carry compressed data already (tiles) are stored, not deflated again.
  batch.Last();
  batch.setAsString(u"d", ZlibPack(code, ZlibLevel(FDataCompress)));
}

TPxDataSet& TPxGateCli::NewRowLocked() {
  // Packing the previous row's message before appending keeps each message in its own row.
  PackLastLocked();
  if (!FBatch) FBatch = std::make_unique<TPxDataSet>();
  FBatch->Append();
  FLastTo.clear();
  FLastIsGroup = false;
  return *FBatch;
}

void TPxGateCli::SendToUser(TPxHttpConnection* sender, const PxText& user, std::unique_ptr<TPxFunctionInfo> msg) {
  if (!msg) return;
  {
    std::lock_guard lock(FMu);
    // Consecutive messages to one user, ignoring letter case, share a row. Messages to A, then a,
    // then B give one row for A with two calls and one row for B.
    if (FPending && FBatch && !FLastIsGroup && equalsFolded(FLastTo, user)) {
      if (auto* arr = dynamic_cast<TPxArray*>(FPending->asObject())) {
        arr->Add(std::move(msg));
      } else {
        // The second message turns the single call into an array holding both.
        auto list = std::make_unique<TPxArray>();
        list->Add(FPending->SetObject(NoKey{}, nullptr));
        list->Add(std::move(msg));
        FPending->SetObject(NoKey{}, std::move(list));
      }
    } else {
      NewRowLocked().setAsText(u"to", user);
      FPending = std::make_unique<TPxValue>(PxNode(std::move(msg)));
      FLastTo = user;
    }
  }
  // Sent at once if possible; otherwise the running chain or UnLockSender picks it up.
  TrySend(sender);
}

void TPxGateCli::SendToMyGroup(TPxHttpConnection* sender, const PxText& group, std::unique_ptr<TPxFunctionInfo> msg) {
  if (!msg) return;
  {
    std::lock_guard lock(FMu);
    // Group messages always open their own row and are never merged.
    NewRowLocked().setAsText(u"fn", group);
    FPending = std::make_unique<TPxValue>(PxNode(std::move(msg)));
    FLastTo = group;
    FLastIsGroup = true;
  }
  TrySend(sender);
}

void TPxGateCli::AddUserToMyGroup(TPxHttpConnection* sender, const PxText& user, const PxText& group) {
  {
    std::lock_guard lock(FMu);
    TPxDataSet& b = NewRowLocked();
    // Membership rows carry no message, so the next SendToUser opens a new row rather than
    // merging.
    b.setAsText(u"s", group);
    b.setAsText(u"user", user);
  }
  TrySend(sender);
}

void TPxGateCli::RemoveUserFromMyGroup(TPxHttpConnection* sender, const PxText& user, const PxText& group) {
  {
    std::lock_guard lock(FMu);
    TPxDataSet& b = NewRowLocked();
    b.setAsText(u"u", group);
    b.setAsText(u"user", user);
  }
  TrySend(sender);
}

void TPxGateCli::DisbandMyGroup(TPxHttpConnection* sender, const PxText& group) {
  {
    std::lock_guard lock(FMu);
    NewRowLocked().setAsText(u"uf", group);
  }
  TrySend(sender);
}

void TPxGateCli::LeaveUserGroup(TPxHttpConnection* sender, const PxText& owner, const PxText& group) {
  {
    std::lock_guard lock(FMu);
    TPxDataSet& b = NewRowLocked();
    b.setAsText(u"t", group);
    b.setAsText(u"user", owner);
  }
  TrySend(sender);
}

// ---------------------------------------------------------------- parameters

void TPxGateCli::CallParam(TPxHttpConnection* sender, const char16_t* fn, const PxText& name,
                           std::unique_ptr<TPxValue> value) {
  // Nothing is sent while loading or for an empty name.
  if (FLoading || name.empty()) return;
  auto* f = FPut->Prepare(fn);
  // A missing or null value is sent as a null field.
  if (value && !value->isNull()) f->SetObject(name, value->SetObject(NoKey{}, nullptr));
  else f->setIsNull(name, true);
  FPut->Call(FParamRes.get(), OnConn(*FPut, sender), sender);
}

void TPxGateCli::ParamSet(TPxHttpConnection* s, const PxText& n, std::unique_ptr<TPxValue> v) {
  CallParam(s, u"User.Set", n, std::move(v));
}
void TPxGateCli::ParamAdd(TPxHttpConnection* s, const PxText& n, std::unique_ptr<TPxValue> v) {
  CallParam(s, u"User.Add", n, std::move(v));
}
void TPxGateCli::ParamDel(TPxHttpConnection* s, const PxText& n, std::unique_ptr<TPxValue> v) {
  CallParam(s, u"User.Del", n, std::move(v));
}

// ---------------------------------------------------------------- transport

void TPxGateCli::Disconnect() {
  // FQuiet makes CallEvent drop events while the connections are cleared; RunPumping keeps the
  // main thread processing events meanwhile.
  ++FQuiet;
  RunPumping([this] {
    FGet->Connection().Clear();
    FPut->Connection().Clear();
  });
  --FQuiet;
}

void TPxGateCli::Stop() {
  ++FQuiet;
  RunPumping([this] {
    ApplyTransport(*FGet);
    ApplyTransport(*FPut);
  });
  {
    std::lock_guard lock(FMu);
    // Cleared so that the next TrySend can start a new chain after the transport was reapplied.
    FSending = false;
  }
  --FQuiet;
}

void TPxGateCli::ReapplyTransport() { Stop(); }

}  // namespace px
