// TPxEventSync: "the main thread" as an interface.
//
// call(fn) runs fn on the main thread and returns when it has run; called on the
// main thread itself it runs fn at once. process() runs what other threads are
// waiting for (main thread only): owners that block the main thread while
// stopping worker threads call it in their wait so a worker inside call() can
// finish. The Qt application implements it with a blocking queued invocation on
// the GUI thread; headless programs and tests use TPxEventLoop.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace px {

class TPxEventSync {
 public:
  virtual ~TPxEventSync() = default;
  virtual bool onMainThread() const = 0;
  virtual void call(const std::function<void()>& fn) = 0;
  // Queues fn for the main thread without waiting.
  virtual void post(std::function<void()> fn) = 0;
  virtual void process() = 0;
};

// A main-thread queue for programs without a GUI loop: the thread that creates
// it is the main thread and runs queued work in process() / runFor().
class TPxEventLoop final : public TPxEventSync {
 public:
  TPxEventLoop() : main_(std::this_thread::get_id()) {}

  bool onMainThread() const override { return std::this_thread::get_id() == main_; }

  void call(const std::function<void()>& fn) override {
    if (onMainThread()) return fn();
    auto done = std::make_shared<bool>(false);
    std::exception_ptr error;
    {
      std::lock_guard lock(mu_);
      queue_.push_back([&fn, &error, done, this] {
        try {
          fn();
        } catch (...) {
          error = std::current_exception();
        }
        std::lock_guard l(mu_);
        *done = true;
      });
    }
    cv_.notify_all();
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return *done; });
    lock.unlock();
    if (error) std::rethrow_exception(error);
  }

  void post(std::function<void()> fn) override {
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(fn));
    }
    cv_.notify_all();
  }

  void process() override { runFor(std::chrono::milliseconds(0)); }

  // Runs queued work until `timeout` passes (at least one pass).
  void runFor(std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(mu_);
    do {
      while (!queue_.empty()) {
        auto fn = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        fn();
        cv_.notify_all();
        lock.lock();
      }
    } while (cv_.wait_until(lock, until, [&] { return !queue_.empty(); }));
  }

  // Runs queued work until pred() is true or the timeout passes; returns pred().
  template <class Pred>
  bool runUntil(Pred pred, std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
      if (std::chrono::steady_clock::now() >= until) return pred();
      runFor(std::chrono::milliseconds(5));
    }
    return true;
  }

 private:
  std::thread::id main_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
};

}  // namespace px
