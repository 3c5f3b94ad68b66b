// TPxUILinkState: the busy state of one UI link of a gateway module (the notifications running
// in it and a CloseAndClear waiting for them), kept apart from the link and shared with every
// notification running in it, so a notification ends on this state however the link fared.
//
// A link is never freed under a running notification: its detach and its destruction call
// WaitForOthers, which returns once every notification of the link has ended except those the
// calling thread is itself inside (directly, or through the module's event call on the main
// thread while the notifying worker waits). Waiting on the main thread of the client's event
// sync, it runs the sync's queued work, so a notification waiting for the main thread can end.
// Handlers must reach the main thread through TPxPModule::CallEvent: a handler that waits for
// it another way cannot be told apart from a stranger and is waited for.
//
// Threads: any. The module's link-registry lock may be held around Notification's
// constructor, FreeOrClear and Relinked, never around WaitForOthers.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "rpc/event_sync.h"

namespace px {

class TPxUILinkState {
  // One entry of the notifications a thread is inside. A bridge entry (no state) stands for
  // the chain of a thread blocked in an event call to this one, which stays put meanwhile.
  struct Frame {
    const TPxUILinkState* state = nullptr;
    const Frame* via = nullptr;
    const Frame* outer = nullptr;
  };

 public:
  // One notification of the link: counted from construction (under the registry lock, the
  // link found registered) to destruction, both on the notifying thread. When it is the last
  // notification of a link CloseAndClear left detached, its destructor first runs finish
  // (still counted, so the link cannot go meanwhile; a failure stays there).
  class Notification {
   public:
    Notification(std::shared_ptr<TPxUILinkState> state, TPxEventSync* sync, std::function<void()> finish);
    ~Notification();
    Notification(const Notification&) = delete;
    Notification& operator=(const Notification&) = delete;

   private:
    std::shared_ptr<TPxUILinkState> state_;
    std::function<void()> finish_;
    Frame frame_;
  };

  // Marks the calling thread as inside the notifications its caller (blocked in an event call
  // to this thread) is inside, for the event call's duration.
  class Bridge {
   public:
    explicit Bridge(const void* caller);
    ~Bridge();
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

   private:
    Frame frame_;
    bool pushed_ = false;
  };
  // What the calling thread is inside now, for a Bridge on another thread.
  static const void* InsideNow();

  int Running() const;
  bool Cleared() const;
  // CloseAndClear: true when idle (free to go now), else marks the link cleared.
  bool FreeOrClear();
  // Linked again: a pending CloseAndClear no longer applies.
  void Relinked();
  // Returns once no notification runs in the link but those the calling thread is inside.
  void WaitForOthers();

 private:
  static void Push(Frame& f);
  static void Pop(const Frame& f);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;
  bool finishing_ = false;  // the ended detach's log-out runs: no longer counted, still waited for
  bool cleared_ = false;
  TPxEventSync* sync_ = nullptr;  // the last notification's, for running its queue while waiting
};

}  // namespace px
