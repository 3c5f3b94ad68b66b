// The gateway client in three layers:
//   TAbsGateClient    the registered modules, the remote-user records, the user
//                     lists, the events and the event call;
//   TPxGateCli        the protocol over two remote-call clients: start, login,
//                     the Get loop, the Put chain with its outgoing batch,
//                     parameters, logout, the error and fatal paths;
//   TPxHttpGateClient the two HTTP connections' settings.
//
// Threads: settings and Active are used from the application's (main) thread.
// Responses are handled on the connections' worker threads, which also call the
// modules' slots; events reach the application through CallEvent (on the main
// thread through EventSync when AutoSyncEvents is on, the worker waiting). The
// queueing operations (SendToUser ...) may be called from any thread. Two locks:
// FMu (logged-in flag, counter, sender flags, outgoing batch) and the remote lock
// (remote-user records); neither is held while calling out.
// Destruction logs nothing out: it stops both connections (callbacks still
// waiting on the main thread are let through without reaching the application).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "gateway/peer_budget.h"
#include "gateway/pmodule.h"
#include "gateway/remote_users.h"
#include "rpc/client_module.h"
#include "rpc/event_sync.h"

namespace px {

enum TpxpCompressLevel { pxpCompNormal, pxpCompMax, pxpCompFast, pxpCompOff };
enum TPxPHttpConnStatus { pxcOpen, pxcSending, pxcReceiving, pxcError, pxcClosed };
enum PxIPV { px_IPv4, px_IPv6 };

class TAbsGateClient;
using TPxGateEvent = std::function<void(TAbsGateClient* Sender)>;
using TPxGateDataEvent = std::function<void(TAbsGateClient* Sender, TPxValue* Data)>;
using TPxGateMsgEvent = std::function<void(TAbsGateClient* Sender, const PxText& Msg)>;
using TPxGateUserEvent = std::function<void(TAbsGateClient* Sender, const PxText& User)>;
using TPxGateGroupEvent = std::function<void(TAbsGateClient* Sender, const PxText& Group, const PxText& User)>;
using TPxHttpGateClientEvent = std::function<void(TAbsGateClient* Sender, TPxPHttpConnStatus Status)>;

// A sorted list of user names (ASCII case-insensitive), entries trimmed.
using TPxUserList = std::set<PxText, FoldedLess>;

class TAbsGateClient {
 public:
  TAbsGateClient();
  virtual ~TAbsGateClient();
  TAbsGateClient(const TAbsGateClient&) = delete;
  TAbsGateClient& operator=(const TAbsGateClient&) = delete;

  // --- settings
  virtual bool Active() const = 0;
  virtual void setActive(bool v) = 0;
  virtual PxText LoginUserName() const = 0;
  virtual void setLoginUserName(const PxText& v) = 0;
  virtual bool GParamsLoaded() const = 0;
  virtual void setGParamsLoaded(bool v) = 0;
  virtual bool UserVisible() const = 0;
  virtual void setUserVisible(bool v) = 0;
  virtual bool UserNotify() const = 0;
  virtual void setUserNotify(bool v) = 0;
  bool GwStoreParams() const { return FGwStoreParams; }
  void setGwStoreParams(bool v) { FGwStoreParams = v; }
  bool GRestrictAccess() const;
  void setGRestrictAccess(bool v);
  TPxUserList GUsers() const;
  void setGUsers(const std::vector<PxText>& names);
  TPxUserList GSuperUsers() const;
  void setGSuperUsers(const std::vector<PxText>& names);
  // In the user list: GRestrictAccess off, or the name is in GUsers.
  bool IsUser(const PxText& name) const;
  bool IsSuperUser(const PxText& name) const;

  // The main thread (not owned); used when AutoSyncEvents is on.
  TPxEventSync* EventSync() const { return FEventSync; }
  void setEventSync(TPxEventSync* v) { FEventSync = v; }
  bool AutoSyncEvents() const { return FAutoSyncEvents; }
  void setAutoSyncEvents(bool v) { FAutoSyncEvents = v; }

