/*
 * Runs the viewer side of remote desktop control over the gateway, for any number of hosts known
 * by user name. Open records a host as wanted and sends "deskcaps" and "desk" through
 * RequestDesktop. Gateway group joins and leaves drive the access check, InControl and the UI
 * link's open and close. DoDataFromUser routes "desk" updates, plain or decoded from the per-host
 * tile stream by Unstream, to On_DesktopData and the host's link; it also records "deskcaps"
 * answers and applies "cbrd" clipboard text. Mouse, key, clipboard and settings calls become
 * "mouse", "key", "cbrd" and "chgdesk" messages. Shared records sit under CS, tile streams under
 * FStreamsMu.
 */
#include "desktop/control/desktop_control.h"

#include <exception>
#include <optional>
#include <vector>

#include "desktop/control/desktop_control_ui_base.h"
#include "desktop/input/clipboard_text.h"
#include "gateway/gate_client.h"
#include "platform/platform_error.h"
#include "values/shown_text.h"

namespace px {
namespace {

// Windows virtual-key codes, the codes SendKeyDown and SendKeyUp receive as Key.
constexpr int kVkTab = 9, kVkCapsLock = 20, kVkInsert = 45, kVkDelete = 46, kVkC = 67, kVkLWin = 91,
              kVkRWin = 92, kVkNumLock = 144;

// Virtual-key codes for the letters A to Z are 65 to 90.
bool IsLetter(int key) { return key >= 65 && key <= 90; }
bool IsWinKey(int key) { return key == kVkLWin || key == kVkRWin; }

std::unique_ptr<TPxFunctionInfo> Message(const char16_t* name) { return std::make_unique<TPxFunctionInfo>(name); }

// A string field of a host's message; false when absent or not readable as a string.
bool StringField(const TPxFunctionInfo& msg, const char16_t* name, std::string& out) {
  // On a false return `out` is left as it was, because the assignment happens only after asString
  // returns.
  if (msg.isNull(name)) return false;
  try {
    out = msg.asString(name);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

TPxPDesktopControl::TPxPDesktopControl() = default;

// FAlive is cleared first, so a PostEvent lambda that is already queued sees the module as gone
// before any member is torn down.
TPxPDesktopControl::~TPxPDesktopControl() {
  *FAlive = false;
  // No slot may reach a half-destroyed module.
  setClient(nullptr);
  FLinks.DetachAll();
  // Drops a settings batch that was begun but never ended, without sending it.
  FChg_Desktop.reset();
}

void TPxPDesktopControl::setClipboard(std::shared_ptr<platform::Clipboard> clipboard) {
  std::lock_guard lock(CS);
  FClipboard = std::move(clipboard);
}

void TPxPDesktopControl::setKeyboardLayout(std::shared_ptr<platform::KeyboardLayout> layout) {
  std::lock_guard lock(CS);
  FKeyboardLayout = std::move(layout);
}

// ---------------------------------------------------------------- sending

void TPxPDesktopControl::Send(const PxText& UserName, std::unique_ptr<TPxFunctionInfo> msg,
                              TPxHttpConnection* Sender) {
  // An empty name or a missing client drops the message without error, so callers need no checks
  // of their own.
  if (UserName.empty()) return;  // nobody to send to
  if (TAbsGateClient* c = Client()) c->SendToUser(Sender, UserName, std::move(msg));
}

void TPxPDesktopControl::SendKey(const PxText& UserName, const char16_t* field, int Key, TPxHttpConnection* Sender) {
  auto m = Message(u"key");
  m->setAsInteger(field, Key);
  Send(UserName, std::move(m), Sender);
}

// Open empties both the stored record and the local clipboard, so they match; only a later local
// copy differs and is offered by ControlStart.
void TPxPDesktopControl::Open(const PxText& UserName, TPxHttpConnection* Sender) {
  {
    std::lock_guard lock(CS);
    Clipboards.setAsString(UserName, "");
    // An empty name still gets an empty clipboard record, but it is never wanted and Send drops
    // its request.
    if (!UserName.empty()) FWanted.insert(UserName);
    if (FClipboard) {
      try {
        WriteClipboardText(*FClipboard, "");
      } catch (const std::exception&) {
        // A clipboard we cannot take does not stop the request to view.
      }
    }
  }
  // Called after the lock is released: RequestDesktop reads the flags through getters that take
  // CS, which is a non-recursive std::mutex, and it sends.
  RequestDesktop(UserName, Sender);
}

bool TPxPDesktopControl::TileForm() const {
  std::lock_guard lock(CS);
  return FTileForm;
}

void TPxPDesktopControl::setTileForm(bool v) {
  std::lock_guard lock(CS);
  FTileForm = v;
}

bool TPxPDesktopControl::LossyForm() const {
  std::lock_guard lock(CS);
  return FLossyForm;
}

void TPxPDesktopControl::setLossyForm(bool v) {
  std::lock_guard lock(CS);
  FLossyForm = v;
}

bool TPxPDesktopControl::HostSendsLossy(const PxText& UserName) const {
  std::lock_guard lock(CS);
  return FHostsSendingLossy.count(UserName) > 0;
}

bool TPxPDesktopControl::MoveForm() const {
  std::lock_guard lock(CS);
  return FMoveForm;
}

void TPxPDesktopControl::setMoveForm(bool v) {
  std::lock_guard lock(CS);
  FMoveForm = v;
}

bool TPxPDesktopControl::HostSendsMoves(const PxText& UserName) const {
  std::lock_guard lock(CS);
  return FHostsSendingMoves.count(UserName) > 0;
}

bool TPxPDesktopControl::HostSendsTiles(const PxText& UserName) const {
  std::lock_guard lock(CS);
  return FHostsSendingTiles.count(UserName) > 0;
}

void TPxPDesktopControl::RequestDesktop(const PxText& UserName, TPxHttpConnection* Sender) {
  // Each flag is read under its own lock. For example, TileForm on, LossyForm off and MoveForm on
  // send "deskcaps" {tl, mv} then "desk". With TileForm off, only "desk" goes out, whatever the
  // other two flags say.
  if (TileForm()) {
    auto caps = Message(u"deskcaps");
    caps->setAsBoolean(u"tl", true);
    if (LossyForm())
      caps->setAsBoolean(u"jp", true);
    if (MoveForm())
      caps->setAsBoolean(u"mv", true);
    Send(UserName, std::move(caps), Sender);
  }
  Send(UserName, Message(u"desk"), Sender);
}

void TPxPDesktopControl::Close(const PxText& UserName, TPxHttpConnection* Sender) {
  {
    std::lock_guard lock(CS);
    // Forgets every press recorded for this host, so a release that arrives after Close is not
    // matched against an old press.
    std::erase_if(FKeysDown, [&](const auto& k) { return k.first.first == UserName; });
    FWanted.erase(UserName);
  }
  TAbsGateClient* c = Client();
  if (!c) return;
  // The three leaves are issued between LockSender and UnLockSender on the same sender.
  c->LockSender(Sender);
  c->LeaveUserGroup(Sender, UserName, u"desk");
  c->LeaveUserGroup(Sender, UserName, u"idesk");
  c->LeaveUserGroup(Sender, UserName, u"tdesk");  // the gateway ignores a non-member
  c->UnLockSender(Sender);
}

void TPxPDesktopControl::Reopen(TPxHttpConnection* Sender) {
  std::vector<PxText> hosts;
  {
    std::lock_guard lock(CS);
    // Takes a copy under CS and requests outside it, since RequestDesktop takes CS itself and
    // sends.
    hosts.assign(FWanted.begin(), FWanted.end());
  }
  for (const PxText& host : hosts)
    RequestDesktop(host, Sender);
}

std::string TPxPDesktopControl::Unstream(TPxHttpConnection* Sender, const PxText& host, const TPxFunctionInfo& msg) {
  // An update counts as part of the stream only when both "g" and "n" are integers; otherwise it
  // takes the Gap path without reaching the inflater.
  const bool numbered = msg.isType(u"g") == px_Integer && msg.isType(u"n") == px_Integer;
  const std::int32_t generation = numbered ? msg.asInteger(u"g") : -1, number = numbered ? msg.asInteger(u"n") : -1;
  std::string text, why;
  bool ask = false;
  {
    std::lock_guard lock(FStreamsMu);
    // The stream is created the first time a host sends one and is removed only by ResetState.
    std::unique_ptr<TileStream>& s = FStreams[host];
    if (!s)
      s = std::make_unique<TileStream>();
    const TPxUpdateInflater& in = s->inflater;
    const bool wasFollowing = in.Following();
    // Expected values are read before Unpack changes them, so the log can say what was awaited.
    const std::int32_t expectedG = in.Generation(), expectedN = in.Next();
    const auto result =
        numbered ? s->inflater.Unpack(generation, number, msg.asString(u"nz"), text) : TPxUpdateInflater::Result::Gap;
    if (result == TPxUpdateInflater::Result::Text) {
      // A decoded update re-arms the request, so the next gap asks for a whole picture again.
      s->asked = false;
    } else {
      text.clear();
      // std::exchange returns the old flag, so only the first failure after a success asks; later
      // failures stay quiet until a Text result arrives.
      ask = !std::exchange(s->asked, true);
      // For example, while following g=3 with n=7 expected, a failing g=3 n=9 logs "got g=3 n=9,
      // expected g=3 n=7". A failing n=0, or a failing update with exactly the expected g and n,
      // is reported as not decoding.
      if (!numbered)
        why = "an update without \"g\" and \"n\"";
      else if (number == 0 || (wasFollowing && generation == expectedG && number == expectedN))
        why = "g=" + std::to_string(generation) + " n=" + std::to_string(number) + " does not decode";
      else if (wasFollowing)
        why = "got g=" + std::to_string(generation) + " n=" + std::to_string(number) +
              ", expected g=" + std::to_string(expectedG) + " n=" + std::to_string(expectedN);
      else
        why =
            "got g=" + std::to_string(generation) + " n=" + std::to_string(number) + " outside a generation we follow";
    }
  }
  // Logging and sending happen after FStreamsMu is released.
  if (ask) {
    log("DESKTOP: tile stream of " + ShownUtf8(host) + ": " + why + "; asking for a whole picture");
    Send(host, Message(u"desk"), Sender);  // a whole picture, and the stream starts again
  }
  return text;
}

void TPxPDesktopControl::NotifyUI(int msg, TPxHttpConnection* Sender) {
  // Forwards an arbitrary notify code to every registered link through HandleNotify.
  WithEveryUI([&](TPxAbsPDesktopControlUI& ui) { ui.HandleNotify(msg, Sender); });
}

// ---------------------------------------------------------------- mouse

namespace {
// Maps buttons to the wire numbers 1 left, 2 right and 3 middle; a value outside the enum falls
// back to 1.
int ButtonNumber(platform::TPxMouseButton b) {
  switch (b) {
    case platform::TPxMouseButton::Left: return 1;
    case platform::TPxMouseButton::Right: return 2;
    case platform::TPxMouseButton::Middle: return 3;
  }
  return 1;
}

// "mouse" with a button under `field` ("d" press, "u" release) at X, Y.
std::unique_ptr<TPxFunctionInfo> ButtonMessage(const char16_t* field, int X, int Y, platform::TPxMouseButton b) {
  auto m = Message(u"mouse");
  m->setAsInteger(field, ButtonNumber(b));
  m->setAsInteger(u"x", X);
  m->setAsInteger(u"y", Y);
  return m;
}
}  // namespace

// The shift state is not sent with mouse messages; the press carries "d", the release "u".
void TPxPDesktopControl::SendMouseDown(const PxText& UserName, int X, int Y, TPxShiftState,
                                       platform::TPxMouseButton Button, TPxHttpConnection* Sender) {
  Send(UserName, ButtonMessage(u"d", X, Y, Button), Sender);
}

void TPxPDesktopControl::SendMouseUp(const PxText& UserName, int X, int Y, TPxShiftState,
                                     platform::TPxMouseButton Button, TPxHttpConnection* Sender) {
  Send(UserName, ButtonMessage(u"u", X, Y, Button), Sender);
}

void TPxPDesktopControl::SendMouseMove(const PxText& UserName, int X, int Y, TPxShiftState,
                                       TPxHttpConnection* Sender) {
  // A move carries only "x" and "y", with no "d" or "u" field, which sets it apart from a button
  // message.
  auto m = Message(u"mouse");
  m->setAsInteger(u"x", X);
  m->setAsInteger(u"y", Y);
  Send(UserName, std::move(m), Sender);
}

void TPxPDesktopControl::SendMouseWheel(const PxText& UserName, int Wheel, TPxShiftState,
                                        TPxHttpConnection* Sender) {
  // The wheel amount goes as "w" without coordinates.
  auto m = Message(u"mouse");
  m->setAsInteger(u"w", Wheel);
  Send(UserName, std::move(m), Sender);
}

// ---------------------------------------------------------------- keys

std::optional<PxText> TPxPDesktopControl::MappedCharacter(int Key, TPxShiftState Shift) {
  // With Ctrl or Alt held the key is a shortcut on the host, not a character to type.
  if (Shift & (ssCtrl | ssAlt)) return std::nullopt;
  // The layout pointer is copied under CS and used outside it, so calls into the layout never run
  // with CS held.
  std::shared_ptr<platform::KeyboardLayout> layout;
  {
    std::lock_guard lock(CS);
    layout = FKeyboardLayout;
  }
  if (!layout) return std::nullopt;
  try {
    PxText ch = layout->CharactersOf(Key, (Shift & ssShift) != 0);
    // The result must be exactly one character that maps back to the same key. If
    // CharactersOf(Key) gives "a" and VirtualKeyOf('a') == Key, "a" is typed. Otherwise the key
    // goes as a code.
    if (ch.size() != 1 || layout->VirtualKeyOf(ch[0]) != Key) return std::nullopt;
    return ch;
  } catch (const std::exception&) {
    return std::nullopt;  // an unreadable keyboard: keys go as key codes
  }
}

void TPxPDesktopControl::SendKeyDown(const PxText& UserName, bool MapKeys, int Key, TPxShiftState Shift,
                                     TPxHttpConnection* Sender) {
  const bool shift = Shift & ssShift, ctrl = Shift & ssCtrl, alt = Shift & ssAlt;
  // With MapKeys, Caps Lock and Num Lock presses are not sent and not recorded, so SendKeyUp drops
  // their releases too.
  if (MapKeys && (Key == kVkCapsLock || Key == kVkNumLock)) return;
  // Alt+Tab presses are not sent.
  if (Key == kVkTab && alt) return;
  // Ctrl+Alt+Insert or Delete sends "CAD" and records nothing; SendKeyUp drops the matching
  // release.
  if ((Key == kVkInsert || Key == kVkDelete) && ctrl && alt) return Send_CtrlAltDel(UserName, Sender);
  if (Key == kVkC && ctrl && alt) return Send_FileCopy(UserName, Sender);
  // Windows-key combinations: Alt picks one of "AT", "SAT", "CAT" and "SCAT" by Shift and Ctrl.
  // For example, Ctrl+Win gives "HDESK" and Ctrl+Shift+Win gives "SDESK".
  if (IsWinKey(Key)) {
    if (alt) {
      if (shift) return ctrl ? Send_ShiftCtrlAltTAB(UserName, Sender) : Send_ShiftAltTAB(UserName, Sender);
      return ctrl ? Send_CtrlAltTAB(UserName, Sender) : Send_AltTAB(UserName, Sender);
    }
    if (ctrl) return shift ? Send_ShowDesktop(UserName, Sender) : Send_HideDesktop(UserName, Sender);
    // Only Shift + Windows reaches the host (as "WIN" or with a letter); bare Windows stays local.
    if (shift) {
      // Shift+Win only records the key as held and unused; what reaches the host is decided by the
      // following letters and by the release.
      if (Key == kVkLWin) {
        LWinDown = true;
        LWinUsed = false;
      } else {
        RWinDown = true;
        RWinUsed = false;
      }
    }
    return;
  }
  // A letter pressed while a Windows key is held goes as "lw"/"rw" with its code, is not recorded
  // in FKeysDown, and marks that Windows key as used. The left key is checked first.
  if (IsLetter(Key) && LWinDown) {
    LWinUsed = true;
    return SendKey(UserName, u"lw", Key, Sender);
  }
  if (IsLetter(Key) && RWinDown) {
    RWinUsed = true;
    return SendKey(UserName, u"rw", Key, Sender);
  }
  // A typed character is recorded as true and sent as "p" with the character plus "k" with the
  // code, never as "d". Its release therefore sends nothing.
  if (MapKeys) {
    if (auto ch = MappedCharacter(Key, Shift)) {
      {
        std::lock_guard lock(CS);
        FKeysDown[{UserName, Key}] = true;
      }
      auto m = Message(u"key");
      m->setAsWideString(u"p", *ch);
      m->setAsInteger(u"k", Key);
      return Send(UserName, std::move(m), Sender);
    }
  }
  {
    // Every other key is recorded as false, so its release always sends "u".
    std::lock_guard lock(CS);
    FKeysDown[{UserName, Key}] = false;
  }
  SendKey(UserName, u"d", Key, Sender);
}

void TPxPDesktopControl::SendKeyUp(const PxText& UserName, bool MapKeys, int Key, TPxShiftState Shift,
                                   TPxHttpConnection* Sender) {
  // A release matches its press: a key that went down as "d" always comes up, a typed one never.
  std::optional<bool> typed;
  {
    std::lock_guard lock(CS);
    // The record is consumed here, so a second release of the same key finds none.
    if (auto it = FKeysDown.find({UserName, Key}); it != FKeysDown.end()) {
      typed = it->second;
      FKeysDown.erase(it);
    }
  }
  const bool ctrl = Shift & ssCtrl, alt = Shift & ssAlt;
  // A lock key whose press was recorded (sent while MapKeys was off) is still released normally.
  if (MapKeys && (Key == kVkCapsLock || Key == kVkNumLock) && !typed) return;
  // This branch covers every case except a letter or Windows key (65 to 92) while a Windows key is
  // held.
  if ((!LWinDown && !RWinDown) || Key < 65 || Key > kVkRWin) {
    if (typed) {
      if (!*typed) SendKey(UserName, u"u", Key, Sender);
      return;
    }
    // From here, releases with no recorded press are filtered the same way SendKeyDown filtered
    // their presses.
    if (IsWinKey(Key)) return;
    if ((Key == kVkInsert || Key == kVkDelete) && ctrl && alt) return;
    if (Key == kVkTab && alt) return;
    // An unrecorded key that maps to a character now is treated as typed and gets no "u".
    if (MapKeys && MappedCharacter(Key, Shift)) return;
    return SendKey(UserName, u"u", Key, Sender);
  }
  // Example: Shift+LWin down then up sends "WIN". If E went down in between (sent as "lw" 69), the
  // release sends nothing.
  if (Key == kVkLWin) {
    // With only the right key held, a left-key release is ignored.
    if (!LWinDown) return;
    LWinDown = false;
    if (!LWinUsed) Send_SpecialKey(UserName, "WIN", Sender);
    return;
  }
  if (Key == kVkRWin) {
    if (!RWinDown) return;
    RWinDown = false;
    if (!RWinUsed) Send_SpecialKey(UserName, "RWIN", Sender);
    return;
  }
  // A letter released while a Windows key is held: it went with "lw"/"rw", unless it was
  // pressed before the Windows key.
  if (typed && !*typed) SendKey(UserName, u"u", Key, Sender);
}

// Every special key is a "key" message whose "s" field names it.
void TPxPDesktopControl::Send_SpecialKey(const PxText& UserName, const std::string& Key, TPxHttpConnection* Sender) {
  auto m = Message(u"key");
  m->setAsString(u"s", Key);
  Send(UserName, std::move(m), Sender);
}

// Each of these sends one fixed special-key name.
void TPxPDesktopControl::Send_CtrlAltDel(const PxText& U, TPxHttpConnection* S) { Send_SpecialKey(U, "CAD", S); }
void TPxPDesktopControl::Send_FileCopy(const PxText& U, TPxHttpConnection* S) { Send_SpecialKey(U, "COPY", S); }
void TPxPDesktopControl::Send_AltTAB(const PxText& U, TPxHttpConnection* S) { Send_SpecialKey(U, "AT", S); }
void TPxPDesktopControl::Send_ShiftAltTAB(const PxText& U, TPxHttpConnection* S) { Send_SpecialKey(U, "SAT", S); }
void TPxPDesktopControl::Send_CtrlAltTAB(const PxText& U, TPxHttpConnection* S) { Send_SpecialKey(U, "CAT", S); }
void TPxPDesktopControl::Send_ShiftCtrlAltTAB(const PxText& U, TPxHttpConnection* S) { Send_SpecialKey(U, "SCAT", S); }
void TPxPDesktopControl::Send_HideDesktop(const PxText& U, TPxHttpConnection* S) { Send_SpecialKey(U, "HDESK", S); }
void TPxPDesktopControl::Send_ShowDesktop(const PxText& U, TPxHttpConnection* S) { Send_SpecialKey(U, "SDESK", S); }

// ---------------------------------------------------------------- clipboard

void TPxPDesktopControl::ControlStart(const PxText& UserName, TPxHttpConnection* Sender) {
  // Clipboard reads and writes run under CS, while the message is built there and sent after the
  // lock is released.
  std::unique_ptr<TPxFunctionInfo> m;
  {
    std::lock_guard lock(CS);
    if (!FClipboard) return;
    // A host with no record compares as empty text.
    const std::string stored = Clipboards.isNull(UserName) ? std::string() : Clipboards.asString(UserName);
    std::string text;
    try {
      text = ReadClipboardText(*FClipboard);
      if (text == stored) return;
      // Compare in the form the clipboard gives back.
      WriteClipboardText(*FClipboard, text);
      text = ReadClipboardText(*FClipboard);
    } catch (const std::exception&) {
      return;  // an unreadable clipboard is not offered
    }
    // The second comparison catches text whose round-tripped form already equals the stored one,
    // so it is not offered twice.
    if (text == stored) return;
    Clipboards.setAsString(UserName, text);
    m = Message(u"cbrd");
    // Empty text sends "cbrd" without "s", which StringField on the receiving side leaves as empty
    // text.
    if (!text.empty()) m->setAsString(u"s", text);
  }
  Send(UserName, std::move(m), Sender);
}

void TPxPDesktopControl::ControlStop(const PxText& UserName, TPxHttpConnection* Sender) {
  // The host's answer arrives as "cbrd" in DoDataFromUser.
  Send(UserName, Message(u"gcbrd"), Sender);
}

// ---------------------------------------------------------------- settings

void TPxPDesktopControl::ChgDesktop_Begin() {
  // Calls nest: only the outermost Begin creates the message. For example, Begin, ColorLimit,
  // FrameRate, End: each setter raises the count from 1 to 2 and back, and the outer End sends one
  // "chgdesk" with "color" and "frame".
  if (++FChg_DeskCnt == 1) FChg_Desktop = Message(u"chgdesk");
}

void TPxPDesktopControl::ChgDesktop_End(const PxText& UserName, TPxHttpConnection* Sender) {
  if (FChg_DeskCnt <= 0) return;  // an End without Begin changes nothing
  // Only the End that brings the count back to zero sends.
  if (--FChg_DeskCnt > 0) return;
  // The message is taken before the checks, so a missing client or a throw for an empty name
  // discards the batch while the count is already zero.
  std::unique_ptr<TPxFunctionInfo> m = std::move(FChg_Desktop);
  TAbsGateClient* c = Client();
  if (!c || !m) return;
  if (UserName.empty()) throw EPxInfo("UserName required in the ChgDesktop_End method.");
  c->SendToUser(Sender, UserName, std::move(m));
}

namespace {
// One setter: its own Begin/End around the field, End also when setting fails.
template <class Fill>
void ChgOne(TPxPDesktopControl& self, std::unique_ptr<TPxFunctionInfo>& call, const PxText& UserName,
            TPxHttpConnection* Sender, Fill fill) {
  // With no outer Begin, the count goes from 0 to 1, creates a message holding just this field,
  // and End sends it at once.
  self.ChgDesktop_Begin();
  try {
    fill(*call);
  } catch (...) {
    // End runs on failure too, so the count stays balanced; at the outermost level this still
    // sends any fields set so far.
    self.ChgDesktop_End(UserName, Sender);
    throw;
  }
  self.ChgDesktop_End(UserName, Sender);
}
}  // namespace

// Each generated setter casts its value to a 32-bit integer under the given "chgdesk" field.
#define PX_CHG_INT(Name, Type, Field)                                                                     \
  void TPxPDesktopControl::Name(Type Value, const PxText& UserName, TPxHttpConnection* Sender) {          \
    ChgOne(*this, FChg_Desktop, UserName, Sender,                                                         \
           [&](TPxFunctionInfo& f) { f.setAsInteger(Field, static_cast<std::int32_t>(Value)); });          \
  }
#define PX_CHG_BOOL(Name, Field)                                                                          \
  void TPxPDesktopControl::Name(bool Value, const PxText& UserName, TPxHttpConnection* Sender) {          \
    ChgOne(*this, FChg_Desktop, UserName, Sender, [&](TPxFunctionInfo& f) { f.setAsBoolean(Field, Value); }); \
  }
// One setter per line, naming the "chgdesk" field it fills.
PX_CHG_INT(ChgDesktop_ColorLimit, TrdColorLimit, u"color")
PX_CHG_INT(ChgDesktop_ColorLowLimit, TrdLowColorLimit, u"colorlow")
PX_CHG_INT(ChgDesktop_ColorReducePercent, int, u"colorpercent")
PX_CHG_INT(ChgDesktop_FrameRate, TrdFrameRate, u"frame")
PX_CHG_INT(ChgDesktop_SendScreenInBlocks, TrdScreenBlocks, u"scrblocks")
PX_CHG_INT(ChgDesktop_SendScreenRefineBlocks, TrdScreenBlocks, u"scrblocks2")
PX_CHG_INT(ChgDesktop_SendScreenRefineDelay, int, u"scr2delay")
PX_CHG_INT(ChgDesktop_SendScreenSizeLimit, TrdScreenLimit, u"scrlimit")
PX_CHG_BOOL(ChgDesktop_UseMirrorDriver, u"mirror")
PX_CHG_BOOL(ChgDesktop_UseMouseDriver, u"mouse")
PX_CHG_BOOL(ChgDesktop_CaptureAllMonitors, u"monitors")
PX_CHG_BOOL(ChgDesktop_CaptureLayeredWindows, u"layered")
#undef PX_CHG_INT
#undef PX_CHG_BOOL

// ---------------------------------------------------------------- state

bool TPxPDesktopControl::InControl(const PxText& UserName) const {
  std::lock_guard lock(CS);
  // Set on an admitted "idesk" join and cleared when the desktop closes in DoLeftUsersGroup.
  return FInControl.asBoolean(UserName);
}

std::string TPxPDesktopControl::ClipboardOf(const PxText& UserName) const {
  std::lock_guard lock(CS);
  return Clipboards.isNull(UserName) ? std::string() : Clipboards.asString(UserName);
}

TPxAbsPDesktopControlUI* TPxPDesktopControl::UIFor(const PxText& UserName) const {
  // FLinks guards itself, so no CS is taken.
  return FLinks.Find(UserName);
}

// ---------------------------------------------------------------- link registry

void TPxPDesktopControl::WithUI(const PxText& UserName, const std::function<void(TPxAbsPDesktopControlUI&)>& fn) {
  // FLinks.With receives MainThread() and runs fn with the link's busy count held.
  FLinks.With(UserName, MainThread(), fn);
}

bool TPxPDesktopControl::PostScreenShow(const PxText& UserName, std::shared_ptr<std::atomic<bool>> queued) {
  // FAlive and the name are captured by value, so the lambda can run safely checked after the
  // module is freed. The return value is PostEvent's.
  return PostEvent([this, alive = FAlive, UserName, queued = std::move(queued)] {
    // Cleared even when the link is gone, so a link registered again is not left waiting.
    *queued = false;
    if (*alive)
      WithUI(UserName, [](TPxAbsPDesktopControlUI& ui) { ui.HandleScreenShow(); });
  });
}

void TPxPDesktopControl::WithEveryUI(const std::function<void(TPxAbsPDesktopControlUI&)>& fn) {
  FLinks.WithEvery(MainThread(), fn);
}

// ---------------------------------------------------------------- slots

void TPxPDesktopControl::ResetState() {
  // The base resets first. CS is then taken with FStreamsMu inside it; Unstream takes FStreamsMu
  // alone, so this order never reverses. FWanted stays, so a later Reopen asks those hosts again.
  TPxPModule::ResetState();
  std::lock_guard lock(CS);
  Clipboards.Clear();
  FInControl.Clear();
  FInDesk.clear();
  FInTDesk.clear();
  FHostsSendingTiles.clear();
  FHostsSendingLossy.clear();
  FHostsSendingMoves.clear();
  std::lock_guard streams(FStreamsMu);
  FStreams.clear();
}

// Start and resume both ask every wanted host again.
void TPxPDesktopControl::DoStart(TPxHttpConnection* sender, TPxValue*) { Reopen(sender); }

void TPxPDesktopControl::DoResume(TPxHttpConnection* sender) { Reopen(sender); }

void TPxPDesktopControl::DoLogOut(TPxHttpConnection* sender) {
  {
    std::lock_guard lock(CS);
    // Forgetting the wanted hosts stops a later start from reopening them.
    FWanted.clear();
  }
  WithEveryUI([&](TPxAbsPDesktopControlUI& ui) { ui.HandleLogOut(sender); });
}

void TPxPDesktopControl::DoError(TPxHttpConnection* sender, const PxText&) {
  WithEveryUI([&](TPxAbsPDesktopControlUI& ui) { ui.HandleError(sender); });
}

// A fatal error reaches the links the same way as an ordinary one.
void TPxPDesktopControl::DoFatalError(TPxHttpConnection* sender, const PxText&) {
  WithEveryUI([&](TPxAbsPDesktopControlUI& ui) { ui.HandleError(sender); });
}

void TPxPDesktopControl::DesktopOpen(TPxHttpConnection* Sender, const PxText& UserName) {
  // Order matters: the user event runs first, then OnNewUI only when no link exists so it can
  // register one, then whichever link is now registered gets HandleOpen.
  if (On_DesktopOpen) CallEvent(Sender, [&] { On_DesktopOpen(this, UserName); });
  if (OnNewUI && !UIFor(UserName)) CallEvent(Sender, [&] { OnNewUI(this, UserName); });
  WithUI(UserName, [&](TPxAbsPDesktopControlUI& ui) { ui.HandleOpen(Sender); });
}

void TPxPDesktopControl::DesktopClose(TPxHttpConnection* Sender, const PxText& UserName) {
  if (On_DesktopClose) CallEvent(Sender, [&] { On_DesktopClose(this, UserName); });
  WithUI(UserName, [&](TPxAbsPDesktopControlUI& ui) { ui.HandleClose(Sender); });
}

void TPxPDesktopControl::DoJoinedUsersGroup(TPxHttpConnection* sender, const PxText& group, const TPxRecord* info,
                                            const PxText& user) {
  // The base records the join before any group is examined.
  TPxPModule::DoJoinedUsersGroup(sender, group, info, user);
  if (group == u"idesk") {
    // An "idesk" join from a user already marked as a subscriber through "desk" or "tdesk" is
    // taken as a refresh: no access check and no open.
    if (IsSubscriber(user)) return;  // already watching: a refresh
    // A refused host is closed, which leaves all three groups; InControl stays unset, so
    // DoLeftUsersGroup later finds nothing to close.
    if (!AskAccess(sender, user)) return Close(user, sender);
    {
      std::lock_guard lock(CS);
      FInControl.setAsBoolean(user, true);
    }
    RaiseUserJoined(sender, user, info);
    DesktopOpen(sender, user);
  } else if (group == u"desk" || group == u"tdesk") {
    {
      std::lock_guard lock(CS);
      (group == u"desk" ? FInDesk : FInTDesk).insert(user);
    }
    SetSubscriber(user, true);
  }
}

void TPxPDesktopControl::DoLeftUsersGroup(TPxHttpConnection* sender, const PxText& group, const PxText& user) {
  bool closing = false;
  // Leaving one of "desk"/"tdesk" while still in the other is no closing; for example, a host in
  // both that leaves "desk" stays open.
  if (group == u"desk" || group == u"tdesk") {
    bool elsewhere;
    {
      std::lock_guard lock(CS);
      const bool tiles = group == u"tdesk";
      (tiles ? FInTDesk : FInDesk).erase(user);
      elsewhere = (tiles ? FInDesk : FInTDesk).count(user) > 0;
    }
    // Closing also needs SetSubscriber(user, false) to return true.
    closing = !elsewhere && SetSubscriber(user, false);
  } else if (group == u"idesk")
    closing = !IsSubscriber(user);
  if (closing) {
    // Only a desktop that was opened closes (a refused or reset one never told anyone).
    bool wasOpen;
    {
      std::lock_guard lock(CS);
      wasOpen = FInControl.asBoolean(user);
      // The user's entry is cleared under CS before the close events run outside it.
      if (wasOpen) FInControl.SetObject(user, nullptr);
    }
    if (wasOpen) {
      DesktopClose(sender, user);
      RaiseUserLeft(sender, user);
    }
  }
  // The base learns of the leave only after close handling.
  TPxPModule::DoLeftUsersGroup(sender, group, user);
}

void TPxPDesktopControl::DoDataFromUser(TPxHttpConnection* sender, const PxText& user, TPxFunctionInfo& msg) {
  const PxText& fn = msg.FunctionName();
  if (fn == u"desk") {
    // Desktop data from a host that is not in control, or a "desk" with no fields, is ignored.
    if (msg.FieldCount() == 0 || !InControl(user)) return;
    std::string screen, cursor;
    // Field order: "init", then "next", then the tile stream under "nz", then a cursor alone. For
    // example, a message with only "cur" delivers an empty screen and that cursor.
    if (StringField(msg, u"init", screen) || StringField(msg, u"next", screen)) {
      StringField(msg, u"cur", cursor);
    } else if (msg.isType(u"nz") == px_String) {
      screen = Unstream(sender, user, msg);
      StringField(msg, u"cur", cursor);
      // A stream gap with no cursor delivers nothing; the whole picture asked for in Unstream
      // follows later.
      if (screen.empty() && cursor.empty())
        return;
    } else if (!StringField(msg, u"cur", cursor)) {
      return;  // nothing we know
    }
    if (On_DesktopData) {
      // Screen and cursor are copied into the lambda, which checks both the module and the handler
      // again when it runs.
      PostEvent([this, alive = FAlive, user, screen, cursor] {
        if (*alive && On_DesktopData)
          CallEvent(nullptr, [&] { On_DesktopData(this, user, screen, cursor); });
      });
    }
    // Decoding errors propagate to the client's receive handling.
    WithUI(user, [&](TPxAbsPDesktopControlUI& ui) { ui.HandleScreenData(sender, screen, cursor); });
  } else if (fn == u"deskcaps") {
    // A flag counts only when the field is a Boolean and true.
    auto flag = [&](const char16_t* name) { return msg.isType(name) == px_Boolean && msg.asBoolean(name); };
    const bool tiles = flag(u"tl");
    std::lock_guard lock(CS);
    auto keep = [&](std::set<PxText, FoldedLess>& hosts, bool v) {
      if (v)
        hosts.insert(user);
      else
        hosts.erase(user);
    };
    // Lossy and moves are kept only with tiles: an answer of tl=false, jp=true removes the host
    // from all three sets.
    keep(FHostsSendingTiles, tiles);
    keep(FHostsSendingLossy, tiles && flag(u"jp"));
    keep(FHostsSendingMoves, tiles && flag(u"mv"));
  } else if (fn == u"cbrd") {
    // Clipboard text is accepted only from a host in control; a missing "s" stores and writes
    // empty text.
    if (!InControl(user)) return;
    std::string text;
    StringField(msg, u"s", text);
    std::lock_guard lock(CS);
    Clipboards.setAsString(user, text);
    if (FClipboard) {
      try {
        WriteClipboardText(*FClipboard, text);
      } catch (const std::exception&) {
        // An undecodable text or a clipboard we cannot take leaves the local one as it was.
      }
    }
  }
}

}  // namespace px
