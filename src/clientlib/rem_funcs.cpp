/*
 * Turns gateway server functions into blocking calls. CallFunction prepares the named function on
 * the client's put connection, lets the caller's fill add parameters and sends it with a
 * TPxResult. That handler's two callbacks record the outcome in a CallState shared with the
 * caller, who waits on it until answered, aborted or out of time. The outcome is then checked in a
 * fixed order and either returned or thrown as an EPxExecuteError. FindRID, FindHID and the
 * library-level FindRIDFor and FindHIDFor are built on that one call.
 */
#include "clientlib/rem_funcs.h"

#include <charconv>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "rpc/result.h"

namespace px {

namespace {

// One call's outcome; shared with the result handler's callbacks.
struct CallState {
  // mu guards status and result, which the callbacks write from whichever thread delivers them and
  // the waiting caller reads.
  std::mutex mu;
  std::condition_variable cv;
  int status = 0;  // 0 open, 1 answered, -1 aborted
  std::unique_ptr<TPxValue> result;
};

bool IntegerType(TPxValueTypes t) { return t == px_Integer; }
bool StringType(TPxValueTypes t) { return t == px_String || t == px_Text || t == px_WideString; }

// Integer expectations accept only px_Integer, string expectations accept String, Text or
// WideString, and any other type must match exactly.
bool TypeMatches(TPxValueTypes got, TPxValueTypes expected) {
  if (expected == px_Integer) return IntegerType(got);
  if (expected == px_String) return StringType(got);
  return got == expected;
}

}  // namespace

TRemFuncs::TRemFuncs(TPxGateCli& client, std::chrono::milliseconds timeout) : FClient(client), FTimeout(timeout) {}

std::unique_ptr<TPxValue> TRemFuncs::CallFunction(const char16_t* name,
                                                  const std::function<void(TPxFunctionInfo&)>& fill,
                                                  TPxValueTypes expected) {
  const std::string fname = toUtf8(name);
  // Both callbacks hold the state through a shared_ptr, so a callback firing after this call has
  // timed out and returned still writes to live memory, and that late answer is dropped along with
  // the state.
  auto state = std::make_shared<CallState>();
  TPxResult handler;
  handler.OnReturn = [state](TPxHttpConnection*, TPxValue*, TPxValue* result) {
    std::lock_guard lock(state->mu);
    // An answer counts as received even when result is null; the checks after the wait decide what
    // a null or empty answer means.
    state->result = std::make_unique<TPxValue>(result ? result->SetObject(NoKey{}, nullptr) : nullptr);
    state->status = 1;
    state->cv.notify_all();
  };
  handler.RequestAborted = [state](TPxHttpConnection*, TPxValue*, TPxValue*) {
    std::lock_guard lock(state->mu);
    // An abort discards anything stored, so the caller sees only status -1.
    state->result.reset();
    state->status = -1;
    state->cv.notify_all();
  };

  TPxClientModule& put = FClient.PutClient();
  TPxFunctionInfo* call = put.Prepare(name);
  if (fill) fill(*call);
  // An answer that arrives before the wait starts is not lost, because the loop tests status
  // before it waits.
  put.Call(&handler);

  // The main thread keeps its loop running: gateway callbacks wait for it.
  TPxEventSync* sync = FClient.EventSync();
  const bool pump = sync && sync->onMainThread();
  const auto until = std::chrono::steady_clock::now() + FTimeout;
  std::unique_lock lock(state->mu);
  while (state->status == 0) {
    // The deadline is checked on every round, so a loop kept busy by pumping still stops; status
    // still 0 after the loop means a time-out.
    if (std::chrono::steady_clock::now() >= until) break;
    if (pump) {
      // The lock is released while the event loop runs because callbacks it dispatches (this
      // call's OnReturn or a nested call's) take this same mutex.
      lock.unlock();
      sync->process();
      lock.lock();
      // A short 2 ms wait between pump rounds lets a cross-thread answer end the loop without
      // waiting out the whole timeout.
      state->cv.wait_for(lock, std::chrono::milliseconds(2), [&] { return state->status != 0; });
    } else {
      // Off the main thread a single wait to the deadline; the loop repeats only on a spurious
      // wakeup.
      state->cv.wait_until(lock, until, [&] { return state->status != 0; });
    }
  }
  const int status = state->status;
  std::unique_ptr<TPxValue> result = std::move(state->result);
  lock.unlock();

  // The order of checks fixes which error wins: time-out (code 1), abort, exception answer with
  // its own text, null, then wrong type.
  if (status == 0) throw EPxExecuteError(1, fname + ": Error waiting for a response.");
  if (status < 0) throw EPxExecuteError(0, fname + ": Server not listening.");
  if (result && result->isType() == px_Exception) {
    throw EPxExecuteError(0, toUtf8(result->asErrorMessage()));
  }
  if (!result || result->isNull()) throw EPxExecuteError(0, fname + ": Function returned NULL.");
  if (!TypeMatches(result->isType(), expected)) {
    throw EPxExecuteError(0, fname + ": Server response had incorrect data type.");
  }
  return result;
}

std::int32_t TRemFuncs::FindRID(const PxText& AHID) {
  auto r = CallFunction(u"FindRID", [&](TPxFunctionInfo& f) { f.setAsText(u"HID", AHID); }, px_Integer);
  return r->asInteger();
}

std::string TRemFuncs::FindHID(std::int32_t ARID) {
  auto r = CallFunction(u"FindHID", [&](TPxFunctionInfo& f) { f.setAsInteger(u"RID", ARID); }, px_String);
  // Only a px_String answer is read with asString; Text and WideString answers are converted from
  // their text.
  return r->isType() == px_String ? r->asString() : toUtf8(r->asText());
}

std::int32_t FindRIDFor(TRemFuncs& funcs, const PxText& hidOrLoginName) {
  // Shorter texts never reach the gateway; for example a 9-character text returns 0 with no call.
  if (hidOrLoginName.size() < 10) return 0;
  const std::int32_t rid = funcs.FindRID(hidOrLoginName);
  return rid > 0 ? rid : 0;
}

std::string FindHIDFor(TRemFuncs& funcs, const std::string& ridText, bool connected) {
  // For example "1234" returns empty without parsing or calling, as does any RID text while not
  // connected.
  if (ridText.size() <= 4 || !connected) return {};
  std::int32_t rid = 0;
  const char* end = ridText.data() + ridText.size();
  // The whole text must parse. "12345x" stops at 'x' (p != end), and a value beyond 32 bits gives
  // result_out_of_range; both throw. std::from_chars also rejects a leading '+' or whitespace.
  const auto [p, ec] = std::from_chars(ridText.data(), end, rid);
  if (ec != std::errc() || p != end) throw std::invalid_argument("\"" + ridText + "\" is not a valid integer value");
  std::string hid = funcs.FindHID(rid);
  // An answer of 10 characters or fewer is reported as empty.
  return hid.size() > 10 ? hid : std::string();
}

}  // namespace px
