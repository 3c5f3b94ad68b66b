// One harness for every module that keeps UI links: a link let go while a notification runs
// in it. The notification is the module's error slot on a worker thread; the production link
// turns it into its OnError event through the module's event call, as windows receive it.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "gateway/gate_client.h"
#include "rpc/event_sync.h"

namespace px::testing {

enum class LinkDetacher {
  MainThreadMeanwhile,  // the owner, while the notification waits for the main thread
  HandlerOnMainThread,  // the link's own event handler (a window's error path)
  HandlerOnWorker,      // the same without synced events: on the notifying thread
};

inline const char* Name(LinkDetacher d) {
  switch (d) {
    case LinkDetacher::MainThreadMeanwhile:
      return "MainThreadMeanwhile";
    case LinkDetacher::HandlerOnMainThread:
      return "HandlerOnMainThread";
    case LinkDetacher::HandlerOnWorker:
      return "HandlerOnWorker";
  }
  return "?";
}

// The production link, telling when a notification has entered it.
template <class Link>
struct EnteredLink : Link {
  std::function<void()> entered;
  void HandleError(TPxHttpConnection* Sender) override {
    if (entered)
      entered();
    Link::HandleError(Sender);
  }
};

// The detach returns only once the notification has ended (unless the detach runs inside it),
// so the owner may free the link at once; under ASan a notification ending on a freed link
// fails here. Never deadlocks: the test's main loop stands in for the GUI thread.
template <class Module, class Link>
void DetachWhileANotificationRuns(LinkDetacher who) {
  SCOPED_TRACE(Name(who));
  TPxEventLoop loop;  // this thread is the main thread
  TPxHttpGateClient cli;
  cli.setEventSync(&loop);
  cli.setAutoSyncEvents(who != LinkDetacher::HandlerOnWorker);
  Module module;
  module.setClient(&cli);
  auto link = std::make_unique<EnteredLink<Link>>();
  link->setUserName(u"HOST#00000000000000A1");
  link->setModule(&module);

  std::promise<void> entered;
  std::atomic<int> errors{0};
  link->entered = [&] { entered.set_value(); };
  link->OnError = [&](auto* ui) {
    ++errors;
    if (who != LinkDetacher::MainThreadMeanwhile)
      ui->setModule(nullptr);
  };
  std::atomic<bool> done{false};
  std::thread worker([&] {
    module.DoError(nullptr, u"connection lost");
    done = true;
  });

  if (who == LinkDetacher::MainThreadMeanwhile) {
    entered.get_future().wait();
    link->setModule(nullptr);
    EXPECT_EQ(errors.load(), 1) << "the detach returned while the notification still ran";
    link.reset();
  }
  EXPECT_TRUE(loop.runUntil([&] { return done.load(); }, std::chrono::seconds(20)));
  worker.join();
  EXPECT_EQ(errors.load(), 1);
  if (link) {
    EXPECT_EQ(link->Module(), nullptr);
    EXPECT_EQ(link->Locked(), 0);
  }
  module.setClient(nullptr);
}

}  // namespace px::testing