  // --- operations for modules and the application
  virtual bool canSendNext() = 0;
  virtual void ParamSet(TPxHttpConnection* sender, const PxText& name, std::unique_ptr<TPxValue> value) = 0;
  virtual void ParamAdd(TPxHttpConnection* sender, const PxText& name, std::unique_ptr<TPxValue> value) = 0;
  virtual void ParamDel(TPxHttpConnection* sender, const PxText& name, std::unique_ptr<TPxValue> value) = 0;
  virtual void LockSender(TPxHttpConnection* sender) = 0;
  virtual void UnLockSender(TPxHttpConnection* sender) = 0;
  virtual void SendPing(TPxHttpConnection* sender) = 0;
  // Gives the modules their chance to send now; unlike SendPing, a Put goes only when
  // something was queued.
  virtual void RunSendCycle(TPxHttpConnection* sender) = 0;
  virtual void SendToUser(TPxHttpConnection* sender, const PxText& user, std::unique_ptr<TPxFunctionInfo> msg) = 0;
  virtual void SendToMyGroup(TPxHttpConnection* sender, const PxText& group,
                             std::unique_ptr<TPxFunctionInfo> msg) = 0;
  virtual void AddUserToMyGroup(TPxHttpConnection* sender, const PxText& user, const PxText& group) = 0;
  virtual void RemoveUserFromMyGroup(TPxHttpConnection* sender, const PxText& user, const PxText& group) = 0;
  virtual void DisbandMyGroup(TPxHttpConnection* sender, const PxText& group) = 0;
  virtual void LeaveUserGroup(TPxHttpConnection* sender, const PxText& owner, const PxText& group) = 0;
  // Runs fn as an event: on the main thread (worker waiting) with AutoSyncEvents
  // when called off it, else directly. Exceptions from fn are swallowed.
  void CallEvent(TPxHttpConnection* sender, const std::function<void()>& fn);

  std::unique_ptr<TPxRecord> GetRemoteUserInfo(const PxText& user) const;  // a copy; empty when none
  int RemoteUserCount(const PxText& user) const;

  const TPxPModuleList& Modules() const { return FModules; }

  // Operational log lines ("GET: ...", "SEND Prepare: ..."); called on any
  // thread, directly (not through the event call). Unset: not logged.
  std::function<void(const std::string& line)> OnLog;

  // --- events
  TPxGateEvent OnLogIn, OnLogOut;
  // Logged in again on a new gateway session during a running login (the gateway lost
  // or dropped the old one); the start calls went again and the modules got DoResume.
  TPxGateEvent OnResume;
  TPxGateDataEvent OnStart, OnParams;
  TPxGateMsgEvent OnError, OnFatalError;
  // The gateway refused rows of a Put (queue full, not a group of ours ...).
  TPxGateMsgEvent OnRowsRefused;
  TPxGateUserEvent OnUserLoggedIn, OnUserLoggedOut;
  TPxGateGroupEvent On_UserJoinedMyGroup, On_UserLeftMyGroup, On_JoinedUsersGroup, On_LeftUsersGroup;

 protected:
  friend class TPxPModule;
  void RegisterModule(TPxPModule* m);
  // Returns once no other thread can still reach m through a snapshot taken
  // before: a module leaving (its destructor) is never called half-gone. A
  // snapshot whose thread waits for the main thread in CallEvent does not hold
  // the main thread up; it skips m from then on.
  void UnregisterModule(TPxPModule* m);

  // The registered modules as they stood when taken, for calling their slots
  // without the lock; iterating skips modules that have left since.
  class TModuleSnapshot {
   public:
    explicit TModuleSnapshot(const TAbsGateClient& owner);
    ~TModuleSnapshot();
    TModuleSnapshot(const TModuleSnapshot&) = delete;
    TModuleSnapshot& operator=(const TModuleSnapshot&) = delete;

    class iterator {
     public:
      iterator(const TModuleSnapshot& snap, std::size_t i) : FSnap(snap), FIndex(snap.SkipGone(i)) {}
      TPxPModule* operator*() const { return FSnap.FItems[FIndex]; }
      iterator& operator++() {
        FIndex = FSnap.SkipGone(FIndex + 1);
        return *this;
      }
      bool operator!=(const iterator& o) const { return FIndex != o.FIndex; }

     private:
      const TModuleSnapshot& FSnap;
      std::size_t FIndex;
    };
    iterator begin() const { return iterator(*this, 0); }
    iterator end() const { return iterator(*this, FItems.size()); }

   private:
    std::size_t SkipGone(std::size_t i) const;
    const TAbsGateClient& FOwner;
    std::uint64_t FTicket;
    std::vector<TPxPModule*> FItems;
  };
  TModuleSnapshot ModuleSnapshot() const { return TModuleSnapshot(*this); }
  // Detaches every module (destructors of concrete clients call it first).
  void DetachModules();

