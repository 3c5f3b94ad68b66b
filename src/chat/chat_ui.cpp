/*
 * Tracks one room's open state for a chat window and turns each notification from the module into
 * a callback. The open count ensures that repeated opens fire OnOpen once and that OnClose fires
 * only when the count returns to zero.
 */
#include "chat/chat_ui.h"

namespace px {

TPxPChatUI::~TPxPChatUI() {
  try {
    // Exceptions from unlinking are swallowed so they cannot leave the destructor.
    setModule(nullptr);
  } catch (...) {
  }
}

void TPxPChatUI::setActive(bool v, TPxHttpConnection* Sender) {
  if (v) return Open(Sender);
  // Zeroing the count first means a later HandleClose returns early, so OnClose does not fire
  // after a forced close.
  FOpenCount = 0;
  Close(Sender);
}

void TPxPChatUI::Fire(const TPxChatUIEvent& event, TPxHttpConnection* Sender) {
  if (!event) return;
  if (TPxPChat* m = Module())
    m->CallEvent(Sender, [&] { event(this); });
  else
    event(this);
}

void TPxPChatUI::HandleLogOut(TPxHttpConnection* Sender) {
  FOpenCount = 0;
  Fire(OnLogOut, Sender);
}

void TPxPChatUI::HandleError(TPxHttpConnection* Sender) {
  FOpenCount = 0;
  Fire(OnError, Sender);
}

void TPxPChatUI::HandleInit(TPxHttpConnection* Sender) { Fire(OnInit, Sender); }

void TPxPChatUI::HandleOpen(TPxHttpConnection* Sender) {
  // Example: two opens fire OnOpen once; the first close then only lowers the count, and the
  // second fires OnClose.
  if (FOpenCount++ == 0) Fire(OnOpen, Sender);
}

void TPxPChatUI::HandleClose(TPxHttpConnection* Sender) {
  if (FOpenCount == 0) return;
  // The check above stops a close without a matching open from driving the count below 0.
  if (FOpenCount-- == 1) Fire(OnClose, Sender);
}

void TPxPChatUI::HandleUserJoined(const PxText& User, TPxHttpConnection* Sender) {
  FRecvUser = User;
  Fire(OnUserJoined, Sender);
}

void TPxPChatUI::HandleUserLeft(const PxText& User, TPxHttpConnection* Sender) {
  FRecvUser = User;
  Fire(OnUserLeft, Sender);
}

void TPxPChatUI::HandleMessage(const PxText& User, const PxText& Text, TPxHttpConnection* Sender) {
  FRecvUser = User;
  FRecvMessage = Text;
  Fire(OnMessage, Sender);
}

}  // namespace px
