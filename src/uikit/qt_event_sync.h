// QtEventSync: the main thread of a Qt program as a TPxEventSync.
//
// Create it on the GUI thread after the QApplication; it must outlive every worker that calls
// it. call() from another thread queues the function, wakes the GUI loop and waits until the
// function has run there; an exception it throws is rethrown in the caller. process() runs the
// queued functions at once: a GUI-thread owner that waits for workers to stop calls it in its
// wait, so a worker blocked in call() can finish (nothing else of the event loop runs then).
#pragma once

#include <QObject>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

#include "rpc/event_sync.h"

namespace px::ui {

class QtEventSync final : public QObject, public TPxEventSync {
 public:
  explicit QtEventSync(QObject* parent = nullptr);

  bool onMainThread() const override;
  void call(const std::function<void()>& fn) override;
  void post(std::function<void()> fn) override;
  void process() override;

 private:
  void Enqueue(std::function<void()> fn);

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
};

}  // namespace px::ui
