// TPxAbsPChatUI: the base of the links through which one chat room is shown (a
// chat window, a terminal client). A link registers with a TPxPChat under the
// room's name (the room host's login name) and receives that room's
// notifications; Open, Close and Send forward to the module with that name.
//
// Lifetime: CloseAndClear detaches a link that may still be inside a
// notification; the module then calls HandleLogOut(nullptr) once the last
// running notification returns (on that notification's thread).
// setModule(nullptr) and the destructor wait for the notifications running in
// the link, except those the caller is inside, so the owner may free the link
// after either (gateway/pmodule_link.h).
#pragma once

#include <atomic>
#include <memory>

#include "chat/chat.h"
#include "gateway/pmodule_link.h"

namespace px {

class TPxAbsPChatUI : public TPxGateComponent {
 public:
  TPxAbsPChatUI() = default;
  ~TPxAbsPChatUI() override;
  TPxAbsPChatUI(const TPxAbsPChatUI&) = delete;
  TPxAbsPChatUI& operator=(const TPxAbsPChatUI&) = delete;

  TPxPChat* Module() const { return FModule.load(); }
  // Throws EPxInfo "Set "UserName" before linking to PxPChat" without a
  // UserName. nullptr returns once no notification runs in the link but the
  // caller's own.
  void setModule(TPxPChat* module);
  const PxText& UserName() const { return FUserName; }
  // Throws EPxInfo "Can not clear "UserName" while linked to PxPChat".
  void setUserName(const PxText& name);

  // --- notifications from the module (may arrive on the gateway client's
  // threads)
  virtual void HandleLogOut(TPxHttpConnection* Sender) = 0;
  virtual void HandleError(TPxHttpConnection* Sender) = 0;
  virtual void HandleInit(TPxHttpConnection* Sender) = 0;
  virtual void HandleOpen(TPxHttpConnection* Sender) = 0;
  virtual void HandleClose(TPxHttpConnection* Sender) = 0;
  virtual void HandleUserJoined(const PxText& User, TPxHttpConnection* Sender) = 0;
  virtual void HandleUserLeft(const PxText& User, TPxHttpConnection* Sender) = 0;
  virtual void HandleMessage(const PxText& User, const PxText& Text, TPxHttpConnection* Sender) = 0;

  // --- forwarded to the module; nothing without UserName and Module
  virtual void Open(TPxHttpConnection* Sender = nullptr);
  virtual void Close(TPxHttpConnection* Sender = nullptr);
  // True when the link is free to go now; false when notifications still run
  // (the module calls HandleLogOut(nullptr) when the last one ends).
  virtual bool CloseAndClear(TPxHttpConnection* Sender = nullptr);
  virtual void Send(const PxText& msg, TPxHttpConnection* Sender = nullptr);

  // Notifications running now.
  int Locked() const { return FState->Running(); }

 private:
  friend class TPxPChat;
  // Written under the module's CSUI (also by the gateway threads when a
  // detached link's last notification ends), read by the forwarding operations
  // without it.
  std::atomic<TPxPChat*> FModule{nullptr};
  PxText FUserName;
  // Outlives the link while a notification holds it.
  std::shared_ptr<TPxUILinkState> FState = std::make_shared<TPxUILinkState>();
};

}  // namespace px