  // Stores the gateway's user lists (from "User.Get") without writing back.
  void LoadUserLists(const TPxRecord& params);
  // Store one parameter change (implemented by the protocol layer).
  void StoreListChange(const PxText& param, const TPxUserList& before, const TPxUserList& after);

  void ClearRemoteUsers();
  void UserUp(const PxText& user, const TPxRecord* info);
  void UserDown(const PxText& user);

  void Log(const char* tag, const std::string& text);
  // Runs fn; on the main thread with an EventSync, on a helper thread while the
  // main thread lets waiting workers through (stopping connections joins them).
  void RunPumping(const std::function<void()>& fn);

  std::atomic<bool> FDestroying{false};
  std::atomic<int> FQuiet{0};  // > 0: stopping on purpose, nothing is reported
  bool FLoading = false;  // "being loaded from its stored form": parameter writes are skipped

 private:
  // Marks (or unmarks) this thread's snapshots as waiting for the main thread.
  void ParkSnapshots(int delta) const;

  mutable std::mutex FModulesMu;
  mutable std::condition_variable FModulesCv;  // a snapshot ended or parked
  TPxPModuleList FModules;
  struct TSnapshotTicket {
    std::thread::id thread;
    int parked = 0;
  };
  mutable std::map<std::uint64_t, TSnapshotTicket> FSnapshots;  // live snapshots by age
  mutable std::uint64_t FNextSnapshot = 0;
  TPxRemoteUsers FRemoteUsers;
  mutable std::mutex FListMu;
  bool FGRestrictAccess = false;
  TPxUserList FGUsers, FGSuperUsers;
  bool FGwStoreParams = false;
  bool FAutoSyncEvents = false;
  TPxEventSync* FEventSync = nullptr;
};

class TPxGateCli : public TAbsGateClient {
 public:
  TPxGateCli();
  ~TPxGateCli() override;

  bool Active() const override;
  void setActive(bool v) override;
  PxText LoginUserName() const override;
  void setLoginUserName(const PxText& v) override;
  PxText LoginPassword() const;
  void setLoginPassword(const PxText& v);
  // Reading creates an empty record when there is none, so it can be filled in place.
  TPxRecord* LoginUserInfo();
  void setLoginUserInfo(const TPxRecord* info);
  bool GParamsLoaded() const override;
  void setGParamsLoaded(bool v) override;
  bool UserVisible() const override;
  void setUserVisible(bool v) override;
  bool UserNotify() const override;
  void setUserNotify(bool v) override;

  TpxpCompressLevel DataCompress() const { return FDataCompress; }
  void setDataCompress(TpxpCompressLevel v) { FDataCompress = v; }
  int DataEncrypt() const { return FDataEncrypt; }
  void setDataEncrypt(int v);
  bool DataForceEncrypt() const { return FDataForceEncrypt; }
  void setDataForceEncrypt(bool v);
  PxText DataSecureKey() const { return FDataSecureKey; }
  void setDataSecureKey(const PxText& v);
  int RetryFirstLogin() const { return FRetryFirstLogin; }
  void setRetryFirstLogin(int v) { FRetryFirstLogin = v; }
  int RetryOtherCalls() const { return FRetryOtherCalls; }
  void setRetryOtherCalls(int v) { FRetryOtherCalls = v; }
  // Adds this installation's proof of identity to the copy of LoginUserInfo that one login
  // carries: called for every "Login"/"ReLogin" as it is built, on that connection's worker
  // thread, with the gateway session it goes out on and the login name. Not called while the
  // connection has no session yet (no encryption handshake). Unset: the record goes as it is.
  using LoginSigner = std::function<void(TPxRecord& info, const std::string& sessionId, const PxText& user)>;
  void setLoginSigner(LoginSigner signer);

  bool canSendNext() override;
  void ParamSet(TPxHttpConnection* sender, const PxText& name, std::unique_ptr<TPxValue> value) override;
  void ParamAdd(TPxHttpConnection* sender, const PxText& name, std::unique_ptr<TPxValue> value) override;
  void ParamDel(TPxHttpConnection* sender, const PxText& name, std::unique_ptr<TPxValue> value) override;
  void LockSender(TPxHttpConnection* sender) override;
  void UnLockSender(TPxHttpConnection* sender) override;
  void SendPing(TPxHttpConnection* sender) override;
  void RunSendCycle(TPxHttpConnection* sender) override { TrySend(sender); }
  void SendToUser(TPxHttpConnection* sender, const PxText& user, std::unique_ptr<TPxFunctionInfo> msg) override;
  void SendToMyGroup(TPxHttpConnection* sender, const PxText& group, std::unique_ptr<TPxFunctionInfo> msg) override;
  void AddUserToMyGroup(TPxHttpConnection* sender, const PxText& user, const PxText& group) override;
  void RemoveUserFromMyGroup(TPxHttpConnection* sender, const PxText& user, const PxText& group) override;
  void DisbandMyGroup(TPxHttpConnection* sender, const PxText& group) override;
  void LeaveUserGroup(TPxHttpConnection* sender, const PxText& owner, const PxText& group) override;

