// TPxUILink and TPxUILinks: the two halves of a module's UI links (a window, a terminal
// client), shared by every module that has them.
//
// A link registers with its module under a name (a remote user, a room) and receives that
// name's notifications; one link per name, the newer one wins. The module keeps the links in
// a TPxUILinks and notifies them through With / WithEvery, outside the registry's lock and
// with the link's busy count held (gateway/pmodule_link.h).
//
// Lifetime: CloseAndClear detaches a link that may still be inside a notification; the
// module then calls HandleLogOut(nullptr) once the last running notification returns (on
// that notification's thread). setModule(nullptr) and the destructor wait for the
// notifications running in the link, except those the caller is inside, so the owner may
// free the link after either.
//
// The module M must offer Close(const PxText& name, TPxHttpConnection*) and befriend
// TPxUILink<M, Link> so it can reach its `FLinks`.
#pragma once

#include <atomic>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "gateway/pmodule.h"
#include "gateway/pmodule_link.h"

namespace px {

template <class M, class Link>
class TPxUILink : public TPxGateComponent {
 public:
  ~TPxUILink() override {
    try {
      setModule(nullptr);
    } catch (...) {
    }
  }
  TPxUILink(const TPxUILink&) = delete;
  TPxUILink& operator=(const TPxUILink&) = delete;

  M* Module() const { return FModule.load(); }
  // Throws EPxInfo "Set "UserName" before linking to <module>" without a UserName.
  // nullptr returns once no notification runs in the link but the caller's own.
  void setModule(M* module);
  const PxText& UserName() const { return FUserName; }
  // Throws EPxInfo "Can not clear "UserName" while linked to <module>".
  void setUserName(const PxText& name);

  // The link is free to go: the module's log-out, or the end of a detach (Sender null).
  virtual void HandleLogOut(TPxHttpConnection* Sender) = 0;

  // True when the link is free to go now; false when notifications still run (the module
  // calls HandleLogOut(nullptr) when the last one ends).
  virtual bool CloseAndClear(TPxHttpConnection* Sender = nullptr);

  // Notifications running now (for tests and owners that wait).
  int Locked() const { return FState->Running(); }

 protected:
  // moduleName: the module's name in error texts, e.g. "PxPChat".
  explicit TPxUILink(const char* moduleName) : FModuleName(moduleName) {}
  // The module, when linked under a name: what the forwarding operations send through.
  M* Linked() const {
    M* m = FModule.load();
    return m && !FUserName.empty() ? m : nullptr;
  }

 private:
  template <class L>
  friend class TPxUILinks;
  Link* self() { return static_cast<Link*>(this); }

  // Written under the registry's lock (also by the gateway threads when a detached link's
  // last notification ends), read by the forwarding operations without it.
  std::atomic<M*> FModule{nullptr};
  PxText FUserName;
  const char* FModuleName;
  // Outlives the link while a notification holds it.
  std::shared_ptr<TPxUILinkState> FState = std::make_shared<TPxUILinkState>();
};

template <class Link>
class TPxUILinks {
 public:
  // The registered link of a name, or null.
  Link* Find(const PxText& name) const {
    std::lock_guard lock(FMutex);
    return Lookup(name);
  }

  // Runs fn on the name's link, outside the lock, with the link's busy count held; sync is
  // the main thread's, run while a detach waits.
  template <class Fn>
  void With(const PxText& name, TPxEventSync* sync, Fn&& fn) {
    std::optional<TPxUILinkState::Notification> busy;
    Link* link;
    {
      std::lock_guard lock(FMutex);
      link = Lookup(name);
      if (!link)
        return;
      busy.emplace(link->FState, sync, [this, link] { FinishDetach(link); });
    }
    fn(*link);
  }

  // One link at a time, each looked up afresh: a link let go by an earlier one's handler is
  // not reached. Every link hears of it even when one of them fails; the first failure is
  // raised after.
  template <class Fn>
  void WithEvery(TPxEventSync* sync, Fn&& fn) {
    std::vector<PxText> names;
    {
      std::lock_guard lock(FMutex);
      for (const auto& [name, link] : FLinks)
        names.push_back(name);
    }
    std::exception_ptr first;
    for (const PxText& name : names) {
      try {
        With(name, sync, fn);
      } catch (...) {
        if (!first)
          first = std::current_exception();
      }
    }
    if (first)
      std::rethrow_exception(first);
  }

  // The module goes: every link loses it.
  void DetachAll() {
    std::lock_guard lock(FMutex);
    for (const auto& [name, link] : FLinks)
      link->FModule = nullptr;
    FLinks.clear();
  }

 private:
  template <class M, class L>
  friend class TPxUILink;

  Link* Lookup(const PxText& name) const {
    const auto it = FLinks.find(name);
    return it == FLinks.end() ? nullptr : it->second;
  }
  // Under the lock. The newer link of a name wins.
  void Register(Link* link) {
    if (Link* other = Lookup(link->FUserName); other && other != link)
      other->FModule = nullptr;
    FLinks[link->FUserName] = link;
  }
  // Takes the link's base: a link being destroyed is no longer a Link.
  template <class Base>
  void Unregister(const Base* link) {
    const Base* found = Lookup(link->FUserName);
    if (found == link)
      FLinks.erase(link->FUserName);
  }
  // The last notification of a link CloseAndClear left: the detach ends, the link logs out.
  void FinishDetach(Link* link) {
    {
      std::lock_guard lock(FMutex);
      link->FModule = nullptr;
    }
    // The owner may free the link from here on.
    link->HandleLogOut(nullptr);
  }

  mutable std::mutex FMutex;
  std::map<PxText, Link*, FoldedLess> FLinks;  // not owned
};

template <class M, class Link>
void TPxUILink<M, Link>::setModule(M* module) {
  M* old = FModule.load();
  if (module && module == old)
    return;
  if (module && FUserName.empty())
    throw EPxInfo("Set \"UserName\" before linking to " + std::string(FModuleName));
  if (old) {
    std::lock_guard lock(old->FLinks.FMutex);
    old->FLinks.Unregister(this);
  }
  // Still linked meanwhile, so the running notifications reach the main thread as usual.
  FState->WaitForOthers();
  FModule = nullptr;
  if (module) {
    std::lock_guard lock(module->FLinks.FMutex);
    FState->Relinked();
    FModule = module;
    module->FLinks.Register(self());
  }
}

template <class M, class Link>
void TPxUILink<M, Link>::setUserName(const PxText& name) {
  if (name == FUserName)
    return;
  M* m = FModule.load();
  if (!m) {
    FUserName = name;
    return;
  }
  std::lock_guard lock(m->FLinks.FMutex);
  if (FState->Cleared()) {
    FUserName = name;
    return;
  }
  if (name.empty())
    throw EPxInfo("Can not clear \"UserName\" while linked to " + std::string(FModuleName));
  m->FLinks.Unregister(this);
  FUserName = name;
  m->FLinks.Register(self());
}

template <class M, class Link>
bool TPxUILink<M, Link>::CloseAndClear(TPxHttpConnection*) {
  M* m = Linked();
  if (!m)
    return true;
  {
    std::lock_guard lock(m->FLinks.FMutex);
    // Detached already: the log-out notification tells when the link is free to go.
    if (FState->Cleared())
      return false;
    m->FLinks.Unregister(this);
  }
  m->Close(FUserName, nullptr);
  std::lock_guard lock(m->FLinks.FMutex);
  if (!FState->FreeOrClear())
    return false;
  FModule = nullptr;
  return true;
}

}  // namespace px
