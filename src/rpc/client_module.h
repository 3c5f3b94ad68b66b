// TPxClientModule: remote function calls over one HTTP connection.
//
// Calls are collected per calling thread (one shared set unless HyperThreading),
// posted as one request per batch, and encoded only when the connection is ready
// to send, so the session ID and the encryption state are current. The module
// runs the session protocol ("ID" = "NEW" until the server names one), the
// HELLO/START handshake, the automatic login, compression, re-posting and the
// status events; results are handed to each call's TPxResult in order.
//
// Settings this system does not use keep their one working value: setting
// another (a data format other than fmt_PX, a REST request mode, object links,
// a ping interval, a custom query) throws EPxInfo instead of being ignored.
// DataContentType, when set, is sent as the Content-Type of call requests.
//
// Threads: settings are set before use (not thread-safe against running
// requests). Data/Prepare/Call/StartCalls/Post/CancelCalls: per calling thread
// with HyperThreading, else the caller serialises. Events and result callbacks run
// on the connection's worker thread, or through EventSync when AutoSyncEvents is
// on (the worker waits). Execute blocks the calling thread, never the worker.
// Destruction stops the connection; queued calls get RequestAborted.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "rpc/call_framing.h"
#include "rpc/crypt_client.h"
#include "rpc/event_sync.h"
#include "rpc/execute_error.h"
#include "rpc/http_connection.h"
#include "rpc/result.h"
#include "values/values.h"

namespace px {

enum TPxSessionMode { rsm_Query, rsm_Cookie };
enum TPxDataFormat { fmt_PX, fmt_XMLRPC, fmt_JSONrpc1, fmt_JSONrpc2, fmt_JSON };
enum TPxDataReqMode {
  req_contentBodyALL, req_contentBodyParams, req_queryALL, req_queryParams, req_pathALL,
  req_pathParams, req_pathQuery, req_contentBodyPath, req_contentBodyQuery
};
enum TPxObjectLinks { ol_None, ol_Manual, ol_AutoClient, ol_AutoServer, ol_AutoBoth };

using TPxNotifyEvent = std::function<void(TPxHttpConnection* Sender)>;
using TPxFunctionPrepareEvent = std::function<void(TPxHttpConnection* Sender, TPxValue* Data)>;
using TPxResultErrorEvent =
    std::function<void(TPxHttpConnection* Sender, TPxValue* Data, TPxValue* Result, const std::exception& E)>;

// One call of a batch and its handler (may be none).
struct TPxClientCall {
  std::unique_ptr<TPxValue> Data;
  std::weak_ptr<TPxResult::Link> Handler;
  bool HasHandler = false;
};

// What travels with each request ("CLIMOD.CALL$", "CLIMOD.LOGIN$", ...).
struct TPxClientRequestInfo {
  enum class Kind { Calls, Hello, Start };
  Kind RequestKind = Kind::Calls;
  std::vector<TPxClientCall> Calls;                 // CLIMOD.CALL$
  bool Login = false;                               // CLIMOD.LOGIN$
  bool Ready = false;                               // CLIMOD.READY$
  bool ClientModule = true;                         // ClientModule$
  bool ResetPending = false;                        // next write carries ACTION=RESET
  bool Encrypted = false;                           // this write went through the cipher
  std::string SentSessionID;                        // "NEW", an ID, or empty
  std::weak_ptr<TPxHttpRequest> Owner;              // handshake/login: the request it serves
  std::string LastError;                            // for Execute's message
  int LastErrorCode = 0;                            // Execute's code when given up
};

class TPxClientModule {
 public:
  TPxClientModule();
  ~TPxClientModule();
  TPxClientModule(const TPxClientModule&) = delete;
  TPxClientModule& operator=(const TPxClientModule&) = delete;

  // --- transport (changing any of these drops the connection and its queue)
  void setServer(const std::string& host, const std::string& port);
  void setTimeout(std::chrono::milliseconds timeout);          // inactivity timeout
  void setReconnectDelay(std::chrono::milliseconds delay);
  // https, verified against caFile (PEM) or, when empty, the system trust store.
  void setTls(bool tls, const std::string& caFile = {});
  TPxHttpConnection& Connection();                             // created on first use

