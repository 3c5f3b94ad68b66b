/*
 * Keeps a process-wide set of live handler addresses and delivers callbacks through a shared Link.
 * The handler's destructor clears the Link's owner pointer under the Link's lock, so Invoke and
 * destruction exclude each other.
 */
#include "rpc/result.h"

#include <unordered_set>

namespace px {
namespace {

struct Registry {
  std::mutex mu;
  std::unordered_set<const TPxResult*> live;
};

Registry& Reg() {
  static Registry* r = new Registry;  // outlives every handler, even static ones
  return *r;
}

}  // namespace

TPxResult::TPxResult() : link_(std::make_shared<Link>()) {
  link_->owner = this;
  std::lock_guard lock(Reg().mu);
  Reg().live.insert(this);
}

TPxResult::~TPxResult() {
  {
    std::lock_guard lock(Reg().mu);
    Reg().live.erase(this);
  }
  // Waits here for a callback running on another thread; the mutex is recursive, so a callback
  // that destroys its own handler does not deadlock.
  std::lock_guard lock(link_->mu);
  link_->owner = nullptr;
}

bool TPxResult::IsRegistered(const TPxResult* handler) {
  std::lock_guard lock(Reg().mu);
  return Reg().live.count(handler) != 0;
}

std::size_t TPxResult::RegisteredCount() {
  std::lock_guard lock(Reg().mu);
  return Reg().live.size();
}

bool TPxResult::Invoke(const std::weak_ptr<Link>& weak, Kind kind, TPxHttpConnection* sender, TPxValue* data,
                       TPxValue* result) {
  // Holding the shared_ptr keeps the Link and its mutex alive even if the handler is destroyed
  // during the callback.
  std::shared_ptr<Link> link = weak.lock();
  if (!link) return false;
  std::lock_guard lock(link->mu);
  if (!link->owner) return false;
  // A copy: the callback may destroy its own handler.
  TPxResultEvent fn = kind == Kind::Return    ? link->owner->OnReturn
                      : kind == Kind::Aborted ? link->owner->RequestAborted
                                              : link->owner->PreparingCall;
  if (fn) fn(sender, data, result);
  return true;
}

}  // namespace px
