// TPxPChat: text chats through the gateway. Each chat is a room owned by one
// user, the room host, whose gateway group "chat" holds the other participants.
// Members send to the room host; the room host relays every message to the
// whole group with the writer's name.
//
// Wire (function calls): "chat" without fields asks to join; "chat" {add|rem:
// user name} from the room host tells its group who came or went; "msg" {s}
// carries a message, and from the room host also {user} when a member wrote it.
// The text of "s" is carried unchanged.
//
// Threads: gateway notifications arrive on the client's worker threads and
// change the room state (AmHost, subscribers) under the module lock CS;
// callbacks and link notifications run through the event call with no lock
// held. FLinks guards itself; a link is never destroyed while a notification
// to it runs (gateway/ui_link.h). Open, Close and Send may be called from any
// thread.
//
// Untrusted input: every "chat" and "msg" is checked against the sender's place
// in a room; a call from a user who is in none of ours is dropped (and logged)
// without an answer.
#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "gateway/pmodule.h"
#include "gateway/ui_link.h"
#include "values/values.h"

namespace px {

class TPxAbsPChatUI;
class TPxPChat;

using TPxChatRoomEvent = std::function<void(TPxPChat* Sender, const PxText& Room)>;
using TPxChatUserEvent = std::function<void(TPxPChat* Sender, const PxText& Room, const PxText& User)>;
using TPxChatMessageEvent =
    std::function<void(TPxPChat* Sender, const PxText& Room, const PxText& User, const PxText& Message)>;

class TPxPChat : public TPxPModule {
 public:
  TPxPChat();
  // Unlinks every registered link.
  ~TPxPChat() override;

  // Room host: adds UserName to the group "chat". Member: asks UserName's room
  // to let us in.
  void Open(const PxText& UserName, TPxHttpConnection* Sender = nullptr);
  // Own name: disbands the room. A member of our room: removes it. Else: leaves
  // UserName's room.
  void Close(const PxText& UserName, TPxHttpConnection* Sender = nullptr);
  // To the room host UserName, or to our own room when UserName is our login
  // name.
  void Send(const PxText& UserName, const PxText& msg, TPxHttpConnection* Sender = nullptr);

  // Join rights; with GwStoreParams and a client a change is stored at the
  // gateway first, negated, as "NoChat" / "NoSuperChat".
  bool GAllowJoin() const;
  void setGAllowJoin(bool v);
  bool GAllowJoin_Super() const;
  void setGAllowJoin_Super(bool v);
  // Off: everyone may join.
  bool AccessControl() const;
  void setAccessControl(bool v);
  // This user hosts a room (join requests are served).
  bool BeTheHost() const;
  void setBeTheHost(bool v);

  // Members of our own room.
  int AmHostCnt() const;
  bool IsRoomMember(const PxText& user) const;
  // The link registered for a room, or null.
  TPxAbsPChatUI* UIFor(const PxText& Room) const;

  // Asked (event call) to create and register a link for a room that has none.
  TPxChatRoomEvent OnNewUI;
  TPxChatRoomEvent On_ChatInit, On_ChatOpen, On_ChatClose;
  TPxChatUserEvent On_ChatUserJoined, On_ChatUserLeft;
  TPxChatMessageEvent On_ChatMessage;
  // OnLog (the module base) gets dropped calls from outside ("chat: ...").

  // --- slots
  void ResetState() override;
  void DoLogOut(TPxHttpConnection* sender) override;
  void DoError(TPxHttpConnection* sender, const PxText& msg) override;
  void DoFatalError(TPxHttpConnection* sender, const PxText& msg) override;
  void DoStart(TPxHttpConnection* sender, TPxValue* data) override;
  void DoResume(TPxHttpConnection* sender) override;
  void DoParams(TPxHttpConnection* sender, TPxRecord* params) override;
  void DoUserJoinedMyGroup(TPxHttpConnection* sender,
                           const PxText& group,
                           const TPxRecord* info,
                           const PxText& user) override;
  void DoUserLeftMyGroup(TPxHttpConnection* sender, const PxText& group, const PxText& user) override;
  void DoJoinedUsersGroup(TPxHttpConnection* sender,
                          const PxText& group,
                          const TPxRecord* info,
                          const PxText& user) override;
  void DoLeftUsersGroup(TPxHttpConnection* sender, const PxText& group, const PxText& user) override;
  void DoDataFromUser(TPxHttpConnection* sender, const PxText& user, TPxFunctionInfo& msg) override;

 private:
  friend class TPxUILink<TPxPChat, TPxAbsPChatUI>;
  enum class Step { Init, Open, Close, UserJoined, UserLeft, Message };

  // Runs fn on the room's link, outside the registry's lock, with the link's
  // busy count held.
  void WithUI(const PxText& Room, const std::function<void(TPxAbsPChatUI&)>& fn);
  void WithEveryUI(const std::function<void(TPxAbsPChatUI&)>& fn);

  // One room notification: the module's callback, then the link (asked for
  // first on Init and Open when there is none).
  void Notify(TPxHttpConnection* Sender,
              Step step,
              const PxText& Room,
              const PxText& User = {},
              const PxText& Message = {});

  PxText OwnName() const;
  bool IsOwnName(const PxText& name) const;
  bool Admitted(const PxText& user) const;
  void SendToRoom(TPxHttpConnection* Sender, std::unique_ptr<TPxFunctionInfo> msg);
  void Log(const std::string& line);

  TPxUILinks<TPxAbsPChatUI> FLinks;  // one per room
  TPxRecord AmHost;           // members of our own room (under CS)
  int FAmHostCnt = 0;         // under CS
  mutable std::mutex FSetMu;  // the settings below
  bool FAllow = true, FAllowSuper = true, FAccessControl = true, FHostMode = false;
};

}  // namespace px
