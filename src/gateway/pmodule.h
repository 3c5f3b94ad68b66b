// TPxPModule: the base of every gateway module (desktop, file transfer, chat),
// and TPxPModuleList, the ordered module list of clients and modules.
//
// A module is attached to one gateway client (setClient), which calls its slots
// for every notification and message, in registration order, on the
// connection's worker thread ("sender"): receive slots on the get connection,
// the sending cycle on the put connection, so two slots may run at once. The
// module lock CS guards subscribers (and the concrete module's shared state);
// the remote lock guards the remote-user records. Callbacks to the application
// go only through CallEvent (main thread with the client's AutoSyncEvents), with
// no module lock held. A module without a client fires no callbacks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rpc/event_sync.h"
#include "rpc/http_connection.h"
#include "gateway/remote_users.h"
#include "values/values.h"

namespace px {

class TAbsGateClient;
class TPxPModule;

// Base of the gateway components (modules and their UI links).
class TPxGateComponent {
 public:
  virtual ~TPxGateComponent() = default;
  PxText Version_Gate() const { return u"v1.0 (2026.Q4)"; }
  void setVersion_Gate(const PxText&) {}
};

// Ordered, without duplicates: adding a module already listed moves it to the end.
// Not thread-safe by itself (its owner locks).
class TPxPModuleList {
 public:
  void Add(TPxPModule* m);
  bool Remove(TPxPModule* m);
  // Throws EPxInfo "TPxPModuleList.Get returned NIL" for an index out of range.
  TPxPModule* Get(int index) const;
  int Count() const { return static_cast<int>(FItems.size()); }
  bool Contains(const TPxPModule* m) const;
  const std::vector<TPxPModule*>& Items() const { return FItems; }

 private:
  std::vector<TPxPModule*> FItems;
};

using TPxPModuleUserAccessEvent = std::function<void(TPxPModule* Sender, const PxText& User, bool& Allow)>;
using TPxPModuleUserEvent = std::function<void(TPxPModule* Sender, const PxText& User)>;
// The local user's decision; callable from any thread, once (later calls do nothing).
using TPxAccessAnswer = std::function<void(bool Allow)>;
// Starts a question and returns at once; Answer is called when it is decided.
using TPxPModuleAccessLaterEvent =
    std::function<void(TPxPModule* Sender, const PxText& User, TPxAccessAnswer Answer)>;

class TPxPModule : public TPxGateComponent {
 public:
  TPxPModule();
  // Unlinks the linked modules, then leaves the client. A concrete module must
  // call setClient(nullptr) in its own destructor so no slot reaches a half-gone object.
  ~TPxPModule() override;
  TPxPModule(const TPxPModule&) = delete;
  TPxPModule& operator=(const TPxPModule&) = delete;

  TAbsGateClient* Client() const;
  void setClient(TAbsGateClient* client);

  void AddModule(TPxPModule* m);
  void RemModule(TPxPModule* m);
  const TPxPModuleList& LinkedModules() const { return FLinked; }

  // Subscribers (under CS).
  bool IsSubscriber(const PxText& user) const;
  bool SetSubscriber(const PxText& user, bool value);
  int SubscriberCount() const;
  std::vector<PxText> SubscriberNames() const;

  // Remote user records (under the remote lock).
  std::unique_ptr<TPxRecord> GetRemoteUserInfo(const PxText& user) const;  // a copy; empty when none
  void SetRemoteUserInfo(const PxText& user, const TPxRecord* info);
  int RemoteUserCount(const PxText& user) const;

  void RaiseUserJoined(TPxHttpConnection* sender, const PxText& user, const TPxRecord* info);
  void RaiseUserLeft(TPxHttpConnection* sender, const PxText& user);
  bool AskAccess(TPxHttpConnection* sender, const PxText& user);
  // Asks without holding up the connection, so those already admitted keep being served while
  // the local user decides. With OnQueryAccessLater set, it is called on the main thread
  // (posted; nobody waits) and `answered` runs with its answer on the answering thread,
  // unless the module was reset or left its client meanwhile (then never: nobody gets in on
  // an answer to an old question). Without it: answered(AskAccess(...)) at once.
  void AskAccessLater(TPxHttpConnection* sender, const PxText& user, std::function<void(bool)> answered);
  // Runs fn through the client's event call; nothing without a client. On the main thread, fn
  // counts as inside the UI-link notifications its caller is inside (pmodule_link.h).
  void CallEvent(TPxHttpConnection* sender, const std::function<void()>& fn);
  // Like CallEvent without waiting: fn is queued for the main thread where CallEvent would wait
  // for it, else run at once; nothing without a client. Queued, fn runs after the caller
  // returned, so it must find out itself whether what it uses is still there.
  // False (fn dropped) without a client.
  bool PostEvent(std::function<void()> fn);
  // The client's main thread, for waits that must let its queued work run; none without one.
  TPxEventSync* MainThread() const;

