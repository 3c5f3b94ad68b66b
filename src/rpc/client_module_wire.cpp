// TPxClientModule, the wire half: writing requests at send time (session
// parameter, handshake, automatic login, body, encryption) and reading answers
// (statuses, session cookie, decryption, results, re-posting). Runs on the
// connection's worker thread only.
#include "rpc/client_module.h"
#include "rpc/client_module_internal.h"
#include "rpc/zlib_codec.h"

namespace px {

using namespace detail;

// ---------------------------------------------------------------- session

void TPxClientModule::CloseSession() {
  // Reads whether the session was open before closing it, so OnSessionClose fires only on a real
  // open-to-closed change. Clearing FEncryptionOff makes BeginRequest want encryption again for
  // the next session.
  TPxHttpSession& s = Conn().Session();
  const bool wasOpen = s.Open();
  s.Close();
  FEncryptionOff = false;
  if (wasOpen) Fire(OnSessionClose);
}

// Dropping the cipher state means the next Calls request that wants encryption finds no Crypt in
// BeginRequest and queues a Hello handshake ahead of itself.
void TPxClientModule::DropCrypt() { Conn().Session().Crypt.reset(); }

// An open session sends its ID. With no session, FAutoSessions sends "NEW", and otherwise the
// field is removed so a value from an earlier send of the same request does not linger. The value
// sent is kept in info for ApplySessionCookie to compare against.
void TPxClientModule::WriteSessionParam(TPxHttpRequest& req, TPxClientRequestInfo& info) {
  TPxHttpSession& s = Conn().Session();
  const std::string field = SessionField();
  std::string id = s.Open() ? s.ID : (FAutoSessions ? "NEW" : "");
  // rsm_Query puts the session field in the query string; every other mode puts it in a cookie.
  TPxHttpFields& target = FAutoSessionMode == rsm_Query ? req.Query : req.Cookies;
  if (id.empty()) RemoveField(target, field);
  else SetField(target, field, id);
  info.SentSessionID = std::move(id);
}

// A cookie value starting with '-' announces that the named session was closed. closeAfter is set
// only when that name matches the ID this request sent or the current one; e.g. "-ABC" with
// SentSessionID "ABC" sets it. The caller closes the session after using the answer.
void TPxClientModule::ApplySessionCookie(TPxClientRequestInfo& info, const TPxHttpResponse& res, bool& closeAfter) {
  closeAfter = false;
  const auto value = res.Cookie(SessionField());
  if (!value || value->empty()) return;
  TPxHttpSession& s = Conn().Session();
  if ((*value)[0] == '-') {
    const std::string closed = value->substr(1);
    if (closed == info.SentSessionID || closed == s.ID) closeAfter = true;
    return;
  }
  // The first ID seen opens the session and fires OnSessionOpen. A different ID on an already open
  // session is adopted without an event.
  if (!s.Open()) {
    s.ID = *value;
    Fire(OnSessionOpen);
  } else if (s.ID != *value) {
    s.ID = *value;
  }
}

// ---------------------------------------------------------------- writing

TPxBeginAction TPxClientModule::BeginRequest(const std::shared_ptr<TPxHttpRequest>& req) {
  TPxClientRequestInfo& info = InfoOf(*req);
  TPxHttpSession& session = Conn().Session();
  // Each send starts unencrypted and re-derives the method and path, because a re-posted request
  // passes through here again.
  info.Encrypted = false;
  req->Method = "POST";
  req->Path = NormalisePath(FModuleFileName);
  info.Ready = true;

  // Hello and Start handshake requests carry only the session field and the cipher's handshake
  // body. They bypass login and call writing.
  if (info.RequestKind != TPxClientRequestInfo::Kind::Calls) {
    WriteSessionParam(*req, info);
    TPxCryptClient* c = session.Crypt.get();
    if (info.RequestKind == TPxClientRequestInfo::Kind::Hello) {
      // A Hello always builds a fresh cipher state, replacing any existing one.
      session.Crypt = std::make_unique<TPxCryptClient>(FEncryptionKey, FEncryptionMode);
      SetField(req->Query, "ACTION", "HELLO");
      req->Body = session.Crypt->MakeHello(FSecureKey);
    } else {
      if (!c || !c->HaveHello) return TPxBeginAction::Skip;  // the state was lost meanwhile
      SetField(req->Query, "ACTION", "START");
      req->Body = c->MakeStart();
    }
    return TPxBeginAction::Send;
  }

  // exchange clears the reset flag in the same step it reads it, so one login reset closes the
  // session only once.
  if (FResetLogin.exchange(false)) CloseSession();

  // Encryption is wanted only for the PX format with the whole body as content, and only while no
  // empty handshake answer has switched it off.
  const bool wantCrypt =
      FEncryptionKey > 0 && FDataFormat == fmt_PX && FDataReqMode == req_contentBodyALL && !FEncryptionOff;
  if (wantCrypt) {
    if (FEncryptionMode != rem_Basic || FRSAKey != 0) {
      // Only the basic cipher without RSA is built; saying so beats pretending.
      Fire(OnEncryptNotSupported);
      GiveUp(req, "Error: Connection problems.", 4);
      return TPxBeginAction::Skip;
    }
    TPxCryptClient* c = session.Crypt.get();
    if (!c || !c->HaveHello || !c->HaveStart) {
      // A missing cipher or missing Hello queues a Hello; a Hello without a Start queues a Start.
      // The handshake records this request as its Owner and goes ahead of it, while this request
      // answers Again instead of Send.
      auto hs = MakeRequest(!c || !c->HaveHello ? TPxClientRequestInfo::Kind::Hello : TPxClientRequestInfo::Kind::Start);
      InfoOf(*hs).Owner = req;
      Conn().InsertAhead(hs);
      return TPxBeginAction::Again;
    }
  }

  // info.Login exempts the login request itself, so a login never asks for a login of its own. The
  // new login is queued ahead with this request as its Owner, and this request answers Again.
  if (FAutoLogin && !session.LoggedIn && !info.Login) {
    if (!OnLogin) {
      GiveUp(req, "OnLogin event missing for ClientModule \"" + FModuleFileName + "\", but AutoLogin is TRUE.", 0);
      return TPxBeginAction::Skip;
    }
    auto login = MakeRequest(TPxClientRequestInfo::Kind::Calls);
    TPxClientRequestInfo& li = InfoOf(*login);
    li.Login = true;
    li.Owner = req;
    TPxClientCall call;
    call.Data = std::make_unique<TPxValue>();
    TPxHttpConnection* sender = &Conn();
    try {
      Sync([&] { OnLogin(sender, call.Data.get()); });
    } catch (...) {
    }
    call.Handler = FLoginHandler->GetLink();
    call.HasHandler = true;
    li.Calls.push_back(std::move(call));
    Conn().InsertAhead(login);
    return TPxBeginAction::Again;
  }

  return WriteCalls(req);
}

TPxBeginAction TPxClientModule::WriteCalls(const std::shared_ptr<TPxHttpRequest>& req) {
  TPxClientRequestInfo& info = InfoOf(*req);
  TPxHttpSession& session = Conn().Session();
  TPxHttpConnection* sender = &Conn();
  // The session field is written at this point, so it reflects any session that a login or
  // handshake answered earlier has opened.
  WriteSessionParam(*req, info);

  if (!FDataContentType.empty()) SetField(req->Headers, "Content-Type", FDataContentType);
  Fire(OnBeginRequest);
  // Each call goes first to OnPrepareCall and then to its own handler with Kind::Preparing.
  // Exceptions are swallowed, so one failing preparer does not stop the rest.
  for (TPxClientCall& call : info.Calls) {
    try {
      Sync([&] {
        if (OnPrepareCall) OnPrepareCall(sender, call.Data.get(), nullptr);
        if (call.HasHandler)
          TPxResult::Invoke(call.Handler, TPxResult::Kind::Preparing, sender, call.Data.get(), nullptr);
      });
    } catch (...) {
    }
  }
  // Calls whose data is missing or null after preparation are dropped. If none remain, nothing is
  // sent.
  std::erase_if(info.Calls, [](const TPxClientCall& c) { return !c.Data || c.Data->isNull(); });
  if (info.Calls.empty()) return TPxBeginAction::Skip;

  TPxCryptClient* crypt = session.Crypt.get();
  const bool encrypt = crypt && crypt->AllReady && FEncryptionKey > 0 && !FEncryptionOff;
  // ResetPending is set by Repost on a first re-post with a ready cipher. It resets the cipher and
  // sends ACTION=RESET, and otherwise any ACTION left from an earlier send is removed. The flag is
  // cleared either way, so it applies to one send only.
  if (info.ResetPending && encrypt) {
    crypt->Reset();
    SetField(req->Query, "ACTION", "RESET");
  } else {
    RemoveField(req->Query, "ACTION");
  }
  info.ResetPending = false;

  std::string text;
  try {
    for (TPxClientCall& call : info.Calls) AppendCallCode(*call.Data, text);
  } catch (const std::exception& e) {
    GiveUp(req, std::string("Error: Bad request. ") + e.what(), 0);
    return TPxBeginAction::Skip;
  }
  // Compression is tried only for the PX format. Its result is passed to EncryptRequest as the
  // compressed flag.
  const bool compressed = FDataFormat == fmt_PX && CompressBody(text, FCompression);
  if (encrypt) {
    req->Body = crypt->EncryptRequest(text, compressed);
    info.Encrypted = true;
  } else {
    req->Body = std::move(text);
  }
  return TPxBeginAction::Send;
}

// ---------------------------------------------------------------- reading

std::shared_ptr<TPxHttpRequest> TPxClientModule::Accountable(const std::shared_ptr<TPxHttpRequest>& req) {
  // Finds the request that bears the outcome. A plain Calls request answers for itself, while a
  // handshake or login answers for its Owner, which is first taken out of the connection's queue.
  // Returns nullptr when the owner is gone or Remove finds nothing.
  TPxClientRequestInfo& info = InfoOf(*req);
  const bool auxiliary = info.RequestKind != TPxClientRequestInfo::Kind::Calls || info.Login;
  if (!auxiliary) return req;
  std::shared_ptr<TPxHttpRequest> owner = info.Owner.lock();
  if (!owner || !Conn().Remove(owner)) return nullptr;
  return owner;
}

void TPxClientModule::Repost(const std::shared_ptr<TPxHttpRequest>& target) {
  TPxClientRequestInfo& info = InfoOf(*target);
  TPxCryptClient* crypt = Conn().Session().Crypt.get();
  // On a first re-post with a ready cipher and info.ClientModule set, the cipher is kept and the
  // next send resets it. In every other case the cipher is dropped, so a fresh handshake is queued
  // when encryption is wanted.
  if (target->RepostCount == 0 && crypt && crypt->AllReady && info.ClientModule) info.ResetPending = true;
  else DropCrypt();
  Conn().Repost(target);
}

void TPxClientModule::RepostCheck(const std::shared_ptr<TPxHttpRequest>& req, const std::string& error, int code) {
  TPxClientRequestInfo& reqInfo = InfoOf(*req);
  const bool wasLogin = reqInfo.Login;
  std::shared_ptr<TPxHttpRequest> target = Accountable(req);
  if (!target) {
    if (wasLogin) GiveUp(req, error, code);  // OnLoginAborted; its owner is already gone
    return;
  }
  TPxClientRequestInfo& info = InfoOf(*target);
  info.LastError = error;
  info.LastErrorCode = code;
  // A negative FAutoRepost re-posts without limit. With FAutoRepost 2, the request is re-posted at
  // RepostCount 0 and 1, and at 2 OnRepostCheck decides by setting FRepostRequested. If it does
  // not, the login, when there is one, and its owner are both given up.
  if (FAutoRepost < 0 || target->RepostCount < FAutoRepost) return Repost(target);
  FRepostRequested = false;
  Fire(OnRepostCheck);
  if (std::exchange(FRepostRequested, false)) return Repost(target);
  if (wasLogin) GiveUp(req, error, code);
  GiveUp(target, error, code);
}

void TPxClientModule::GiveUp(const std::shared_ptr<TPxHttpRequest>& req, const std::string& reason, int code) {
  TPxClientRequestInfo& info = InfoOf(*req);
  // Execute reads why its call was given up from the call's local record.
  for (TPxClientCall& call : info.Calls) {
    // Only calls whose data object is a TPxFunctionInfo receive the reason and code.
    if (auto* fn = call.Data ? dynamic_cast<TPxFunctionInfo*>(call.Data->GetObject()) : nullptr) {
      fn->Local().setAsText(u"AbortReason", fromUtf8(reason));
      fn->Local().setAsInteger(u"AbortCode", code);
    }
  }
  TPxHttpConnection* sender = &Conn();
  Fire(OnResponseAbort);
  // Each handler is told with Kind::Aborted, and exceptions are swallowed so all of them run.
  // Clearing Calls leaves nothing for a later answer to deliver.
  for (TPxClientCall& call : info.Calls) {
    if (!call.HasHandler) continue;
    try {
      Sync([&] { TPxResult::Invoke(call.Handler, TPxResult::Kind::Aborted, sender, call.Data.get(), nullptr); });
    } catch (...) {
    }
  }
  info.Calls.clear();
  if (info.ClientModule) DropCrypt();
}

void TPxClientModule::HandleFailure(const std::shared_ptr<TPxHttpRequest>& req, TPxTransportFailure failure) {
  TPxClientRequestInfo& info = InfoOf(*req);
  // Dropped requests are given up at once, without a re-post. OnConnectLost fires only for
  // failures other than connect or TLS failure, i.e. when a connection had existed.
  if (failure == TPxTransportFailure::Dropped) {
    if (FTerminating) GiveUp(req, "Error: Application Terminating.", 2);
    else GiveUp(req, "Error: Connection problems, no response received.", 0);
    return;
  }
  (void)info;
  const bool noConnection = failure == TPxTransportFailure::ConnectFailed || failure == TPxTransportFailure::TlsFailed;
  if (!noConnection) Fire(OnConnectLost);
  if (failure == TPxTransportFailure::TlsFailed)
    RepostCheck(req, "Error: Secure connection failed: " + Conn().LastTlsError(), 4);
  else if (noConnection)
    RepostCheck(req, "Error: Connection problems.", 4);
  else
    RepostCheck(req, "Error: Connection problems, no response received.", 0);
}

bool TPxClientModule::HandleStatus(const std::shared_ptr<TPxHttpRequest>& req, TPxHttpResponse& res) {
  // Returns true when the status has consumed the response, and false only for 200.
  if (res.Status == 200) return false;
  const std::string error = StatusError(res);
  switch (res.Status) {
    // The session is closed and its field removed from the request. The accountable request is
    // re-posted directly, bypassing FAutoRepost, but only if it has never been re-posted;
    // otherwise it falls through to RepostCheck like the other statuses.
    case 410: {
      DropCrypt();
      Fire(OnSessionExpired);
      CloseSession();
      RemoveField(req->Query, SessionField());
      RemoveField(req->Cookies, SessionField());
      std::shared_ptr<TPxHttpRequest> target = InfoOf(*req).RequestKind == TPxClientRequestInfo::Kind::Calls &&
                                                       !InfoOf(*req).Login
                                                   ? req
                                                   : InfoOf(*req).Owner.lock();
      if (target && target->RepostCount == 0) {
        // An owner still queued behind its handshake or login is taken out of the queue before it
        // is re-posted.
        if (target != req) Conn().Remove(target);
        DropCrypt();
        Conn().Repost(target);
        return true;
      }
      break;
    }
    case 412:
      Fire(OnEncryptRequired);
      DropCrypt();
      break;
    case 409:
      Fire(OnEncryptWrongKey);
      break;
    case 417:
      Fire(OnEncryptWrongKey);
      DropCrypt();
      break;
    default:
      // Unlisted statuses are kept in FLastStatus for OnResponseError handlers to read.
      FLastStatus = res.Status;
      Fire(OnResponseError);
      break;
  }
  RepostCheck(req, error, 0);
  return true;
}

void TPxClientModule::HandleHandshakeAnswer(const std::shared_ptr<TPxHttpRequest>& req, TPxHttpResponse& res) {
  TPxClientRequestInfo& info = InfoOf(*req);
  if (HandleStatus(req, res)) return;
  bool closeAfter = false;
  const bool hadSession = Conn().Session().Open();
  ApplySessionCookie(info, res, closeAfter);
  TPxHttpSession& session = Conn().Session();
  const bool hello = info.RequestKind == TPxClientRequestInfo::Kind::Hello;
  // A Hello answered with no session, when none existed before and encryption is forced, is
  // treated as a bad response.
  if (hello && !hadSession && !session.Open() && FForceEncryption) {
    Fire(OnResponseError);
    DropCrypt();
    RepostCheck(req, "Error: Bad response. No session.", 0);
    return;
  }
  TPxCryptClient* c = session.Crypt.get();
  if (!c) return;  // dropped meanwhile; the owner starts again
  const CryptStep step = hello ? c->ReadHelloAnswer(res.Body) : c->ReadStartAnswer(res.Body);
  // An empty answer with FForceEncryption fails the owner. Otherwise encryption is switched off
  // until CloseSession clears FEncryptionOff, and the owner is then written without a cipher.
  if (step == CryptStep::Empty) {
    if (FForceEncryption) {
      Fire(OnEncryptNotSupported);
      DropCrypt();
      RepostCheck(req, "Gateway does NOT support Encryption.", 0);
    } else {
      session.Crypt.reset();
      FEncryptionOff = true;
    }
  } else if (step != CryptStep::Ok) {
    Fire(OnEncryptWrongKey);
    DropCrypt();
    RepostCheck(req, "Invalid Encryption/Secure Key.", 0);
  }
  // A close announced by the cookie runs last, after the answer has been used.
  if (closeAfter) CloseSession();
}

void TPxClientModule::HandleResponse(const std::shared_ptr<TPxHttpRequest>& req, TPxHttpResponse& res) {
  Fire(OnPeekResponse);
  TPxClientRequestInfo& info = InfoOf(*req);
  if (info.RequestKind != TPxClientRequestInfo::Kind::Calls) return HandleHandshakeAnswer(req, res);
  if (HandleStatus(req, res)) return;

  bool closeAfter = false;
  ApplySessionCookie(info, res, closeAfter);
  TPxHttpSession& session = Conn().Session();

  std::string text;
  std::string failure;
  // An encrypted request must decrypt. The text is inflated, capped at kMaxInflatedBytes, only
  // when the cipher reports it was compressed.
  if (info.Encrypted) {
    bool compressed = false;
    TPxCryptClient* crypt = session.Crypt.get();
    if (!crypt || crypt->DecryptResponse(res.Body, text, compressed) != CryptStep::Ok) {
      Fire(OnEncryptWrongKey);
      RepostCheck(req, "Invalid Encryption/Secure Key.", 0);
      if (closeAfter) CloseSession();
      return;
    }
    if (compressed) {
      try {
        text = ZlibInflate(text, kMaxInflatedBytes);
      } catch (const std::exception& e) {
        failure = e.what();
      }
    }
  } else if (FForceEncryption && FEncryptionKey > 0) {
    Fire(OnEncryptNotSupported);
    DropCrypt();
    RepostCheck(req, "Gateway does NOT support Encryption.", 0);
    if (closeAfter) CloseSession();
    return;
  } else {
    text = std::move(res.Body);
    // A plain body ending in a zero byte is a zlib stream; the marker byte is removed before
    // inflating.
    if (!text.empty() && text.back() == '\0') {
      text.pop_back();
      try {
        text = ZlibInflate(text, kMaxInflatedBytes);
      } catch (const std::exception& e) {
        failure = e.what();
      }
    }
  }

  if (failure.empty()) {
    try {
      DeliverResults(req, text);
    } catch (const std::exception& e) {
      failure = e.what();
    }
  }
  // Decode and delivery failures share one path: the response is rewritten to status 0 with the
  // message, so OnResponseError handlers see it, and then RepostCheck decides.
  if (!failure.empty()) {
    res.Status = 0;
    res.StatusText = failure;
    FLastStatus = 0;
    Fire(OnResponseError);
    RepostCheck(req, "Error: Bad response. " + failure, 0);
  } else {
    Fire(OnResponseDone);
  }
  if (closeAfter) CloseSession();
}

void TPxClientModule::DeliverResults(const std::shared_ptr<TPxHttpRequest>& req, std::string_view text) {
  TPxClientRequestInfo& info = InfoOf(*req);
  if (info.Calls.empty()) throw EPxInfo("Internal error! ClientModule objects undefined!");
  // Read everything first: a bad response delivers nothing, so a re-post never duplicates.
  std::vector<std::unique_ptr<TPxValue>> results = ReadResults(text, info.Calls.size());
  TPxHttpConnection* sender = &Conn();
  // A login counts as refused when it gets no result, a null one or an exception value.
  const bool loginRefused =
      info.Login && (results.empty() || !results[0] || results[0]->isType() == px_Exception);
  // The calls are moved out first, so a GiveUp of this request during or after delivery finds
  // nothing to abort again.
  std::vector<TPxClientCall> calls = std::move(info.Calls);
  info.Calls.clear();
  for (std::size_t i = 0; i < calls.size(); ++i) {
    TPxClientCall& call = calls[i];
    // Calls beyond the number of results read get Kind::Aborted.
    if (i >= results.size()) {
      // No result for this call: it is not left waiting.
      if (call.HasHandler) {
        Sync([&] { TPxResult::Invoke(call.Handler, TPxResult::Kind::Aborted, sender, call.Data.get(), nullptr); });
      }
      continue;
    }
    std::unique_ptr<TPxValue>& result = results[i];
    bool deferred = false;
    Sync([&] {
      try {
        if (OnResultReady) OnResultReady(sender, call.Data.get(), result.get());
        if (call.HasHandler)
          TPxResult::Invoke(call.Handler, TPxResult::Kind::Return, sender, call.Data.get(), result.get());
      } catch (const EPostInteractive&) {
        // EPostInteractive from a handler defers the result: Defer takes the handler, the data and
        // the result by move. Any other exception goes to OnResultError, and exceptions thrown by
        // that are swallowed.
        deferred = true;
      } catch (const std::exception& e) {
        if (OnResultError) {
          try {
            OnResultError(sender, call.Data.get(), result.get(), e);
          } catch (...) {
          }
        }
      }
    });
    if (deferred) Defer(call.Handler, std::move(call.Data), std::move(result));
  }
  if (loginRefused) {
    // A refused login gives up the request it was sent for instead of logging in again forever.
    if (auto owner = info.Owner.lock(); owner && Conn().Remove(owner)) {
      GiveUp(owner, "Error: Login refused.", 0);
    }
  }
}

}  // namespace px
