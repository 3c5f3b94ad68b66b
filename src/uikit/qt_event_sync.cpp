/*
 * Runs functions on the thread that owns this object: Enqueue adds them to a locked queue and
 * posts a queued call to process, which runs them in order; post returns at once, while call waits
 * until its function has run.
 */
#include "uikit/qt_event_sync.h"

#include <QThread>

#include <exception>
#include <memory>

namespace px::ui {

QtEventSync::QtEventSync(QObject* parent) : QObject(parent) {}

bool QtEventSync::onMainThread() const {
  return QThread::currentThread() == thread();
}

void QtEventSync::Enqueue(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(fn));
  }
  // One wake-up per function; process() may have run it already, then the wake-up finds
  // nothing to do.
  QMetaObject::invokeMethod(
      this, [this] { process(); }, Qt::QueuedConnection);
}

void QtEventSync::call(const std::function<void()>& fn) {
  // On that thread the function runs directly, since waiting there for the queue would never end.
  if (onMainThread())
    return fn();
  struct Job {
    bool done = false;
    std::exception_ptr error;
  };
  auto job = std::make_shared<Job>();
  // fn is captured by reference, which holds because call does not return before the job has run.
  Enqueue([this, &fn, job] {
    std::exception_ptr error;
    try {
      fn();
    } catch (...) {
      error = std::current_exception();
    }
    // done is set under the lock so the waiter cannot miss it; process notifies after the function
    // returns.
    std::lock_guard lock(mu_);
    job->error = error;
    job->done = true;
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return job->done; });
  lock.unlock();
  if (job->error)
    std::rethrow_exception(job->error);
}

void QtEventSync::post(std::function<void()> fn) {
  Enqueue(std::move(fn));
}

void QtEventSync::process() {
  std::unique_lock lock(mu_);
  while (!queue_.empty()) {
    auto fn = std::move(queue_.front());
    queue_.pop_front();
    // The lock is released while fn runs, so fn and other threads can enqueue more.
    lock.unlock();
    fn();
    cv_.notify_all();
    lock.lock();
  }
}

}  // namespace px::ui
