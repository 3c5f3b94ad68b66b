// TPxAbsPChatUI: the base of the links through which one chat room is shown (a chat window,
// a terminal client). A link registers with a TPxPChat under the room's name (the room
// host's login name) and receives that room's notifications; Open, Close and Send forward
// to the module with that name. Linking, detaching and lifetime: gateway/ui_link.h.
#pragma once

#include "chat/chat.h"
#include "gateway/ui_link.h"

namespace px {

class TPxAbsPChatUI : public TPxUILink<TPxPChat, TPxAbsPChatUI> {
 public:
  TPxAbsPChatUI() : TPxUILink("PxPChat") {}

  // --- notifications from the module (may arrive on the gateway client's threads), and
  // HandleLogOut (TPxUILink)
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
  virtual void Send(const PxText& msg, TPxHttpConnection* Sender = nullptr);
};

}  // namespace px