  // The put connection's remote-call client (the application's server functions use it).
  TPxClientModule& PutClient() { return *FPut; }
  TPxClientModule& GetClient() { return *FGet; }
  // Last value of the message counter (1..99; 0 after a reset).
  int MessageCounter() const;
  std::string LoginID() const;

  // Nothing is queued for sending and no Put is on its way (for programs that log out right
  // after sending).
  bool Flushed() const;
  // A Put is on its way. Other calls on the put connection (server functions) must not be
  // prepared meanwhile: LockSender, wait for this to end, call, UnLockSender.
  bool Sending() const;

  // What other users' batches may cost (limits, penalty); see peer_budget.h.
  TPxPeerBudgets& PeerBudgets() { return FBudgets; }

  // Drops both connections and their queues.
  void Disconnect();
  // Drops the queued requests and disconnects both at once, without reporting them.
  void Stop();

 protected:
  // Applies the transport settings to both remote-call clients (drops the connections).
  virtual void ApplyTransport(TPxClientModule& m) = 0;
  virtual void ConnStatus(bool /*getConn*/, TPxPHttpConnStatus /*status*/) {}
  void ReapplyTransport();

 private:
  struct Conn;  // per connection: the remote-call client's last error code
  void Reset();
  void StartSequence();
  void CallStart(TPxHttpConnection* sender, bool inside);
  void PostGet(TPxHttpConnection* sender);
  void TrySend(TPxHttpConnection* sender);
  bool PutKeepAliveDue() const;
  void SendCycle(TPxHttpConnection* sender);
  void ModulesSendLoop(TPxHttpConnection* sender);
  void PackLastLocked();
  void PackRow(TPxDataSet& batch, const TPxValue& pending) const;
  TPxDataSet& NewRowLocked();
  int NextCounterLocked();
  void LogoutNow();
  void ErrorPath(TPxHttpConnection* sender, const PxText& msg, bool fatal);
  void ConnectionGivenUp(TPxHttpConnection* sender, bool getConn);
  void LoginResult(TPxHttpConnection* sender, TPxValue* result, bool getConn);
  void ResumeAfterRelogin(TPxHttpConnection* sender);
  void OnGetResult(TPxHttpConnection* sender, TPxValue* result);
  void HandleGetRecord(TPxHttpConnection* sender, TPxRecord& rec);
  void HandleItem(TPxHttpConnection* sender, const PxText& from, TPxValueObject* item, const PxText& self);
  void DeliverBatch(TPxHttpConnection* sender, const PxText& from, const PxString& packed);
  // The batch's node within from's budget; nullptr when dropped (or empty).
  PxNode DecodeBatch(const PxText& from, const PxString& packed);
  void OverBudget(const PxText& from, const std::string& why);
  // Group relations decide whose batches are a peer's; they start afresh with each login.
  void NoteRelation(const PxText& user, bool on);
  void OnPutResult(TPxHttpConnection* sender, TPxValue* result);
  void OnStartResult(TPxHttpConnection* sender, TPxValue* data, TPxValue* result);
  void OnParamsResult(TPxHttpConnection* sender, TPxValue* result);
  void CallParam(TPxHttpConnection* sender, const char16_t* fn, const PxText& name, std::unique_ptr<TPxValue> value);
  void FillLogin(TPxHttpConnection* sender, TPxValue* data);
  void SetupModule(TPxClientModule& m, bool getConn);
  bool Quiet() const { return FQuiet.load() > 0 || FDestroying.load(); }
  void LoggedIn(TPxHttpConnection* sender, const PxText& user, const TPxRecord* info);
  void LoggedOut(TPxHttpConnection* sender, const PxText& user);
  std::string ErrorText(int code) const;
  void WaitIdle(TPxClientModule& m, std::chrono::milliseconds timeout);

  std::unique_ptr<TPxClientModule> FGet, FPut;
  std::unique_ptr<TPxResult> FGetRes, FPutRes, FStartRes, FLogoutRes, FParamsRes, FParamRes;

