#include "rpc/client_module.h"

#include "rpc/client_module_internal.h"

namespace px {

using namespace detail;
thread_local TPxHttpConnection* detail::tCurrent = nullptr;

struct TPxClientModule::CallData {
  TPxValue Data;
  std::vector<TPxClientCall> Batch;
  int Level = 0;
  std::weak_ptr<TPxHttpRequest> LastPosted;  // for Execute to cancel on time-out
};

// Results whose handler asked to be called later, in arrival order.
struct TPxClientModule::Deferred {
  struct Item {
    std::weak_ptr<TPxResult::Link> Handler;
    std::unique_ptr<TPxValue> Data, Result;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Item> queue;
  bool stop = false;
  int inFlight = 0;
  std::thread thread;

  void DeliverOne() {
    Item item;
    {
      std::lock_guard lock(mu);
      if (queue.empty()) return;
      item = std::move(queue.front());
      queue.pop_front();
      ++inFlight;
    }
    try {
      TPxResult::Invoke(item.Handler, TPxResult::Kind::Return, nullptr, item.Data.get(), item.Result.get());
    } catch (...) {
      // A deferred handler has nobody left to report to.
    }
    std::lock_guard lock(mu);
    --inFlight;
    cv.notify_all();
  }
};

TPxClientModule::TPxClientModule()
    : FMainData(std::make_unique<CallData>()),
      FLoginHandler(std::make_unique<TPxResult>()),
      FDeferred(std::make_unique<Deferred>()) {
  FLoginHandler->OnReturn = [this](TPxHttpConnection* sender, TPxValue* data, TPxValue* result) {
    if (OnLoginResult) OnLoginResult(sender, data, result);
    if (sender && result && result->isType() != px_Exception && !result->isNull()) sender->Session().LoggedIn = true;
  };
  FLoginHandler->RequestAborted = [this](TPxHttpConnection* sender, TPxValue* data, TPxValue*) {
    if (OnLoginAborted) OnLoginAborted(sender, data, nullptr);
  };
}

TPxClientModule::~TPxClientModule() {
  FTerminating = true;
  DropConnection();
  {
    std::lock_guard lock(FDeferred->mu);
    FDeferred->stop = true;
  }
  FDeferred->cv.notify_all();
  if (FDeferred->thread.joinable()) FDeferred->thread.join();
}

// ---------------------------------------------------------------- transport

TPxHttpConnection& TPxClientModule::Conn() {
  // Only reached from a connection event, where tCurrent is set.
  return tCurrent ? *tCurrent : Connection();
}

void TPxClientModule::DropConnection() {
  std::unique_ptr<TPxHttpConnection> old;
  {
    std::lock_guard lock(FConnMu);
    old = std::move(FConnection);
  }
  if (old) old->Stop();
}

TPxHttpConnection& TPxClientModule::Connection() {
  std::lock_guard lock(FConnMu);
  if (!FConnection) {
    TPxHttpConnection::Events ev;
    auto self = std::make_shared<TPxHttpConnection*>(nullptr);
    ev.OnBeginRequest = [this, self](const std::shared_ptr<TPxHttpRequest>& r) {
      CurrentConnection scope(*self);
      return BeginRequest(r);
    };
    ev.OnResponse = [this, self](const std::shared_ptr<TPxHttpRequest>& r, TPxHttpResponse& res) {
      CurrentConnection scope(*self);
      HandleResponse(r, res);
    };
    ev.OnFailure = [this, self](const std::shared_ptr<TPxHttpRequest>& r, TPxTransportFailure f) {
      CurrentConnection scope(*self);
      HandleFailure(r, f);
    };
    TPxHttpConnection::Settings s = FSettings;
    s.HostHeader = FModuleHost;
    FConnection = std::make_unique<TPxHttpConnection>(s, std::move(ev));
    *self = FConnection.get();
  }
  return *FConnection;
}

void TPxClientModule::setServer(const std::string& host, const std::string& port) {
  DropConnection();
  FSettings.Host = host;
  FSettings.Port = port;
}

void TPxClientModule::setTimeout(std::chrono::milliseconds timeout) {
  DropConnection();
  FSettings.Timeout = timeout;
}

void TPxClientModule::setReconnectDelay(std::chrono::milliseconds delay) {
  DropConnection();
  FSettings.ReconnectDelay = delay;
}

void TPxClientModule::setTls(bool tls, const std::string& caFile) {
  DropConnection();
  FSettings.Tls = tls;
  FSettings.CAFile = caFile;
}

// ---------------------------------------------------------------- settings

void TPxClientModule::setModuleFileName(const std::string& v) { FModuleFileName = NormalisePath(v); }

void TPxClientModule::setModuleHost(const std::string& v) {
  if (v == FModuleHost) return;
  DropConnection();
  FModuleHost = v;
}

void TPxClientModule::setAutoSessions(bool v) {
  FAutoSessions = v;
  if (!v) {
    FEncryptionKey = 0;
    FAutoLogin = false;
    FForceEncryption = false;
  }
}

void TPxClientModule::setEncryptionKey(int v) {
  if (v < 0) throw EPxInfo("Negative values not allowed for EncryptionKey.");
  FEncryptionKey = v;
  if (v == 0) FForceEncryption = false;
  else FAutoSessions = true;
}

void TPxClientModule::setDataFormat(TPxDataFormat v) {
  if (v != fmt_PX) throw EPxInfo("DataFormat: only fmt_PX is supported.");
  FDataFormat = v;
}

void TPxClientModule::setDataReqMode(TPxDataReqMode v) {
  if (v != req_contentBodyALL) throw EPxInfo("DataReqMode: only req_contentBodyALL is supported.");
  FDataReqMode = v;
}

void TPxClientModule::setAutoSessionsPing(int v) {
  if (v != 0) throw EPxInfo("AutoSessionsPing: session pings are not supported, use 0.");
  FAutoSessionsPing = v;
}

void TPxClientModule::setObjectLinks(TPxObjectLinks v) {
  if (v != ol_None) throw EPxInfo("ObjectLinks: remote object links are not supported, use ol_None.");
  FObjectLinks = v;
}

void TPxClientModule::setDataContentType(const std::string& v) {
  for (unsigned char c : v) {
    if (c < 0x20 || c == 0x7F) throw EPxInfo("DataContentType: control characters are not allowed.");
  }
  FDataContentType = v;
}

void TPxClientModule::setDataCustomQuery(const std::string& v) {
  if (!v.empty()) throw EPxInfo("DataCustomQuery: a custom query is not supported, leave it empty.");
  FDataCustomQuery = v;
}

void TPxClientModule::setForceEncryption(bool v) {
  FForceEncryption = v;
  if (v) {
    FAutoSessions = true;
    if (FEncryptionKey == 0) FEncryptionKey = 16;
  }
}

void TPxClientModule::setAutoLogin(bool v) {
  FAutoLogin = v;
  if (v) FAutoSessions = true;
}

// ---------------------------------------------------------------- calls

TPxClientModule::CallData& TPxClientModule::ThreadData() {
  if (!FHyperThreading) return *FMainData;
  std::lock_guard lock(FDataMu);
  auto& slot = FThreadData[std::this_thread::get_id()];
  if (!slot) slot = std::make_unique<CallData>();
  return *slot;
}

TPxValue& TPxClientModule::Data() { return ThreadData().Data; }

TPxFunctionInfo* TPxClientModule::Prepare(PxTextView functionName) {
  TPxValue& d = Data();
  d.Clear();
  return d.NewFunction(functionName);
}

TPxFunctionInfo* TPxClientModule::Param() {
  auto* fn = dynamic_cast<TPxFunctionInfo*>(Data().GetObject());
  if (!fn) throw EPxInfo("Use Prepare() or Data.newFunction() to prepare a function object first.");
  return fn;
}

void TPxClientModule::Call(TPxResult* handler, bool fromInsideEvent, TPxHttpConnection* sender) {
  CallData& d = ThreadData();
  if (d.Data.isNull()) throw EPxInfo("No Data defined. Use the \"Data\" property before \"Call\".");
  if (FAutoLogin && !OnLogin) {
    throw EPxInfo("OnLogin event missing for ClientModule \"" + FModuleFileName + "\", but AutoLogin is TRUE.");
  }
  TPxClientCall call;
  call.Data = std::make_unique<TPxValue>(d.Data.SetObject(NoKey{}, nullptr));
  if (handler) {
    call.Handler = handler->GetLink();
    call.HasHandler = true;
  }
  d.Batch.push_back(std::move(call));
  if (d.Level == 0) SendBatch(d, fromInsideEvent, sender);
}

void TPxClientModule::StartCalls() { ++ThreadData().Level; }

void TPxClientModule::Post(bool fromInsideEvent, TPxHttpConnection* sender) {
  CallData& d = ThreadData();
  if (d.Level <= 0) {
    throw EPxInfo("Have to use \"StartCalls\" before \"Post\"\r\nto post multiple calls in one request.");
  }
  if (--d.Level == 0) SendBatch(d, fromInsideEvent, sender);
}

void TPxClientModule::SendBatch(CallData& d, bool fromInsideEvent, TPxHttpConnection* sender) {
  if (d.Batch.empty()) return;
  std::vector<TPxClientCall> batch = std::move(d.Batch);
  d.Batch.clear();
  // From inside an event of this connection the batch goes right after the current request.
  const bool afterCurrent = fromInsideEvent && (sender == nullptr || sender == FConnection.get());
  d.LastPosted = PostBatch(std::move(batch), afterCurrent);
}

void TPxClientModule::CancelCalls() {
  CallData& d = ThreadData();
  if (d.Level <= 0) throw EPxInfo("\"CancelCalls\" can only be used in pair with \"StartCalls\"");
  d.Level = 0;
  d.Batch.clear();
}

std::shared_ptr<TPxHttpRequest> TPxClientModule::MakeRequest(TPxClientRequestInfo::Kind kind) {
  auto req = std::make_shared<TPxHttpRequest>();
  auto info = std::make_shared<TPxClientRequestInfo>();
  info->RequestKind = kind;
  req->Info = info;
  return req;
}

std::shared_ptr<TPxHttpRequest> TPxClientModule::PostBatch(std::vector<TPxClientCall> calls, bool afterCurrent) {
  auto req = MakeRequest(TPxClientRequestInfo::Kind::Calls);
  InfoOf(*req).Calls = std::move(calls);
  Connection().Post(req, afterCurrent);
  return req;
}

std::unique_ptr<TPxValue> TPxClientModule::Execute(std::chrono::milliseconds timeout) {
  if (FConnection && FConnection->OnWorkerThread()) {
    throw EPxInfo("Execute can not wait on the thread of its own connection.");
  }
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::unique_ptr<TPxValue> result;
    std::string error;
    int code = 0;
  };
  auto state = std::make_shared<State>();
  TPxResult handler;
  handler.OnReturn = [state](TPxHttpConnection*, TPxValue*, TPxValue* result) {
    std::lock_guard lock(state->mu);
    state->result = std::make_unique<TPxValue>(result ? result->SetObject(NoKey{}, nullptr) : nullptr);
    state->done = true;
    state->cv.notify_all();
  };
  handler.RequestAborted = [state](TPxHttpConnection*, TPxValue* data, TPxValue*) {
    std::lock_guard lock(state->mu);
    state->error = "Error: Connection problems, no response received.";
    state->code = 0;
    if (auto* fn = data ? dynamic_cast<TPxFunctionInfo*>(data->GetObject()) : nullptr) {
      if (!fn->Local().isNull(u"AbortReason")) {
        state->error = toUtf8(fn->Local().asText(u"AbortReason"));
        state->code = fn->Local().asInteger(u"AbortCode");
      }
    }
    state->done = true;
    state->cv.notify_all();
  };
  Call(&handler);
  std::weak_ptr<TPxHttpRequest> posted = ThreadData().LastPosted;
  std::unique_lock lock(state->mu);
  if (!state->cv.wait_for(lock, timeout, [&] { return state->done; })) {
    lock.unlock();
    // Still queued: cancelled. Already sent: the handler goes out of scope and
    // the registry drops the late answer.
    if (auto req = posted.lock(); req && FConnection) FConnection->Remove(req);
    throw EPxExecuteError(1, "Error: Connection problems, response timed out.");
  }
  if (!state->result) throw EPxExecuteError(state->code, state->error);
  return std::move(state->result);
}

bool TPxClientModule::WaitForCompletion(std::chrono::milliseconds timeout) {
  return Connection().WaitIdle(timeout);
}

void TPxClientModule::ResetLogin() { FResetLogin = true; }

void TPxClientModule::Release() {
  WaitForCompletion();
  std::unique_lock lock(FDeferred->mu);
  FDeferred->cv.wait(lock, [&] { return FDeferred->queue.empty() && FDeferred->inFlight == 0; });
}

// ---------------------------------------------------------------- events

void TPxClientModule::Sync(const std::function<void()>& fn) {
  if (FAutoSyncEvents && EventSync) EventSync->call(fn);
  else fn();
}

void TPxClientModule::Fire(const TPxNotifyEvent& ev) {
  if (!ev) return;
  TPxHttpConnection* sender = &Conn();
  try {
    Sync([&] { ev(sender); });
  } catch (...) {
    // An event handler must not take the connection's worker down.
  }
}

void TPxClientModule::Defer(std::weak_ptr<TPxResult::Link> handler, std::unique_ptr<TPxValue> data,
                            std::unique_ptr<TPxValue> result) {
  Deferred& d = *FDeferred;
  {
    std::lock_guard lock(d.mu);
    d.queue.push_back({std::move(handler), std::move(data), std::move(result)});
    if (!EventSync && !d.thread.joinable()) {
      d.thread = std::thread([&d] {
        std::unique_lock lock(d.mu);
        for (;;) {
          d.cv.wait(lock, [&] { return d.stop || !d.queue.empty(); });
          if (d.stop) return;
          lock.unlock();
          d.DeliverOne();
          std::this_thread::sleep_for(std::chrono::milliseconds(1));  // one per tick
          lock.lock();
        }
      });
    }
  }
  if (EventSync) EventSync->post([&d] { d.DeliverOne(); });
  else d.cv.notify_all();
}

}  // namespace px
