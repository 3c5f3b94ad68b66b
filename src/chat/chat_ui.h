// TPxPChatUI: the chat link a window or program uses. It counts the room's open
// and close notifications (Active while more opens than closes), keeps the user
// and text of the last notification that carried them, and turns every
// notification into a callback run through the module's event call (on the main
// thread when the client synchronises its events). A HandleLogOut that ends a
// detach arrives without a module: its callback runs directly on the calling
// thread.
#pragma once

#include <functional>

#include "chat/chat_ui_base.h"

namespace px {

class TPxPChatUI;
using TPxChatUIEvent = std::function<void(TPxPChatUI* Sender)>;

class TPxPChatUI : public TPxAbsPChatUI {
 public:
  // Unlinks, and lets running notifications end, while this object is whole.
  ~TPxPChatUI() override;

  bool Active() const { return FOpenCount > 0; }
  // true: Open; false: forgets every open and Close.
  void setActive(bool v, TPxHttpConnection* Sender = nullptr);

  const PxText& Recv_User() const { return FRecvUser; }
  const PxText& Recv_Message() const { return FRecvMessage; }

  TPxChatUIEvent OnInit, OnOpen, OnClose, OnError, OnLogOut, OnUserJoined, OnUserLeft, OnMessage;

  void HandleLogOut(TPxHttpConnection* Sender) override;
  void HandleError(TPxHttpConnection* Sender) override;
  void HandleInit(TPxHttpConnection* Sender) override;
  void HandleOpen(TPxHttpConnection* Sender) override;
  void HandleClose(TPxHttpConnection* Sender) override;
  void HandleUserJoined(const PxText& User, TPxHttpConnection* Sender) override;
  void HandleUserLeft(const PxText& User, TPxHttpConnection* Sender) override;
  void HandleMessage(const PxText& User, const PxText& Text, TPxHttpConnection* Sender) override;

 private:
  void Fire(const TPxChatUIEvent& event, TPxHttpConnection* Sender);

  // Changed by notifications only, one at a time per room.
  int FOpenCount = 0;
  PxText FRecvUser, FRecvMessage;
};

}  // namespace px
