// TPxResult: a result handler for remote calls, and the process-wide registry.
//
// Every handler registers itself when created and leaves when destroyed; a call
// keeps only a weak link to its handler, so an answer that arrives after the
// handler was destroyed is dropped silently (even if a new handler reuses the
// address). A callback in progress holds the handler's own lock: destroying the
// handler from another thread waits for it to finish; destroying it from inside
// its own callback is allowed. Do not destroy a handler from a thread that its
// running callback waits for.
//
// Callbacks run on the connection's worker thread (or the main thread with
// AutoSyncEvents) and must not throw, except EPostInteractive from OnReturn.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "values/values.h"

namespace px {

class TPxHttpConnection;

// Sender, the call, the result (null for RequestAborted).
using TPxResultEvent = std::function<void(TPxHttpConnection* Sender, TPxValue* Data, TPxValue* Result)>;

// Thrown by OnReturn to have the result delivered later, from the module's
// deferred queue, in arrival order.
class EPostInteractive : public std::runtime_error {
 public:
  EPostInteractive() : std::runtime_error("EPostInteractive") {}
};

class TPxResult {
 public:
  TPxResult();
  ~TPxResult();
  TPxResult(const TPxResult&) = delete;
  TPxResult& operator=(const TPxResult&) = delete;

  TPxResultEvent OnReturn;
  TPxResultEvent RequestAborted;
  TPxResultEvent PreparingCall;

  // Shared with the calls that wait for this handler.
  struct Link {
    std::recursive_mutex mu;
    TPxResult* owner = nullptr;  // null once the handler is gone
  };
  std::weak_ptr<Link> GetLink() const { return link_; }

  static bool IsRegistered(const TPxResult* handler);
  static std::size_t RegisteredCount();

  enum class Kind { Return, Aborted, Preparing };
  // Calls the handler's callback of that kind if it still exists (true), else
  // does nothing (false). Exceptions from the callback propagate.
  static bool Invoke(const std::weak_ptr<Link>& link, Kind kind, TPxHttpConnection* sender, TPxValue* data,
                     TPxValue* result);

 private:
  std::shared_ptr<Link> link_;
};

}  // namespace px
