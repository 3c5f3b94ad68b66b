/*
 * Forwards a link's Open, Close and Send to the linked module under the link's UserName, and does
 * nothing while unlinked.
 */
#include "chat/chat_ui_base.h"

namespace px {

void TPxAbsPChatUI::Open(TPxHttpConnection* Sender) {
  if (TPxPChat* m = Linked())
    m->Open(UserName(), Sender);
}

void TPxAbsPChatUI::Close(TPxHttpConnection* Sender) {
  if (TPxPChat* m = Linked())
    m->Close(UserName(), Sender);
}

void TPxAbsPChatUI::Send(const PxText& msg, TPxHttpConnection* Sender) {
  if (TPxPChat* m = Linked())
    m->Send(UserName(), msg, Sender);
}

}  // namespace px