  // Stores the "GAllow" settings on the gateway (see StoreGParam).
  bool GwStoreParams() const { return FGwStoreParams; }
  void setGwStoreParams(bool v) { FGwStoreParams = v; }

  TPxPModuleUserAccessEvent OnQueryAccess;
  // Preferred to OnQueryAccess by modules that park requests (AskAccessLater).
  TPxPModuleAccessLaterEvent OnQueryAccessLater;
  TPxPModuleUserEvent OnUserJoined, OnUserLeft;
  // Operational lines of the module, called on the thread that writes them (no lock held).
  // Unset: the client's OnLog.
  std::function<void(const std::string& line)> OnLog;

  // --- slots, called by the client
  virtual void ResetState();
  virtual void UnlinkModule(TPxPModule* module);
  virtual bool SenderLoopCheck(TPxHttpConnection* sender);
  virtual void SenderLoopPrepare(TPxHttpConnection* sender);
  virtual void SenderLoopExecute(TPxHttpConnection* sender);
  virtual void DoLogIn(TPxHttpConnection* sender);
  virtual void DoLogOut(TPxHttpConnection* sender);
  virtual void DoError(TPxHttpConnection* sender, const PxText& msg);
  virtual void DoFatalError(TPxHttpConnection* sender, const PxText& msg);
  virtual void DoStart(TPxHttpConnection* sender, TPxValue* data);
  virtual void DoParams(TPxHttpConnection* sender, TPxRecord* params);
  virtual void DoReceiveStart(TPxHttpConnection* sender);
  virtual void DoUserLoggedIn(TPxHttpConnection* sender, const PxText& user, const TPxRecord* info);
  virtual void DoUserLoggedOut(TPxHttpConnection* sender, const PxText& user);
  virtual void DoUserJoinedMyGroup(TPxHttpConnection* sender, const PxText& group, const TPxRecord* info,
                                   const PxText& user);
  virtual void DoUserLeftMyGroup(TPxHttpConnection* sender, const PxText& group, const PxText& user);
  virtual void DoJoinedUsersGroup(TPxHttpConnection* sender, const PxText& group, const TPxRecord* info,
                                  const PxText& user);
  virtual void DoLeftUsersGroup(TPxHttpConnection* sender, const PxText& group, const PxText& user);
  virtual void DoDataFromUser(TPxHttpConnection* sender, const PxText& user, TPxFunctionInfo& msg);
  virtual void DoReceiveStop(TPxHttpConnection* sender);
  // The client logged in again on a new gateway session during a running login: the
  // gateway may have lost this login's groups and contacts. Local state is kept; a
  // module asks again for whatever it had (groups it owned, sessions it was in).
  virtual void DoResume(TPxHttpConnection* sender);

 protected:
  // A "GAllow" setting changed: with GwStoreParams and a client, store it as the
  // Boolean parameter `name` holding the negated value.
  void StoreGParam(const PxText& name, bool settingValue);
  // The setting read back from a parameter record: the negation of the stored
  // Boolean (missing reads false, so the setting is true).
  static bool ReadGParam(const TPxRecord& params, const PxText& name);

  // Writes an operational line to OnLog, or else to the client's OnLog.
  void log(const std::string& line);

  void UserUp(const PxText& user, const TPxRecord* info);
  void UserDown(const PxText& user);

  mutable std::recursive_mutex CS;

 private:
  friend class TAbsGateClient;
  // Outlives the module: late answers find the round moved on. Recursive: an answer may come
  // from inside the question's own handler.
  struct TAnswerGate {
    std::recursive_mutex mu;
    std::uint64_t round = 0;
  };
  void EndQuestions();
  std::shared_ptr<TAnswerGate> FAnswers = std::make_shared<TAnswerGate>();
  mutable std::mutex FClientMu;
  TAbsGateClient* FClient = nullptr;
  TPxPModuleList FLinked;
  TPxRecord FSubscribers;
  int FSubscriberCount = 0;
  TPxRemoteUsers FRemoteUsers;
  bool FGwStoreParams = false;
};

}  // namespace px