  mutable std::mutex FMu;
  bool FLoggedIn = false, FStarting = false, FParamsLoaded = false;
  bool FResuming = false;  // start calls sent again after a re-login: no second Get
  int FCounter = 0;
  bool FSending = false, FSentNext = false;
  // A cycle asked for while one ran (a module's timer firing mid-cycle): that cycle runs the
  // modules again before it ends, or the wake-up would be lost until some other traffic.
  bool FCycleWanted = false;
  int FSenderLock = 0;
  // After a Get answer an empty Put goes only when none went for this long: well inside the
  // gateway's session idle time, and at least once per quiet long poll.
  static constexpr std::chrono::seconds kPutKeepAlive{20};
  std::chrono::steady_clock::time_point FLastPut{};
  std::unique_ptr<TPxDataSet> FBatch;
  std::unique_ptr<TPxValue> FPending;  // messages of the last row, not yet packed
  PxText FLastTo;
  bool FLastIsGroup = false;
  std::string FLoginID;
  std::atomic<int> FErrGet{-1}, FErrPut{-1};
  std::atomic<bool> FGetRefused{false}, FPutRefused{false};
  TPxPeerBudgets FBudgets;
  std::string FBudgetLogin;  // the login ID the relations belong to (get worker only)

  mutable std::mutex FSettingsMu;
  PxText FLoginUserName, FLoginPassword;
  std::unique_ptr<TPxRecord> FLoginUserInfo;
  bool FUserVisible = false, FUserNotify = false;
  TpxpCompressLevel FDataCompress = pxpCompNormal;
  int FDataEncrypt = 0;
  bool FDataForceEncrypt = false;
  PxText FDataSecureKey;
  int FRetryFirstLogin = 0, FRetryOtherCalls = 0;
  LoginSigner FLoginSigner;
};

class TPxHttpGateClient : public TPxGateCli {
 public:
  TPxHttpGateClient();
  ~TPxHttpGateClient() override;

  std::string GateAddr() const { return FGateAddr; }
  void setGateAddr(const std::string& v);
  std::string GatePort() const { return FGatePort; }
  void setGatePort(const std::string& v);
  PxIPV GateIPV() const { return FGateIPV; }
  void setGateIPV(PxIPV v);
  std::string Gate_ISAPI() const { return FGateISAPI; }
  void setGate_ISAPI(const std::string& v);
  int Gate_Timeout() const { return FGateTimeout; }
  void setGate_Timeout(int seconds);
  // Delay between reconnect attempts [2000 ms].
  int ReconnectDelay() const { return FReconnectDelay; }
  void setReconnectDelay(int ms);
  // Proxy settings are kept; this transport connects directly.
  bool Gate_Proxy() const { return FGateProxy; }
  void setGate_Proxy(bool v);
  std::string Gate_ProxyAddr, Gate_ProxyBypass, Gate_ProxyUserName, Gate_ProxyPassword;
  // https to the gateway, its certificate and host name verified against Gate_CAFile (PEM)
  // or, when that is empty, the system trust store.
  bool Gate_SSL() const { return FGateSSL; }
  void setGate_SSL(bool v);
  std::string Gate_CAFile() const { return FGateCAFile; }
  void setGate_CAFile(const std::string& v);
  bool Gate_WinHttp = false;
  bool MultiThreaded() const { return true; }
  void setMultiThreaded(bool) {}
  bool Connected();
  void setConnected(bool v);
  // The request path: "/$rdgate", or the trimmed Gate_ISAPI followed by "/gate".
  std::string RequestPath() const;

  TPxHttpGateClientEvent OnStatusGet, OnStatusPut;
  // How often the get connection has gone to pxcError so far. Read from any thread: an owner
  // that only watches for failures need not take OnStatusGet, which reaches the main thread
  // several times per Get.
  std::uint64_t GetConnectionErrors() const { return FGetErrors.load(); }

 protected:
  void ApplyTransport(TPxClientModule& m) override;
  void ConnStatus(bool getConn, TPxPHttpConnStatus status) override;

 private:
  std::string FGateAddr, FGatePort, FGateISAPI, FGateCAFile;
  PxIPV FGateIPV = px_IPv4;
  int FGateTimeout = 30, FReconnectDelay = 2000;
  bool FGateProxy = false, FGateSSL = false;
  std::atomic<std::uint64_t> FGetErrors{0};
};

}  // namespace px