  // --- settings
  const std::string& ModuleFileName() const { return FModuleFileName; }
  void setModuleFileName(const std::string& v);
  const std::string& ModuleHost() const { return FModuleHost; }
  void setModuleHost(const std::string& v);
  bool AutoSessions() const { return FAutoSessions; }
  void setAutoSessions(bool v);
  const std::string& AutoSessionField() const { return FAutoSessionField; }
  void setAutoSessionField(const std::string& v) { FAutoSessionField = v; }
  std::string SessionField() const { return FAutoSessionField.empty() ? "ID" : FAutoSessionField; }
  TPxSessionMode AutoSessionMode() const { return FAutoSessionMode; }
  void setAutoSessionMode(TPxSessionMode v) { FAutoSessionMode = v; }
  int EncryptionKey() const { return FEncryptionKey; }
  void setEncryptionKey(int v);                                // throws EPxInfo when negative
  bool ForceEncryption() const { return FForceEncryption; }
  void setForceEncryption(bool v);
  TPxEncryptionMode EncryptionMode() const { return FEncryptionMode; }
  void setEncryptionMode(TPxEncryptionMode v) { FEncryptionMode = v; }
  const std::string& SecureKey() const { return FSecureKey; }  // bytes (one per code unit)
  void setSecureKey(const std::string& v) { FSecureKey = v; }
  int RSAKey() const { return FRSAKey; }
  void setRSAKey(int v) { FRSAKey = v; }
  bool AutoLogin() const { return FAutoLogin; }
  void setAutoLogin(bool v);
  int AutoRepost() const { return FAutoRepost; }
  void setAutoRepost(int v) { FAutoRepost = v; }
  bool HyperThreading() const { return FHyperThreading; }
  void setHyperThreading(bool v) { FHyperThreading = v; }
  TPxCompression Compression() const { return FCompression; }
  void setCompression(TPxCompression v) { FCompression = v; }
  TPxDataFormat DataFormat() const { return FDataFormat; }
  void setDataFormat(TPxDataFormat v);  // fmt_PX only
  TPxDataReqMode DataReqMode() const { return FDataReqMode; }
  void setDataReqMode(TPxDataReqMode v);  // req_contentBodyALL only
  int AutoSessionsPing() const { return FAutoSessionsPing; }
  void setAutoSessionsPing(int v);  // 0 only
  TPxObjectLinks ObjectLinks() const { return FObjectLinks; }
  void setObjectLinks(TPxObjectLinks v);  // ol_None only
  const std::string& DataContentType() const { return FDataContentType; }
  void setDataContentType(const std::string& v);  // throws on control characters
  const std::string& DataCustomQuery() const { return FDataCustomQuery; }
  void setDataCustomQuery(const std::string& v);  // empty only
  bool AutoSyncEvents() const { return FAutoSyncEvents; }
  void setAutoSyncEvents(bool v) { FAutoSyncEvents = v; }

  // The main thread (not owned). With AutoSyncEvents events run through it;
  // deferred results are posted to it when set, else to a module-owned thread.
  TPxEventSync* EventSync = nullptr;

  // HTTP status of the last response that fired OnResponseError (0: unreadable body).
  int LastResponseStatus() const { return FLastStatus.load(); }

  // --- events
  TPxNotifyEvent OnBeginRequest, OnPeekResponse, OnResponseDone, OnResponseAbort, OnRepostCheck, OnConnectLost, OnSessionOpen, OnSessionClose, OnSessionExpired, OnResponseError,
      OnEncryptNotSupported, OnEncryptRequired, OnEncryptWrongKey;
  TPxFunctionPrepareEvent OnLogin;
  TPxResultEvent OnLoginResult, OnLoginAborted, OnPrepareCall, OnResultReady;
  TPxResultErrorEvent OnResultError;

  // --- calls
  TPxValue& Data();
  TPxFunctionInfo* Prepare(PxTextView functionName);
  TPxFunctionInfo* Param();
  void Call(TPxResult* handler = nullptr, bool fromInsideEvent = false, TPxHttpConnection* sender = nullptr);
  void StartCalls();
  void Post(bool fromInsideEvent = false, TPxHttpConnection* sender = nullptr);
  void CancelCalls();
  // Calls Data and waits; the result belongs to the caller. Throws EPxExecuteError.
  std::unique_ptr<TPxValue> Execute(std::chrono::milliseconds timeout = std::chrono::milliseconds(30000));
  bool WaitForCompletion(std::chrono::milliseconds timeout = std::chrono::hours(24 * 365));
  void ResetLogin();
  // From OnRepostCheck only: re-post the request that is about to be given up.
  void RepostCurrent() { FRepostRequested = true; }
  // Waits until deferred results are delivered and nothing is pending; the
  // owner destroys the module afterwards.
  void Release();

