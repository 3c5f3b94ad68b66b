/*
 * Turns a host's screen stream into a scaled viewer picture and decides when local mouse and
 * keyboard input is forwarded to the host. The notifications count open users and reset the
 * control state. HandleScreenData decodes into Scr under CS and queues at most one
 * HandleScreenShow; that show runs OnData and the linked viewer's repaint, and the repaint comes
 * back through DrawScreen. Each input handler decides under CS whether control is held, taking it
 * through TakeControl, and sends only after unlocking. Giving control up gathers key releases into
 * a TPxControlRelease under CS, and sendRelease transmits them afterwards. The settings setters
 * nest through ChgDesktop_Begin/End so that one message carries a whole batch.
 */
#include "desktop/control/desktop_control_ui.h"

#include "gateway/gate_client.h"

namespace px {

namespace {

// Windows virtual-key codes the link itself looks at.
constexpr int kVkTab = 9, kVkShift = 16, kVkControl = 17, kVkMenu = 18, kVkLWin = 91, kVkRWin = 92;

// Gives each button its bit in FMouseDown so held buttons combine; left then right held gives 1|2
// = 3, and releasing left leaves 2. An unlisted value yields 0, which leaves the mask unchanged
// under both OR and AND-NOT.
int ButtonBit(platform::TPxMouseButton b) {
  switch (b) {
    case platform::TPxMouseButton::Left: return 1;
    case platform::TPxMouseButton::Right: return 2;
    case platform::TPxMouseButton::Middle: return 4;
  }
  return 0;
}

// The pointer shown whenever this link does not hold control; ReleaseChecks and drawLocked switch
// to it.
constexpr TPxViewerPointer kDot{TPxViewerPointerKind::Dot, 0};

}  // namespace

TPxPDesktopControlUI::TPxPDesktopControlUI() = default;

TPxPDesktopControlUI::~TPxPDesktopControlUI() {
  // Unlink, and let running notifications end, while this object is still whole.
  try {
    // The catch swallows anything setModule throws, because an exception escaping a destructor
    // would end the program.
    setModule(nullptr);
  } catch (...) {
  }
}

// --- notifications

void TPxPDesktopControlUI::Reset() {
  // Clears the control flags, the screen flag and the button mask only; held modifier flags and
  // FUserCnt stay, and no key-ups or ControlStop are sent.
  std::lock_guard lock(CS);
  ControlMouse = ControlKeyboard = FHaveScreen = false;
  FMouseDown = 0;
}

void TPxPDesktopControlUI::RunEvent(TPxHttpConnection* Sender, const TPxDesktopUIEvent& event) {
  if (!event) return;
  // Without a linked module the event is skipped; this link is passed as the event's Sender
  // argument.
  if (TPxPDesktopControl* m = Module()) m->CallEvent(Sender, [this, &event] { event(this); });
}

void TPxPDesktopControlUI::HandleOpen(TPxHttpConnection* Sender) {
  bool first;
  {
    std::lock_guard lock(CS);
    // Only the first of overlapping opens resets and raises OnOpen; two opens count 1 then 2, and
    // the second returns below.
    first = ++FUserCnt == 1;
  }
  if (!first) return;
  // Reset takes CS itself and std::mutex is not recursive, so it must run after the block above
  // has released the lock.
  Reset();
  RunEvent(Sender, OnOpen);
}

void TPxPDesktopControlUI::HandleClose(TPxHttpConnection* Sender) {
  bool last;
  {
    std::lock_guard lock(CS);
    // A close without a matching open is ignored, so the count never goes below zero.
    if (FUserCnt <= 0) return;
    ControlMouse = ControlKeyboard = FHaveScreen = false;
    FMouseDown = 0;
    // Every close drops control locally without sending key-ups, but only the close that brings
    // the count to zero raises OnClose.
    last = --FUserCnt == 0;
  }
  if (last) RunEvent(Sender, OnClose);
}

void TPxPDesktopControlUI::HandleError(TPxHttpConnection* Sender) {
  {
    std::lock_guard lock(CS);
    // An error drops every user at once instead of one, and OnError is raised whatever the count
    // was.
    FUserCnt = 0;
  }
  Reset();
  RunEvent(Sender, OnError);
}

void TPxPDesktopControlUI::HandleLogOut(TPxHttpConnection* Sender) {
  {
    std::lock_guard lock(CS);
    // Same as HandleError: the count goes straight to zero and OnLogOut is raised unconditionally.
    FUserCnt = 0;
  }
  Reset();
  RunEvent(Sender, OnLogOut);
}

void TPxPDesktopControlUI::HandleScreenData(TPxHttpConnection*,
                                            const std::string& ScreenData,
                                            const std::string& CursorData) {
  bool changed;
  {
    std::lock_guard lock(CS);
    // A screen the decoder refuses throws from here: nothing stored, CS released.
    if (Scr.PaintScreen(ScreenData)) {
      // The painter's change flags tell the next drawing what to redo; FHaveScreen stays true
      // until Reset or HandleClose clears it.
      FPainter.setScreenChanged();
      FHaveScreen = true;
    }
    // Cursor updates before the first screen have no picture to sit on.
    if (!FHaveScreen) return;
    try {
      if (Scr.PaintCursor(CursorData)) FPainter.setCursorChanged();
    } catch (...) {
      // The screen part was applied: keep it for the next drawing, then report the cursor.
      FPainter.StorePaintState();
      throw;
    }
    FPainter.StorePaintState();
    // A change is reported only if the screen or the cursor changed and something will show it, a
    // linked viewer or OnData.
    changed = FPainter.State().ScreenChanged || FPainter.State().CursorChanged;
    changed = changed && (FViewer || OnData);
  }
  // One showing at a time is queued: it shows every update decoded until it runs.
  if (!changed || FShowQueued->exchange(true))
    return;
  // A missing module or a refused post clears the flag at once; otherwise no later update could
  // ever queue a showing.
  TPxPDesktopControl* m = Module();
  if (!m || !m->PostScreenShow(UserName(), FShowQueued))
    *FShowQueued = false;
}

void TPxPDesktopControlUI::HandleScreenShow() {
  // The show arrives without a connection, so the data event runs with a null Sender.
  DataEvent(nullptr);
}

void TPxPDesktopControlUI::DataEvent(TPxHttpConnection* Sender) {
  TPxPDesktopControl* m = Module();
  if (!m) return;
  // The repaint function is copied under CS and called after releasing it, because the repaint
  // calls DrawScreen, which takes CS again.
  m->CallEvent(Sender, [this] {
    if (OnData) OnData(this);
    TPxViewerRepaint repaint;
    {
      std::lock_guard lock(CS);
      if (FViewer) repaint = FViewerRepaint;
    }
    if (repaint) repaint(false);
  });
}

void TPxPDesktopControlUI::HandleNotify(int Msg, TPxHttpConnection*) {
  switch (Msg) {
    // In each pair the lower code switches the setting off and the higher switches it on; 11 turns
    // ExactCursor on.
    case 0: case 1: setSmoothScale(Msg == 1); break;
    case 10: case 11: setExactCursor(Msg == 11); break;
    // Codes map in order onto the four modes; 22 - 20 = 2 gives pxpAutoControl.
    case 20: case 21: case 22: case 23: setControlMode(static_cast<TPxPDesktopControlMode>(Msg - 20)); break;
    case 30: case 31: setMapKeys(Msg == 31); break;
    default: break;
  }
}

// --- drawing

PxText TPxPDesktopControlUI::OwnName() const {
  TPxPDesktopControl* m = Module();
  // The login name of the module's client, empty without a module or client; the painter receives
  // it as OwnName.
  TAbsGateClient* c = m ? m->Client() : nullptr;
  return c ? c->LoginUserName() : PxText{};
}

void TPxPDesktopControlUI::SetPointer(TPxViewerContainer& c, const TPxViewerPointer& p, bool refresh) {
  // Skips when the wanted pointer is already set, so repeated drawings do not keep resetting the
  // control's pointer.
  if (c.Pointer() == p) return;
  c.setPointer(p);
  if (refresh) c.RefreshPointerPosition();
}

bool TPxPDesktopControlUI::ReleaseChecks(TPxViewerContainer& c) {
  // Nothing is held, so there is nothing to give up; only the pointer returns to the dot.
  if (!ControlMouse && !ControlKeyboard) {
    SetPointer(c, kDot, false);
    return false;
  }
  if (FMouseDown != 0) return false;  // a drag keeps control wherever the pointer goes
  bool leave = false;
  // A background owner window always ends control; outside full control, so does the pointer
  // leaving the own window. A control with neither its own window nor a parent window never checks
  // the pointer position.
  if (c.HasOwnerWindow() && !c.OwnerIsForeground()) {
    leave = true;
  } else if (FControlMode != pxpFullControl) {
    leave = c.IsWindow() ? !c.PointerOverOwnWindow() : c.HasParentWindow() && !c.PointerOverOwnWindow();
  }
  if (leave) SetPointer(c, kDot, false);
  return leave;
}

void TPxPDesktopControlUI::AutoScrollTo(TPxViewerContainer& c) {
  TPxViewerScrollBox box;
  if (!c.ScrollBox(box)) return;
  // Only axes whose scroll bar is visible are recomputed, and the container is told only when a
  // position really changed.
  int h = box.HorzPosition, v = box.VertPosition;
  if (box.HorzVisible) h = AutoScrollPosition(h, Scr.CursorX(), box.ViewWidth);
  if (box.VertVisible) v = AutoScrollPosition(v, Scr.CursorY(), box.ViewHeight);
  if (h != box.HorzPosition || v != box.VertPosition) c.setScrollPosition(h, v);
}

void TPxPDesktopControlUI::DrawScreen(DrawingSurface& Image, int ImageWidth, int ImageHeight,
                                      TPxViewerContainer* Container, bool FullRepaint) {
  // Filled under CS and sent after it, so key events and ControlStop never go out while the lock
  // is held.
  TPxControlRelease release;
  {
    std::lock_guard lock(CS);
    drawLocked(Image, ImageWidth, ImageHeight, Container, FullRepaint, release);
  }
  sendRelease(release, nullptr);
}

void TPxPDesktopControlUI::drawLocked(DrawingSurface& Image, int ImageWidth, int ImageHeight,
                                      TPxViewerContainer* Container, bool FullRepaint, TPxControlRelease& release) {
  // Control is checked before painting, so this drawing already shows the released state and the
  // dot pointer.
  if (Container && ReleaseChecks(*Container)) releaseControlLocked(release);

  TPxDrawParams params;
  params.HaveScreen = FHaveScreen;
  params.HasContainer = Container != nullptr;
  params.MouseInControl = ControlMouse;
  params.SmoothScale = FSmoothScale;
  params.ExactCursor = FExactCursor;
  params.OwnName = OwnName();
  params.Mark = &FMarkRemoteCursor;
  const TPxDrawResult r = FPainter.Draw(Scr, Image, ImageWidth, ImageHeight, FullRepaint, params);
  // An off-screen bitmap gets the picture only: no auto-scroll, pointer change or release by
  // another user's cursor.
  if (!Container) return;

  // Auto-scrolls only when the drawing reported a valid box.
  if (r.Box.Valid && FAutoScroll) AutoScrollTo(*Container);
  // Read before the pointer request below changes it, so the final check sees the pointer as it
  // was when the drawing began.
  const bool wasDot = Container->Pointer().Kind == TPxViewerPointerKind::Dot;
  switch (r.Pointer) {
    case TPxPointerRequest::Keep: break;
    case TPxPointerRequest::Dot: SetPointer(*Container, kDot, r.RefreshPointerPosition); break;
    case TPxPointerRequest::Arrow:
      SetPointer(*Container, {TPxViewerPointerKind::Arrow, 0}, r.RefreshPointerPosition);
      break;
    case TPxPointerRequest::Standard:
      SetPointer(*Container, {TPxViewerPointerKind::Standard, r.StandardCursor}, r.RefreshPointerPosition);
      break;
  }
  // Someone else took the remote cursor: automatic control gives way unless we are dragging.
  if (r.OtherUserCursor && !wasDot && FMouseDown == 0 && FControlMode == pxpAutoControl) releaseControlLocked(release);
}

// --- input

bool TPxPDesktopControlUI::TakeControl(bool mouse, bool& start) {
  // A reference into the matching flag, so setting it takes control for that input.
  bool& mine = mouse ? ControlMouse : ControlKeyboard;
  const bool other = mouse ? ControlKeyboard : ControlMouse;
  if (FControlMode != pxpNoControl && !mine) {
    mine = true;
    // start turns true only when control goes from none to some; if the keyboard already holds it,
    // the mouse joining sends no second ControlStart.
    start = start || !other;
  }
  return mine;
}

void TPxPDesktopControlUI::SendMouseDown(int X, int Y, TPxShiftState Shift, platform::TPxMouseButton Button,
                                         TPxHttpConnection* Sender) {
  double scale;
  bool start = false;
  {
    std::lock_guard lock(CS);
    // Input without a screen is dropped, as is any input the control mode does not let take
    // control.
    if (!FHaveScreen || !TakeControl(true, start)) return;
    // The scale is copied under CS so the mapping uses the last drawing's scale while the send
    // runs unlocked.
    scale = FPainter.State().Scale;
  }
  if (start) TPxAbsPDesktopControlUI::ControlStart(Sender);
  TPxAbsPDesktopControlUI::SendMouseDown(MapToRemote(X, scale), MapToRemote(Y, scale), Shift, Button, Sender);
  // Position and button mask are recorded after the send, taking CS again.
  std::lock_guard lock(CS);
  LastX = X;
  LastY = Y;
  FMouseDown |= ButtonBit(Button);
}

void TPxPDesktopControlUI::SendMouseMove(int X, int Y, TPxShiftState Shift, TPxHttpConnection* Sender) {
  double scale;
  bool start = false;
  {
    std::lock_guard lock(CS);
    if (!FHaveScreen) return;
    // Full control takes the mouse on any move; the other modes take it only on a click, wheel or
    // key.
    if (FControlMode == pxpFullControl && !ControlMouse) {
      LastX = LastY = -1;  // the first move after taking control always goes
      TakeControl(true, start);
    }
    // Unchanged positions are not resent; two moves to (100,50) send once.
    if (!ControlMouse || (X == LastX && Y == LastY)) return;
    scale = FPainter.State().Scale;
  }
  if (start) TPxAbsPDesktopControlUI::ControlStart(Sender);
  TPxAbsPDesktopControlUI::SendMouseMove(MapToRemote(X, scale), MapToRemote(Y, scale), Shift, Sender);
  std::lock_guard lock(CS);
  LastX = X;
  LastY = Y;
}

void TPxPDesktopControlUI::SendMouseUp(int X, int Y, TPxShiftState Shift, platform::TPxMouseButton Button,
                                       TPxHttpConnection* Sender) {
  double scale;
  {
    std::lock_guard lock(CS);
    // A button release never takes control; it goes out only while the mouse already holds it.
    if (!FHaveScreen || !ControlMouse) return;
    scale = FPainter.State().Scale;
  }
  TPxAbsPDesktopControlUI::SendMouseUp(MapToRemote(X, scale), MapToRemote(Y, scale), Shift, Button, Sender);
  std::lock_guard lock(CS);
  LastX = X;
  LastY = Y;
  FMouseDown &= ~ButtonBit(Button);
}

void TPxPDesktopControlUI::SendMouseWheel(int Wheel, TPxShiftState Shift, TPxHttpConnection* Sender) {
  bool start = false;
  {
    std::lock_guard lock(CS);
    // The wheel takes control like a click but carries no position, so LastX/LastY stay as they
    // were.
    if (!FHaveScreen || !TakeControl(true, start)) return;
  }
  if (start) TPxAbsPDesktopControlUI::ControlStart(Sender);
  TPxAbsPDesktopControlUI::SendMouseWheel(Wheel, Shift, Sender);
}

void TPxPDesktopControlUI::SendKeyDown(int Key, TPxShiftState Shift, TPxHttpConnection* Sender) {
  bool start = false;
  {
    std::lock_guard lock(CS);
    if (!FHaveScreen || !TakeControl(false, start)) return;
    // Modifiers are tracked so that giving up control can send key-ups for whatever is still down
    // on the host.
    switch (Key) {
      case kVkShift: FShiftDown = true; break;
      case kVkControl: FCtrlDown = true; break;
      case kVkMenu: FAltDown = true; break;
      case kVkLWin: FLWinDown = true; break;
      case kVkRWin: FRWinDown = true; break;
      default: break;
    }
  }
  if (start) TPxAbsPDesktopControlUI::ControlStart(Sender);
  TPxAbsPDesktopControlUI::SendKeyDown(Key, Shift, Sender);
}

void TPxPDesktopControlUI::SendKeyUp(int Key, TPxShiftState Shift, TPxHttpConnection* Sender) {
  bool start = false;
  {
    std::lock_guard lock(CS);
    if (!FHaveScreen || !TakeControl(false, start)) return;
    switch (Key) {
      case kVkShift: FShiftDown = false; break;
      case kVkControl: FCtrlDown = false; break;
      case kVkMenu: FAltDown = false; break;
      case kVkLWin: FLWinDown = false; break;
      case kVkRWin: FRWinDown = false; break;
      default: break;
    }
  }
  if (start) TPxAbsPDesktopControlUI::ControlStart(Sender);
  // The viewer only sees Tab's release (its press switches focus), so it goes as a full stroke.
  if (Key == kVkTab) TPxAbsPDesktopControlUI::SendKeyDown(Key, Shift, Sender);
  TPxAbsPDesktopControlUI::SendKeyUp(Key, Shift, Sender);
}

void TPxPDesktopControlUI::Deactivated(TPxHttpConnection* Sender) {
  TPxControlRelease release;
  {
    std::lock_guard lock(CS);
    releaseControlLocked(release);
  }
  sendRelease(release, Sender);
}

void TPxPDesktopControlUI::releaseControlLocked(TPxControlRelease& out) {
  // Nothing held: the local flags are cleared, no key is queued and stop stays false.
  if (!ControlMouse && !ControlKeyboard) {
    FShiftDown = FCtrlDown = FAltDown = FLWinDown = FRWinDown = false;
    FMouseDown = 0;
    return;
  }
  // Mouse control ends without sending button-ups; held buttons are forgotten locally only.
  ControlMouse = false;
  FMouseDown = 0;
  if (ControlKeyboard) {
    ControlKeyboard = false;
    auto up = [&](bool& held, int key) {
      if (!held) return;
      held = false;
      // Releases queue in call order: left Windows, right Windows, Shift, Ctrl, then the Alt
      // sequence.
      out.keys.emplace_back(key, false);
    };
    up(FLWinDown, kVkLWin);
    up(FRWinDown, kVkRWin);
    up(FShiftDown, kVkShift);
    up(FCtrlDown, kVkControl);
    if (FAltDown) {
      // A lone Alt release opens the host's window menu; pressing it again and letting go
      // closes it.
      FAltDown = false;
      out.keys.emplace_back(kVkMenu, false);
      out.keys.emplace_back(kVkMenu, true);
      out.keys.emplace_back(kVkMenu, false);
    }
  }
  // Set whenever mouse or keyboard control was held, so ControlStop follows the key events.
  out.stop = true;
}

void TPxPDesktopControlUI::sendRelease(const TPxControlRelease& r, TPxHttpConnection* Sender) {
  for (const auto& [key, down] : r.keys) {
    // Release key events carry an empty shift state (0).
    if (down) TPxAbsPDesktopControlUI::SendKeyDown(key, 0, Sender);
    else TPxAbsPDesktopControlUI::SendKeyUp(key, 0, Sender);
  }
  if (r.stop) TPxAbsPDesktopControlUI::ControlStop(Sender);
}

// --- special keys

void TPxPDesktopControlUI::Send_SpecialKey(const std::string& Key, TPxHttpConnection* Sender) {
  TPxPDesktopControl* m = Module();
  // Nothing goes out without a module or a user name.
  if (m && !UserName().empty()) m->Send_SpecialKey(UserName(), Key, Sender);
}

void TPxPDesktopControlUI::Send_CtrlAltDel(TPxHttpConnection* Sender) {
  // Each shortcut below follows the same rule: no module or an empty user name sends nothing.
  if (TPxPDesktopControl* m = Module(); m && !UserName().empty()) m->Send_CtrlAltDel(UserName(), Sender);
}
void TPxPDesktopControlUI::Send_FileCopy(TPxHttpConnection* Sender) {
  if (TPxPDesktopControl* m = Module(); m && !UserName().empty()) m->Send_FileCopy(UserName(), Sender);
}
void TPxPDesktopControlUI::Send_HideDesktop(TPxHttpConnection* Sender) {
  if (TPxPDesktopControl* m = Module(); m && !UserName().empty()) m->Send_HideDesktop(UserName(), Sender);
}
void TPxPDesktopControlUI::Send_ShowDesktop(TPxHttpConnection* Sender) {
  if (TPxPDesktopControl* m = Module(); m && !UserName().empty()) m->Send_ShowDesktop(UserName(), Sender);
}
void TPxPDesktopControlUI::Send_AltTAB(TPxHttpConnection* Sender) {
  if (TPxPDesktopControl* m = Module(); m && !UserName().empty()) m->Send_AltTAB(UserName(), Sender);
}
void TPxPDesktopControlUI::Send_ShiftAltTAB(TPxHttpConnection* Sender) {
  if (TPxPDesktopControl* m = Module(); m && !UserName().empty()) m->Send_ShiftAltTAB(UserName(), Sender);
}
void TPxPDesktopControlUI::Send_CtrlAltTAB(TPxHttpConnection* Sender) {
  if (TPxPDesktopControl* m = Module(); m && !UserName().empty()) m->Send_CtrlAltTAB(UserName(), Sender);
}
void TPxPDesktopControlUI::Send_ShiftCtrlAltTAB(TPxHttpConnection* Sender) {
  if (TPxPDesktopControl* m = Module(); m && !UserName().empty()) m->Send_ShiftCtrlAltTAB(UserName(), Sender);
}

// --- settings batch

void TPxPDesktopControlUI::ChgDesktop_Begin() {
  // Only the outermost Begin creates the message; Begin, Begin, setter, End, End counts 1, 2, 3,
  // 2, 1, 0 and sends at the last End.
  if (FChg_DeskCnt++ == 0) FChg_Desktop = std::make_unique<TPxFunctionInfo>(u"chgdesk");
}

void TPxPDesktopControlUI::ChgDesktop_End(TPxHttpConnection* Sender) {
  if (FChg_DeskCnt <= 0) return;  // an End without its Begin has nothing to send
  if (--FChg_DeskCnt > 0) return;
  // The message is moved out first, so the batch is empty after End even when it is dropped for
  // lack of a client or user name.
  std::unique_ptr<TPxFunctionInfo> call = std::move(FChg_Desktop);
  TPxPDesktopControl* m = Module();
  TAbsGateClient* c = m ? m->Client() : nullptr;
  if (c && call && !UserName().empty()) c->SendToUser(Sender, UserName(), std::move(call));
}

namespace {

// Begin, one field, End — End also when setting the field fails.
template <class Set>
void ChgOne(TPxPDesktopControlUI& ui, TPxHttpConnection* Sender, std::unique_ptr<TPxFunctionInfo>& call, Set set) {
  // Wraps one setter in its own Begin/End: outside a batch the field goes out at once, inside one
  // it only joins the batch. Begin guarantees call exists when set runs.
  ui.ChgDesktop_Begin();
  try {
    set(*call);
  } catch (...) {
    ui.ChgDesktop_End(Sender);
    throw;
  }
  ui.ChgDesktop_End(Sender);
}

}  // namespace

// Defines a setter that writes Value into the batch message under Field as a 32-bit integer.
#define PX_CHG_INT(Name, Field, Type)                                                                   \
  void TPxPDesktopControlUI::Name(Type Value, TPxHttpConnection* Sender) {                              \
    ChgOne(*this, Sender, FChg_Desktop,                                                                 \
           [&](TPxFunctionInfo& f) { f.setAsInteger(Field, static_cast<std::int32_t>(Value)); });       \
  }
// Defines a setter that writes Value into the batch message under Field as a boolean.
#define PX_CHG_BOOL(Name, Field)                                                                        \
  void TPxPDesktopControlUI::Name(bool Value, TPxHttpConnection* Sender) {                              \
    ChgOne(*this, Sender, FChg_Desktop, [&](TPxFunctionInfo& f) { f.setAsBoolean(Field, Value); });     \
  }

// Each line defines one setter and the field name it fills in the message.
PX_CHG_INT(ChgDesktop_ColorLimit, u"color", TrdColorLimit)
PX_CHG_INT(ChgDesktop_ColorLowLimit, u"colorlow", TrdLowColorLimit)
PX_CHG_INT(ChgDesktop_ColorReducePercent, u"colorpercent", int)
PX_CHG_INT(ChgDesktop_FrameRate, u"frame", TrdFrameRate)
PX_CHG_INT(ChgDesktop_SendScreenInBlocks, u"scrblocks", TrdScreenBlocks)
PX_CHG_INT(ChgDesktop_SendScreenRefineBlocks, u"scrblocks2", TrdScreenBlocks)
PX_CHG_INT(ChgDesktop_SendScreenRefineDelay, u"scr2delay", int)
PX_CHG_INT(ChgDesktop_SendScreenSizeLimit, u"scrlimit", TrdScreenLimit)
PX_CHG_BOOL(ChgDesktop_UseMirrorDriver, u"mirror")
PX_CHG_BOOL(ChgDesktop_UseMouseDriver, u"mouse")
PX_CHG_BOOL(ChgDesktop_CaptureAllMonitors, u"monitors")
PX_CHG_BOOL(ChgDesktop_CaptureLayeredWindows, u"layered")

#undef PX_CHG_INT
#undef PX_CHG_BOOL

// --- state

bool TPxPDesktopControlUI::HaveScreen() const {
  std::lock_guard lock(CS);
  return FHaveScreen;
}

int TPxPDesktopControlUI::ScreenWidth() const {
  std::lock_guard lock(CS);
  // Zero when no screen was decoded or the playback holds no image.
  return FHaveScreen && Scr.Image() ? Scr.Image()->Width : 0;
}

int TPxPDesktopControlUI::ScreenHeight() const {
  std::lock_guard lock(CS);
  return FHaveScreen && Scr.Image() ? Scr.Image()->Height : 0;
}

bool TPxPDesktopControlUI::InControl() const {
  std::lock_guard lock(CS);
  return ControlMouse || ControlKeyboard;
}

int TPxPDesktopControlUI::CursorX() const {
  std::lock_guard lock(CS);
  return Scr.CursorX();
}

int TPxPDesktopControlUI::CursorY() const {
  std::lock_guard lock(CS);
  return Scr.CursorY();
}

bool TPxPDesktopControlUI::ScreenChanged() const {
  std::lock_guard lock(CS);
  return FPainter.State().ScreenChanged;
}

bool TPxPDesktopControlUI::CursorChanged() const {
  std::lock_guard lock(CS);
  return FPainter.State().CursorChanged;
}

bool TPxPDesktopControlUI::ShiftDown() const {
  std::lock_guard lock(CS);
  return FShiftDown;
}

bool TPxPDesktopControlUI::CtrlDown() const {
  std::lock_guard lock(CS);
  return FCtrlDown;
}

bool TPxPDesktopControlUI::AltDown() const {
  std::lock_guard lock(CS);
  return FAltDown;
}

bool TPxPDesktopControlUI::LWinDown() const {
  std::lock_guard lock(CS);
  return FLWinDown;
}

bool TPxPDesktopControlUI::RWinDown() const {
  std::lock_guard lock(CS);
  return FRWinDown;
}

double TPxPDesktopControlUI::Scale() const {
  std::lock_guard lock(CS);
  return FPainter.State().Scale;
}

// --- properties

bool TPxPDesktopControlUI::Active() const {
  std::lock_guard lock(CS);
  // Active as long as at least one open has not been closed.
  return FUserCnt > 0;
}

void TPxPDesktopControlUI::setActive(bool v) {
  // Goes through the base's Open or Close with no connection.
  if (v) Open(nullptr);
  else Close(nullptr);
}

void TPxPDesktopControlUI::PropertyChanged() {
  bool run;
  {
    std::lock_guard lock(CS);
    // The data event reruns only when there is a screen and something to show it.
    run = FHaveScreen && (FViewer || OnData);
  }
  if (run) DataEvent(nullptr);
}

bool TPxPDesktopControlUI::SmoothScale() const {
  std::lock_guard lock(CS);
  return FSmoothScale;
}

bool TPxPDesktopControlUI::ExactCursor() const {
  std::lock_guard lock(CS);
  return FExactCursor;
}

TPxPDesktopControlMode TPxPDesktopControlUI::ControlMode() const {
  std::lock_guard lock(CS);
  return FControlMode;
}

void TPxPDesktopControlUI::setSmoothScale(bool v) {
  {
    std::lock_guard lock(CS);
    FSmoothScale = v;
  }
  PropertyChanged();
}

void TPxPDesktopControlUI::setExactCursor(bool v) {
  {
    std::lock_guard lock(CS);
    FExactCursor = v;
  }
  PropertyChanged();
}

void TPxPDesktopControlUI::setControlMode(TPxPDesktopControlMode v) {
  TPxControlRelease release;
  {
    std::lock_guard lock(CS);
    FControlMode = v;
    // Watching only: hand back whatever control is held, so no further input reaches the host.
    if (v == pxpNoControl) releaseControlLocked(release);
  }
  // Key-ups and ControlStop go out after CS is released, then the data event redraws with the new
  // mode.
  sendRelease(release, nullptr);
  PropertyChanged();
}

TPxViewerContainer* TPxPDesktopControlUI::Viewer() const {
  std::lock_guard lock(CS);
  return FViewer;
}

void TPxPDesktopControlUI::setViewer(TPxViewerContainer* V, TPxViewerRepaint Repaint) {
  TPxViewerContainer* old;
  bool repaint;
  {
    std::lock_guard lock(CS);
    old = FViewer;
    FViewer = V;
    // Unlinking also drops the repaint function, so a stale repaint is never called.
    FViewerRepaint = V ? std::move(Repaint) : TPxViewerRepaint{};
    // Only a newly linked, non-null viewer with a screen and a repaint function gets a full
    // repaint; relinking the same viewer does not.
    repaint = V && V != old && FHaveScreen && FViewerRepaint;
    Repaint = FViewerRepaint;
  }
  // The old control is told outside CS, after the new link is already in place.
  if (old && old != V) old->UILinkReleased();
  if (repaint) Repaint(true);
}

}  // namespace px
