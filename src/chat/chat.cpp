/*
 * Runs text chat rooms over the gateway group "chat". A user either hosts its own room or is a
 * member of other users' rooms. Gateway slots update the shared room state under CS: AmHost and
 * FAmHostCnt for our own room, and the subscriber set for every room. Settings live under FSetMu.
 * After the lock is released, each change goes through Notify, which runs the module callback and
 * then the room's registered link. A room is always named by its host's login name: our own name
 * for our room, and the sender's name for a room we are in. DoDataFromUser routes incoming "chat"
 * and "msg" calls by the sender's role in a room.
 */
#include "chat/chat.h"

#include <exception>
#include <vector>

#include "chat/chat_ui_base.h"
#include "gateway/gate_client.h"
#include "values/shown_text.h"

namespace px {
namespace {

// Passed to every gateway group call; the group slots ignore every other group name.
constexpr char16_t kGroup[] = u"chat";

// A field holding a text or a byte string; false for anything else.
bool TextField(const TPxFunctionInfo& msg, const char16_t* name, PxText& out) {
  // Only text-like fields are read. An exception from asText counts as a missing field, so a bad
  // "add", "rem", "s" or "user" field drops that branch instead of ending the slot.
  switch (msg.isType(name)) {
    case px_Text:
    case px_String:
    case px_WideString:
      try {
        out = msg.asText(name);
        return true;
      } catch (const std::exception&) {
        return false;
      }
    default:
      return false;
  }
}

// Builds the room host's notice to its members: a "chat" call with the single field "add" or "rem"
// holding the user who came or went.
std::unique_ptr<TPxFunctionInfo> Notice(const char16_t* field, const PxText& user) {
  auto m = std::make_unique<TPxFunctionInfo>(u"chat");
  m->setAsText(field, user);
  return m;
}

}  // namespace

TPxPChat::TPxPChat() = default;

TPxPChat::~TPxPChat() {
  // No slot may reach a half-destroyed module.
  setClient(nullptr);
  // Runs after setClient(nullptr), so no gateway notification can reach a link while the links are
  // being detached.
  FLinks.DetachAll();
}

// ---------------------------------------------------------------- settings

bool TPxPChat::GAllowJoin() const {
  std::lock_guard l(FSetMu);
  return FAllow;
}

void TPxPChat::setGAllowJoin(bool v) {
  // An unchanged value returns here and nothing is stored. StoreGParam runs before FSetMu is
  // taken, so the lock is never held across a gateway call.
  if (v == GAllowJoin()) return;
  StoreGParam(u"NoChat", v);
  std::lock_guard l(FSetMu);
  FAllow = v;
}

bool TPxPChat::GAllowJoin_Super() const {
  std::lock_guard l(FSetMu);
  return FAllowSuper;
}

void TPxPChat::setGAllowJoin_Super(bool v) {
  if (v == GAllowJoin_Super()) return;
  StoreGParam(u"NoSuperChat", v);
  std::lock_guard l(FSetMu);
  FAllowSuper = v;
}

bool TPxPChat::AccessControl() const {
  std::lock_guard l(FSetMu);
  return FAccessControl;
}

void TPxPChat::setAccessControl(bool v) {
  std::lock_guard l(FSetMu);
  FAccessControl = v;
}

bool TPxPChat::BeTheHost() const {
  std::lock_guard l(FSetMu);
  return FHostMode;
}

void TPxPChat::setBeTheHost(bool v) {
  std::lock_guard l(FSetMu);
  FHostMode = v;
}

int TPxPChat::AmHostCnt() const {
  std::lock_guard lock(CS);
  return FAmHostCnt;
}

bool TPxPChat::IsRoomMember(const PxText& user) const {
  std::lock_guard lock(CS);
  return !user.empty() && AmHost.asBoolean(user);
}

// ---------------------------------------------------------------- helpers

PxText TPxPChat::OwnName() const {
  // Without a client the name is empty. IsOwnName then matches no name, and Notify calls for our
  // own room get an empty room name.
  TAbsGateClient* c = Client();
  return c ? c->LoginUserName() : PxText();
}

bool TPxPChat::IsOwnName(const PxText& name) const {
  const PxText own = OwnName();
  // Uses a folded comparison, so a login name that differs only in case still counts as our own.
  return !own.empty() && equalsFolded(name, own);
}

bool TPxPChat::Admitted(const PxText& user) const {
  // The three settings are copied under FSetMu, and the client is queried only after the lock is
  // released.
  TAbsGateClient* c = Client();
  bool control, allow, allowSuper;
  {
    std::lock_guard l(FSetMu);
    control = FAccessControl;
    allow = FAllow;
    allowSuper = FAllowSuper;
  }
  // With access control off, everyone is admitted even without a client. With it on, a missing
  // client refuses everyone. Example: allow false and allowSuper true admits only users for whom
  // IsSuperUser is true.
  if (!control) return true;
  if (!c) return false;
  return (allow && c->IsUser(user)) || (allowSuper && c->IsSuperUser(user));
}

void TPxPChat::SendToRoom(TPxHttpConnection* Sender, std::unique_ptr<TPxFunctionInfo> msg) {
  // Without a client the message is dropped without any report.
  if (TAbsGateClient* c = Client()) c->SendToMyGroup(Sender, kGroup, std::move(msg));
}

// Lines carry names a peer chose: escaped here, once, so none can drive the terminal.
void TPxPChat::Log(const std::string& raw) {
  log(ShownUtf8(fromUtf8(raw)));
}

// ---------------------------------------------------------------- operations

void TPxPChat::Open(const PxText& UserName, TPxHttpConnection* Sender) {
  TAbsGateClient* c = Client();
  // An empty name does nothing. In host mode the user is added straight to our group; otherwise a
  // field-less "chat" is sent, which the other side's DoDataFromUser treats as a join request.
  if (!c || UserName.empty()) return;
  if (BeTheHost())
    c->AddUserToMyGroup(Sender, UserName, kGroup);
  else
    c->SendToUser(Sender, UserName, std::make_unique<TPxFunctionInfo>(u"chat"));
}

void TPxPChat::Close(const PxText& UserName, TPxHttpConnection* Sender) {
  TAbsGateClient* c = Client();
  if (!c || UserName.empty()) return;
  // The own name is checked first, so Close(own name) always disbands the room. Membership is then
  // cleared at once, so the later leave slots find no member to count down.
  if (IsOwnName(UserName)) {
    c->DisbandMyGroup(Sender, kGroup);
    std::lock_guard lock(CS);
    AmHost.Clear();
    FAmHostCnt = 0;
  } else if (IsRoomMember(UserName)) {
    c->RemoveUserFromMyGroup(Sender, UserName, kGroup);
  } else {
    c->LeaveUserGroup(Sender, UserName, kGroup);
  }
}

void TPxPChat::Send(const PxText& UserName, const PxText& msg, TPxHttpConnection* Sender) {
  TAbsGateClient* c = Client();
  if (!c) return;
  auto m = std::make_unique<TPxFunctionInfo>(u"msg");
  m->setAsText(u"s", msg);
  // A member writes only to a room host. Writing under our own name sends the message to every
  // member of our group.
  if (!IsOwnName(UserName))
    c->SendToUser(Sender, UserName, std::move(m));
  else
    c->SendToMyGroup(Sender, kGroup, std::move(m));
}

TPxAbsPChatUI* TPxPChat::UIFor(const PxText& Room) const {
  return FLinks.Find(Room);
}

// Does nothing when no link is registered for Room.
void TPxPChat::WithUI(const PxText& Room, const std::function<void(TPxAbsPChatUI&)>& fn) {
  FLinks.With(Room, MainThread(), fn);
}

void TPxPChat::WithEveryUI(const std::function<void(TPxAbsPChatUI&)>& fn) {
  FLinks.WithEvery(MainThread(), fn);
}

void TPxPChat::Notify(TPxHttpConnection* Sender,
                      Step step,
                      const PxText& Room,
                      const PxText& User,
                      const PxText& Message) {
  // Module callbacks always run first, each through CallEvent, and only when they are set.
  switch (step) {
    case Step::Init:
      if (On_ChatInit) CallEvent(Sender, [&] { On_ChatInit(this, Room); });
      break;
    case Step::Open:
      if (On_ChatOpen) CallEvent(Sender, [&] { On_ChatOpen(this, Room); });
      break;
    case Step::Close:
      if (On_ChatClose) CallEvent(Sender, [&] { On_ChatClose(this, Room); });
      break;
    case Step::UserJoined:
      if (On_ChatUserJoined) CallEvent(Sender, [&] { On_ChatUserJoined(this, Room, User); });
      break;
    case Step::UserLeft:
      if (On_ChatUserLeft) CallEvent(Sender, [&] { On_ChatUserLeft(this, Room, User); });
      break;
    case Step::Message:
      if (On_ChatMessage) CallEvent(Sender, [&] { On_ChatMessage(this, Room, User, Message); });
      break;
  }
  // On Init or Open, a room without a link gets OnNewUI first, so the handler can register one
  // before WithUI looks it up below.
  if ((step == Step::Init || step == Step::Open) && OnNewUI && !UIFor(Room))
    CallEvent(Sender, [&] { OnNewUI(this, Room); });
  // The same step is then delivered to the room's link, if one is registered.
  WithUI(Room, [&](TPxAbsPChatUI& ui) {
    switch (step) {
      case Step::Init:
        return ui.HandleInit(Sender);
      case Step::Open:
        return ui.HandleOpen(Sender);
      case Step::Close:
        return ui.HandleClose(Sender);
      case Step::UserJoined:
        return ui.HandleUserJoined(User, Sender);
      case Step::UserLeft:
        return ui.HandleUserLeft(User, Sender);
      case Step::Message:
        return ui.HandleMessage(User, Message, Sender);
    }
  });
}

// ---------------------------------------------------------------- slots

void TPxPChat::ResetState() {
  // The base reset runs first. Then our room's membership and its count are forgotten together
  // under CS.
  TPxPModule::ResetState();
  std::lock_guard lock(CS);
  AmHost.Clear();
  FAmHostCnt = 0;
}

void TPxPChat::DoLogOut(TPxHttpConnection* sender) {
  WithEveryUI([&](TPxAbsPChatUI& ui) { ui.HandleLogOut(sender); });
}

void TPxPChat::DoError(TPxHttpConnection* sender, const PxText&) {
  WithEveryUI([&](TPxAbsPChatUI& ui) { ui.HandleError(sender); });
}

void TPxPChat::DoFatalError(TPxHttpConnection* sender, const PxText&) {
  // A fatal error reaches the links the same way as an ordinary error; the message text goes to
  // neither.
  WithEveryUI([&](TPxAbsPChatUI& ui) { ui.HandleError(sender); });
}

void TPxPChat::DoStart(TPxHttpConnection*, TPxValue*) {}

void TPxPChat::DoResume(TPxHttpConnection* sender) {
  TAbsGateClient* c = Client();
  if (!c) return;
  std::vector<PxText> members, rooms;
  // Splits the subscribers: members of our own room are added back to our group, and every other
  // subscriber is a room host whom we ask to join again.
  for (const PxText& user : SubscriberNames()) (IsRoomMember(user) ? members : rooms).push_back(user);
  // Whichever side is back first is refused by the gateway; the other one's request then
  // finds it there.
  c->LockSender(sender);
  for (const PxText& m : members) c->AddUserToMyGroup(sender, m, kGroup);
  for (const PxText& r : rooms) c->SendToUser(sender, r, std::make_unique<TPxFunctionInfo>(u"chat"));
  c->UnLockSender(sender);
}

void TPxPChat::DoParams(TPxHttpConnection*, TPxRecord* params) {
  // Does nothing unless GwStoreParams is set and params were sent.
  if (!GwStoreParams() || !params) return;
  // Read back only: the gateway is not written again.
  const bool allow = ReadGParam(*params, u"NoChat");
  const bool allowSuper = ReadGParam(*params, u"NoSuperChat");
  std::lock_guard l(FSetMu);
  FAllow = allow;
  FAllowSuper = allowSuper;
}

void TPxPChat::DoUserJoinedMyGroup(TPxHttpConnection* sender,
                                   const PxText& group,
                                   const TPxRecord* info,
                                   const PxText& user) {
  // The base slot runs for every group before the chat check.
  TPxPModule::DoUserJoinedMyGroup(sender, group, info, user);
  if (group != kGroup) return;
  bool first;
  {
    std::lock_guard lock(CS);
    // SetSubscriber returns false for a user already subscribed, so a repeated join notification
    // changes nothing and notifies nobody.
    if (!SetSubscriber(user, true)) return;  // already in the room
    AmHost.setAsBoolean(user, true);
    // Only the step from 0 to 1 member opens the room. Example: the first join gives Open then
    // UserJoined; a second member gives only UserJoined.
    first = ++FAmHostCnt == 1;
  }
  const PxText own = OwnName();
  RaiseUserJoined(sender, user, info);
  if (first) Notify(sender, Step::Open, own);
  Notify(sender, Step::UserJoined, own, user);
  // The "add" notice goes to the whole group, which now includes the new member.
  SendToRoom(sender, Notice(u"add", user));
}

void TPxPChat::DoUserLeftMyGroup(TPxHttpConnection* sender, const PxText& group, const PxText& user) {
  if (group == kGroup) {
    bool wasSubscriber, last = false;
    {
      std::lock_guard lock(CS);
      // The subscriber change and the member count change are made under one lock, so the count
      // follows the member set.
      wasSubscriber = SetSubscriber(user, false);
      // A room disbanded by Close has forgotten its members already: no count
      // below 0.
      if (wasSubscriber && AmHost.asBoolean(user)) {
        AmHost.SetObject(user, nullptr);
        // The last member leaving (count 1 to 0) adds a Close after that member's UserLeft.
        last = --FAmHostCnt == 0;
      }
    }
    if (wasSubscriber) {
      const PxText own = OwnName();
      Notify(sender, Step::UserLeft, own, user);
      if (last) Notify(sender, Step::Close, own);
      // The remaining members learn of the departure through a "rem" notice.
      SendToRoom(sender, Notice(u"rem", user));
      RaiseUserLeft(sender, user);
    }
  }
  // The base slot runs last, after the chat state and the notifications.
  TPxPModule::DoUserLeftMyGroup(sender, group, user);
}

void TPxPChat::DoJoinedUsersGroup(TPxHttpConnection* sender,
                                  const PxText& group,
                                  const TPxRecord* info,
                                  const PxText& user) {
  TPxPModule::DoJoinedUsersGroup(sender, group, info, user);
  // We have joined another user's room. A room we already count as subscribed is ignored.
  if (group != kGroup || IsSubscriber(user)) return;
  // Admitted is checked first, so AskAccess is asked only for users the settings admit. A refusal
  // calls Close, and since the user is not a member of our room, Close leaves the user's group.
  if (!Admitted(user) || !AskAccess(sender, user)) return Close(user, sender);
  if (!SetSubscriber(user, true)) return;  // admitted twice at once: the other one opened it
  RaiseUserJoined(sender, user, info);
  // The room is named after its host, the user whose group we joined.
  Notify(sender, Step::Open, user);
}

void TPxPChat::DoLeftUsersGroup(TPxHttpConnection* sender, const PxText& group, const PxText& user) {
  // Only a room we were subscribed to produces a Close notification.
  if (group == kGroup && SetSubscriber(user, false)) {
    Notify(sender, Step::Close, user);
    RaiseUserLeft(sender, user);
  }
  TPxPModule::DoLeftUsersGroup(sender, group, user);
}

void TPxPChat::DoDataFromUser(TPxHttpConnection* sender, const PxText& user, TPxFunctionInfo& msg) {
  const PxText& fn = msg.FunctionName();
  if (fn == u"chat") {
    // A subscriber who is not a member of our room hosts a room we are in. A "chat" without "add"
    // or "rem" from that host reports the host itself as joined.
    if (IsSubscriber(user) && !IsRoomMember(user)) {
      // From the host of a room we are in.
      PxText who;
      if (TextField(msg, u"add", who))
        Notify(sender, Step::UserJoined, user, who);
      else if (TextField(msg, u"rem", who))
        Notify(sender, Step::UserLeft, user, who);
      else
        Notify(sender, Step::UserJoined, user, user);
    } else if (BeTheHost() && !IsRoomMember(user)) {
      // Join request to our room. Init is raised before the user is added, and the gateway's join
      // slot then gives Open and UserJoined.
      if (!Admitted(user) || !AskAccess(sender, user)) {
        Log("chat: join request of " + toUtf8(user) + " refused");
        return;
      }
      Notify(sender, Step::Init, OwnName());
      if (TAbsGateClient* c = Client()) c->AddUserToMyGroup(sender, user, kGroup);
    } else if (BeTheHost()) {
      // A member asks again after the gateway lost the room: it is put back, nobody is told.
      if (TAbsGateClient* c = Client()) c->AddUserToMyGroup(sender, user, kGroup);
    } else if (!IsRoomMember(user)) {
      Log("chat: \"chat\" from " + toUtf8(user) + ", who is in no room of ours, dropped");
    }
  } else if (fn == u"msg") {
    PxText text;
    if (!TextField(msg, u"s", text)) {
      Log("chat: \"msg\" from " + toUtf8(user) + " without a text, dropped");
      return;
    }
    // A member's message is shown in our own room and then relayed to the whole group, the writer
    // included, with the writer's name in "user".
    if (IsRoomMember(user)) {
      const PxText own = OwnName();
      Notify(sender, Step::Message, own, user, text);
      auto relay = std::make_unique<TPxFunctionInfo>(u"msg");
      relay->setAsText(u"s", text);
      relay->setAsText(u"user", user);
      SendToRoom(sender, std::move(relay));
    } else if (IsSubscriber(user)) {
      PxText writer;
      // From a room host, a missing or empty "user" means the host wrote the message.
      if (!TextField(msg, u"user", writer) || writer.empty()) writer = user;
      Notify(sender, Step::Message, user, writer, text);
    } else {
      // Only the rooms we are in may write to us.
      Log("chat: \"msg\" from " + toUtf8(user) + ", who is in no room of ours, dropped");
    }
  }
}

}  // namespace px