 private:
  struct CallData;
  struct Deferred;
  CallData& ThreadData();
  void SendBatch(CallData& d, bool fromInsideEvent, TPxHttpConnection* sender);
  std::shared_ptr<TPxHttpRequest> PostBatch(std::vector<TPxClientCall> calls, bool afterCurrent);
  void DropConnection();

  // Worker-side steps.
  TPxBeginAction BeginRequest(const std::shared_ptr<TPxHttpRequest>& req);
  TPxBeginAction WriteCalls(const std::shared_ptr<TPxHttpRequest>& req);
  void WriteSessionParam(TPxHttpRequest& req, TPxClientRequestInfo& info);
  bool HandleStatus(const std::shared_ptr<TPxHttpRequest>& req, TPxHttpResponse& res);
  void Repost(const std::shared_ptr<TPxHttpRequest>& target);
  void HandleResponse(const std::shared_ptr<TPxHttpRequest>& req, TPxHttpResponse& res);
  void HandleFailure(const std::shared_ptr<TPxHttpRequest>& req, TPxTransportFailure failure);
  void HandleHandshakeAnswer(const std::shared_ptr<TPxHttpRequest>& req, TPxHttpResponse& res);
  void DeliverResults(const std::shared_ptr<TPxHttpRequest>& req, std::string_view text);
  // The request whose failure counts: the one a handshake/login was sent for.
  std::shared_ptr<TPxHttpRequest> Accountable(const std::shared_ptr<TPxHttpRequest>& req);
  void RepostCheck(const std::shared_ptr<TPxHttpRequest>& req, const std::string& error, int code);
  void GiveUp(const std::shared_ptr<TPxHttpRequest>& req, const std::string& reason, int code);
  TPxHttpConnection& Conn();  // the connection of the running event
  void ApplySessionCookie(TPxClientRequestInfo& info, const TPxHttpResponse& res, bool& closeAfter);
  void CloseSession();
  void DropCrypt();
  void Fire(const TPxNotifyEvent& ev);
  void Sync(const std::function<void()>& fn);
  void Defer(std::weak_ptr<TPxResult::Link> handler, std::unique_ptr<TPxValue> data,
             std::unique_ptr<TPxValue> result);
  std::shared_ptr<TPxHttpRequest> MakeRequest(TPxClientRequestInfo::Kind kind);

  std::string FModuleFileName, FModuleHost, FAutoSessionField, FSecureKey, FDataContentType, FDataCustomQuery;
  bool FAutoSessions = false, FForceEncryption = false, FAutoLogin = false, FHyperThreading = false,
       FAutoSyncEvents = false;
  TPxSessionMode FAutoSessionMode = rsm_Query;
  int FEncryptionKey = 0, FRSAKey = 0, FAutoRepost = 0, FAutoSessionsPing = 0;
  TPxEncryptionMode FEncryptionMode = rem_Basic;
  TPxCompression FCompression = cNone;
  TPxDataFormat FDataFormat = fmt_PX;
  TPxDataReqMode FDataReqMode = req_contentBodyALL;
  TPxObjectLinks FObjectLinks = ol_None;

  TPxHttpConnection::Settings FSettings;
  std::mutex FConnMu;
  std::unique_ptr<TPxHttpConnection> FConnection;

  std::mutex FDataMu;  // the per-thread table
  std::unique_ptr<CallData> FMainData;
  std::map<std::thread::id, std::unique_ptr<CallData>> FThreadData;

  std::atomic<bool> FResetLogin{false};
  std::atomic<bool> FTerminating{false};
  std::atomic<int> FLastStatus{0};
  bool FRepostRequested = false;        // worker thread only
  bool FEncryptionOff = false;          // worker thread only: server declined, not forced
  std::unique_ptr<TPxResult> FLoginHandler;

  std::unique_ptr<Deferred> FDeferred;
};

}  // namespace px
