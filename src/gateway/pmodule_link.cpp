/*
 * Keeps, per thread, a chain of frames naming the link states whose notifications the thread is
 * inside, so WaitForOthers waits only for the notifications the thread is not itself inside. A
 * Notification counts itself under the state's mutex and pushes a frame. Its destructor runs
 * finish when it is the last one after a clear, then pops its frame and wakes waiters. A Bridge
 * pushes a frame that points into another thread's chain, so counting follows that chain too.
 * Frames must be popped in reverse order of pushing, since Pop only restores the popped frame's
 * outer.
 */
#include "gateway/pmodule_link.h"

#include <chrono>

namespace px {

namespace {

// The calling thread's innermost frame; each frame's outer leads to the one pushed before it, and
// null ends the chain.
thread_local const void* tInside = nullptr;

}  // namespace

void TPxUILinkState::Push(Frame& f) {
  f.outer = static_cast<const Frame*>(tInside);
  tInside = &f;
}

void TPxUILinkState::Pop(const Frame& f) {
  tInside = f.outer;
}

namespace {

template <class Frame>
int CountOf(const Frame* f, const TPxUILinkState* state) {
  int n = 0;
  // Walks outward and descends into each bridged chain: a thread inside a notification of S that
  // serves an event call from a thread also inside S counts 2.
  for (; f; f = f->outer) {
    if (f->state == state)
      ++n;
    if (f->via)
      n += CountOf(f->via, state);
  }
  return n;
}

}  // namespace

TPxUILinkState::Notification::Notification(std::shared_ptr<TPxUILinkState> state,
                                           TPxEventSync* sync,
                                           std::function<void()> finish)
    : state_(std::move(state)), finish_(std::move(finish)) {
  {
    std::lock_guard lock(state_->mu_);
    ++state_->running_;
    if (sync)
      state_->sync_ = sync;
  }
  frame_.state = state_.get();
  Push(frame_);
}

TPxUILinkState::Notification::~Notification() {
  bool finish = false;
  {
    std::lock_guard lock(state_->mu_);
    // Decided with the count in one step, so two notifications ending together cannot both
    // miss being the last.
    finish = state_->running_ == 1 && state_->cleared_;
    if (finish) {
      state_->cleared_ = false;
      state_->finishing_ = true;
    }
    --state_->running_;
  }
  // The callback runs outside the mutex with finishing_ set, so waiters keep waiting although
  // running_ has already dropped.
  if (finish) {
    try {
      if (finish_)
        finish_();
    } catch (...) {
    }
  }
  Pop(frame_);
  std::lock_guard lock(state_->mu_);
  if (finish)
    state_->finishing_ = false;
  state_->cv_.notify_all();
}

TPxUILinkState::Bridge::Bridge(const void* caller) {
  // Run on the caller's own thread, the chain is this thread's already.
  if (!caller || caller == tInside)
    return;
  frame_.via = static_cast<const Frame*>(caller);
  Push(frame_);
  pushed_ = true;
}

TPxUILinkState::Bridge::~Bridge() {
  if (pushed_)
    Pop(frame_);
}

const void* TPxUILinkState::InsideNow() {
  return tInside;
}

int TPxUILinkState::Running() const {
  std::lock_guard lock(mu_);
  return running_;
}

bool TPxUILinkState::Cleared() const {
  std::lock_guard lock(mu_);
  return cleared_;
}

bool TPxUILinkState::FreeOrClear() {
  std::lock_guard lock(mu_);
  if (running_ == 0)
    return true;
  cleared_ = true;
  return false;
}

void TPxUILinkState::Relinked() {
  std::lock_guard lock(mu_);
  cleared_ = false;
}

void TPxUILinkState::WaitForOthers() {
  const int own = CountOf(static_cast<const Frame*>(tInside), this);
  std::unique_lock lock(mu_);
  // finishing_ adds 1 while a finish callback runs, so a link is not released under it.
  while (running_ + finishing_ > own) {
    TPxEventSync* sync = sync_;
    if (sync && sync->onMainThread()) {
      // A notification may be waiting for this very thread: let it through.
      lock.unlock();
      sync->process();
      lock.lock();
      if (running_ + finishing_ > own)
        cv_.wait_for(lock, std::chrono::milliseconds(2));
    } else {
      cv_.wait(lock);
    }
  }
}

}  // namespace px
