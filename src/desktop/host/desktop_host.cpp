/*
 * Serves the local desktop to remote viewers through the gateway client. A viewer is added to
 * "idesk" and waits there for a whole picture. It then moves to "desk" for block updates or to
 * "tdesk" for a packed tile stream, depending on the capabilities it announced. Requests arrive
 * between DoReceiveStart and DoReceiveStop, which collect the joiners. Either the gateway's send
 * cycle (Check, Prepare, Execute) or DoReceiveStop then grabs the screen, sends the changes and
 * admits the joiners. Settings, capture state, clipboards and the tile stream order each have
 * their own mutex. A timer thread paces frames and delays clipboard reads.
 */
#include "desktop/host/desktop_host.h"

#include <algorithm>

#include <boost/asio/post.hpp>

#include "desktop/capture/screen_capture.h"
#include "desktop/codec/lossy_tiles.h"
#include "desktop/codec/tile_codec.h"
#include "desktop/input/clipboard_text.h"
#include "desktop/input/input_control.h"
#include "gateway/gate_client.h"
#include "platform/clipboard.h"
#include "platform/desktop_session.h"
#include "platform/desktop_switch.h"
#include "platform/wallpaper.h"
#include "values/code_format.h"
#include "values/shown_text.h"

namespace px {
namespace {

// Group of viewers that get block updates, and also the function name of every picture message
// sent to any group.
constexpr const char16_t* kDesk = u"desk";
// Viewers waiting for a whole picture; each leaves it in sendAdmission once the picture has gone
// out.
constexpr const char16_t* kIDesk = u"idesk";
constexpr const char16_t* kTDesk = u"tdesk";  // viewers that get tiles

// Steady-clock milliseconds. LastGrab uses 0 for "never grabbed", and armFrameTimerLocked turns
// these values back into steady_clock time points, so both must come from this clock.
std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Leaves out untouched when the field is missing or of another type, so callers set their default
// before calling.
bool IntField(const TPxRecord& m, const char16_t* name, int& out) {
  if (m.isType(name) != px_Integer) return false;
  out = m.asInteger(name);
  return true;
}

bool BoolField(const TPxRecord& m, const char16_t* name, bool& out) {
  if (m.isType(name) != px_Boolean) return false;
  out = m.asBoolean(name);
  return true;
}

// An enumeration ordinal: present, an integer, and within 0..max.
bool OrdinalField(const TPxRecord& m, const char16_t* name, int max, int& out) {
  int v;
  if (!IntField(m, name, v) || v < 0 || v > max) return false;
  out = v;
  return true;
}

// Case-folded comparison: two names differing only in case count as the same viewer.
bool Contains(const std::vector<PxText>& list, const PxText& user) {
  return std::any_of(list.begin(), list.end(), [&](const PxText& u) { return equalsFolded(u, user); });
}

// Wire codes 1, 2 and 3 only; any other code makes the caller drop the event.
bool MouseButton(int v, platform::TPxMouseButton& b) {
  switch (v) {
    case 1: b = platform::TPxMouseButton::Left; return true;
    case 2: b = platform::TPxMouseButton::Right; return true;
    case 3: b = platform::TPxMouseButton::Middle; return true;
    default: return false;
  }
}

// A clipboard text without formats counts as empty, so an empty clipboard matches the
// "nothing exchanged yet" state.
std::string Normalised(const std::string& text) {
  // A text that fails to decode also counts as empty.
  try {
    return ClipboardTextToFormats(text).empty() ? std::string() : text;
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace

TPxPDesktopHost::TPxPDesktopHost() = default;

TPxPDesktopHost::~TPxPDesktopHost() {
  // The timer calls into the client: it stops first.
  {
    std::lock_guard lock(CS);
    // Dropping the work guard under CS lets FTimers.run return once it has no pending handlers.
    FTimersWork.reset();
  }
  // stop makes run return even while a frame timer is still waiting, so the join does not wait for
  // it.
  FTimers.stop();
  if (FTimerThread.joinable()) FTimerThread.join();
  // Detached only after the timer thread has ended, so no timer handler can reach the client while
  // it is being cleared.
  setClient(nullptr);
  std::lock_guard lock(CS);
  freeCaptureLocked();
}

// ---------------------------------------------------------------- settings

std::string TPxPDesktopHost::DisplayName() const {
  std::lock_guard l(FSetMu);
  return FDisplayName;
}

void TPxPDesktopHost::setDisplayName(const std::string& v) {
  std::lock_guard l(FSetMu);
  FDisplayName = v;
}

// Dropped silently when gateway-stored params are off or there is no client; assign still changes
// the field.
void TPxPDesktopHost::storeParam(const char16_t* name, std::unique_ptr<TPxValue> value) {
  TAbsGateClient* c = Client();
  if (!GwStoreParams() || !c) return;
  c->ParamSet(nullptr, name, std::move(value));
}

// Returns false and stores nothing when the value is unchanged. FSetMu is released while the
// client stores the param. Enums are stored as their ordinal. With inverted set,
// setGAllowView(false) stores NoViewDesktop = true.
template <class T>
bool TPxPDesktopHost::assign(T& field, T v, const char16_t* param, bool inverted) {
  {
    std::lock_guard l(FSetMu);
    if (field == v) return false;
  }
  if (param) {
    auto value = std::make_unique<TPxValue>();
    if constexpr (std::is_same_v<T, bool>) value->setAsBoolean(inverted ? !v : v);
    else value->setAsInteger(static_cast<std::int32_t>(v));
    storeParam(param, std::move(value));
  }
  std::lock_guard l(FSetMu);
  field = v;
  return true;
}

#define PX_GETTER(Type, Name, Field)      \
  Type TPxPDesktopHost::Name() const {    \
    std::lock_guard l(FSetMu);            \
    return Field;                         \
  }
// A null Param keeps the setting local: it is changed but never stored at the gateway.
#define PX_SETTING(Type, Name, Field, Param, Inverted) \
  PX_GETTER(Type, Name, Field)                         \
  void TPxPDesktopHost::set##Name(Type v) { assign<Type>(Field, v, Param, Inverted); }

PX_SETTING(bool, AccessControl, FAccessControl, nullptr, false)
PX_SETTING(bool, GAllowView, FGAllowView, u"NoViewDesktop", true)
PX_SETTING(bool, GAllowView_Super, FGAllowView_Super, u"NoSuperViewDesktop", true)
PX_SETTING(bool, GAllowControl, FGAllowControl, u"NoControlDesktop", true)
PX_SETTING(bool, GAllowControl_Super, FGAllowControl_Super, u"NoSuperControlDesktop", true)
PX_SETTING(bool, GFullScreen, FS.GFullScreen, u"ScreenRegion", true)
PX_SETTING(bool, GUseMirrorDriver, FS.GUseMirrorDriver, u"MirrorDriver", false)
PX_SETTING(bool, GUseMouseDriver, FS.GUseMouseDriver, u"MouseDriver", false)
PX_SETTING(bool, GCaptureAllMonitors, FS.GCaptureAllMonitors, u"AllMonitors", false)
PX_SETTING(bool, GCaptureLayeredWindows, FS.GCaptureLayeredWindows, u"LayeredWindows", false)
PX_SETTING(TrdScreenBlocks, GSendScreenInBlocks, FS.GSendScreenInBlocks, u"ScreenBlocks", false)
PX_SETTING(TrdScreenBlocks, GSendScreenRefineBlocks, FS.GSendScreenRefineBlocks, u"ScreenBlocks2", false)
PX_SETTING(int, GSendScreenRefineDelay, FS.GSendScreenRefineDelay, u"Screen2Delay", false)
PX_SETTING(TrdScreenLimit, GSendScreenSizeLimit, FS.GSendScreenSizeLimit, u"ScreenLimit", false)
PX_SETTING(TrdColorLimit, GColorLimit, FS.GColorLimit, u"ColorLimit", false)
PX_SETTING(TrdLowColorLimit, GColorLowLimit, FS.GColorLowLimit, u"LowColorLimit", false)
PX_SETTING(int, GColorReducePercent, FS.GColorReducePercent, u"ColorReducePercent", false)
PX_SETTING(TrdFrameRate, GFrameRate, FS.GFrameRate, u"FrameRate", false)
PX_GETTER(platform::TPxRect, ScreenRect, FS.ScreenRect)
PX_GETTER(TPxDesktopHostSettings, Settings, FS)
#undef PX_SETTING
#undef PX_GETTER

void TPxPDesktopHost::setScreenRect(const platform::TPxRect& v) {
  // Unlike the PX_SETTING setters, this one stores nothing and has no change check.
  std::lock_guard l(FSetMu);
  FS.ScreenRect = v;
}

std::string TPxPDesktopHost::LastError() const {
  std::lock_guard l(FSetMu);
  return FLastError;
}

// ---------------------------------------------------------------- rights

bool TPxPDesktopHost::MayView(const PxText& user) const {
  // Without access control or without a client, every user may view. Otherwise a user needs
  // GAllowView, or a superuser needs GAllowView_Super. Example: with GAllowView off and
  // GAllowView_Super on, a plain user is refused and a superuser is allowed.
  TAbsGateClient* c = Client();
  std::lock_guard l(FSetMu);
  return !FAccessControl || !c || (FGAllowView && c->IsUser(user)) || (FGAllowView_Super && c->IsSuperUser(user));
}

bool TPxPDesktopHost::MayControl(const PxText& user) const {
  TAbsGateClient* c = Client();
  std::lock_guard l(FSetMu);
  return !FAccessControl || !c || (FGAllowControl && c->IsUser(user)) ||
         (FGAllowControl_Super && c->IsSuperUser(user));
}

// With all four rights off, createCaptureLocked makes no capture at all.
bool TPxPDesktopHost::anyAllowed() const {
  std::lock_guard l(FSetMu);
  return FGAllowView || FGAllowView_Super || FGAllowControl || FGAllowControl_Super;
}

// ---------------------------------------------------------------- capture life cycle

void TPxPDesktopHost::createCaptureLocked() {
  // The caller holds CS. The settings are copied under FSetMu in one piece, so a concurrent setter
  // cannot be seen half-applied. On failure Scr stays null and FLastError holds the reason;
  // grabLocked tries again when a viewer joins.
  if (Scr || !anyAllowed()) return;
  TPxDesktopHostSettings s;
  std::string display;
  {
    std::lock_guard l(FSetMu);
    s = FS;
    display = FDisplayName;
  }
  const TPxCaptureConfig cfg = MakeCaptureConfig(s);
  // A zero LastGrab makes nextGrabLocked return 0, so the first grab with a new capture is not
  // held back by the frame rate.
  LastGrab = 0;
  SleepFrom = 0;
  FramePause = cfg.FramePause;
  FrameSleep = cfg.FrameSleep;
  try {
    auto capture = std::make_unique<TPxScreenCapture>(platform::DesktopSession::Create(display));
    ApplyCaptureConfig(cfg, *capture);
    capture->Input().OnLog = [this](const std::string& line) { log(line); };
    Scr = std::move(capture);
    // Counts successful creations only, so a caller can tell that a restart actually produced a
    // new capture.
    ++FCaptureCount;
    std::lock_guard l(FSetMu);
    FLastError.clear();
  } catch (const std::exception& e) {
    {
      std::lock_guard l(FSetMu);
      FLastError = e.what();
    }
    log(std::string("DESKTOP: cannot capture the screen: ") + e.what());
  }
}

void TPxPDesktopHost::freeCaptureLocked() { Scr.reset(); }

bool TPxPDesktopHost::HasCapture() const {
  std::lock_guard lock(CS);
  return Scr != nullptr;
}

int TPxPDesktopHost::CaptureCount() const {
  std::lock_guard lock(CS);
  return FCaptureCount;
}

void TPxPDesktopHost::Restart() {
  std::lock_guard lock(CS);
  // While anyone is watching, the restart is deferred. SenderLoopPrepare picks up the flag, and
  // SenderLoopExecute performs the restart after that cycle's data has been sent.
  if (SubscriberCount() > 0) {
    RestartRequested = true;
    return;
  }
  freeCaptureLocked();
  createCaptureLocked();
}

bool TPxPDesktopHost::MirrorDriverInstalled(bool Init) {
  std::lock_guard lock(CS);
  try {
    // Without a capture, a temporary one on the auxiliary session answers; any exception counts as
    // not installed.
    if (Scr) return Scr->MirageDriverInstalled(Init);
    TPxScreenCapture probe(auxSession());
    return probe.MirageDriverInstalled(Init);
  } catch (const std::exception& e) {
    log(std::string("DESKTOP: ") + e.what());
    return false;
  }
}

PxText TPxPDesktopHost::LastMouseUser() const {
  std::lock_guard l(CS2);
  return FLastMouseUser;
}

std::shared_ptr<platform::DesktopSession> TPxPDesktopHost::auxSession() {
  // Read before FAuxMu is taken, so FSetMu and FAuxMu are never held together.
  const std::string display = DisplayName();
  std::lock_guard l(FAuxMu);
  // The shared session is remade only when the display name has changed since it was created.
  if (!FAuxSession || FAuxDisplay != display) {
    FAuxSession = platform::DesktopSession::Create(display);
    FAuxDisplay = display;
  }
  return FAuxSession;
}

// The caller holds CS2; the clipboard follows the display name in the same way auxSession does.
platform::Clipboard& TPxPDesktopHost::clipboardLocked() {
  const std::string display = DisplayName();
  if (FClipboard && FClipDisplay == display) return *FClipboard;
  // The old clipboard is released before the new one is created, so the two never exist at once.
  FClipboard.reset();
  FClipboard = platform::Clipboard::Create(auxSession());
  FClipDisplay = display;
  return *FClipboard;
}

// ---------------------------------------------------------------- operations

void TPxPDesktopHost::Open(const PxText& uname, TPxHttpConnection* Sender) {
  // Goes straight to "idesk", without the access question that onDesk asks a remote viewer.
  if (TAbsGateClient* c = Client()) c->AddUserToMyGroup(Sender, uname, kIDesk);
}

void TPxPDesktopHost::Close(const PxText& uname, TPxHttpConnection* Sender) {
  TAbsGateClient* c = Client();
  if (!c)
    return;
  c->RemoveUserFromMyGroup(Sender, uname, kDesk);
  c->RemoveUserFromMyGroup(Sender, uname, kTDesk);  // the gateway ignores a non-member
}

// Only "desk" and "tdesk" are disbanded; viewers still waiting in "idesk" stay there.
void TPxPDesktopHost::CloseAll(TPxHttpConnection* Sender) {
  TAbsGateClient* c = Client();
  if (!c)
    return;
  c->DisbandMyGroup(Sender, kDesk);
  c->DisbandMyGroup(Sender, kTDesk);
}

// ---------------------------------------------------------------- slots

void TPxPDesktopHost::ResetState() {
  {
    std::lock_guard lock(CS);
    // Current viewers are remembered in FAdmitted, so after a restart they are let back in without
    // being asked again.
    for (const PxText& viewer : SubscriberNames()) FAdmitted.insert(viewer);
    freeCaptureLocked();
    RestartRequested = false;
    _desksub.clear();
    _sub_desk.clear();
    FAsking.clear();
    FJoining.clear();
    FAskedAfter.clear();
    FInDesk.clear();
    FInTDesk.clear();
  }
  TPxPModule::ResetState();
}

// The capture is remade, and the viewers remembered by ResetState are put back into "idesk" for a
// whole picture.
void TPxPDesktopHost::DoStart(TPxHttpConnection* sender, TPxValue*) {
  std::vector<PxText> had;
  {
    std::lock_guard lock(CS);
    createCaptureLocked();
    had.assign(FAdmitted.begin(), FAdmitted.end());
  }
  // Those already back at the gateway are served now; the others ask again when they are.
  readmit(sender, had);
}

// Every current subscriber re-enters "idesk" and gets a whole picture with the next batch.
void TPxPDesktopHost::DoResume(TPxHttpConnection* sender) { readmit(sender, SubscriberNames()); }

void TPxPDesktopHost::readmit(TPxHttpConnection* sender, const std::vector<PxText>& viewers) {
  TAbsGateClient* c = Client();
  if (!c || viewers.empty()) return;
  c->LockSender(sender);
  for (const PxText& viewer : viewers) c->AddUserToMyGroup(sender, viewer, kIDesk);
  c->UnLockSender(sender);
}

// After a log-out, viewers must announce "deskcaps" again before they get tiles, lossy tiles or
// moves.
void TPxPDesktopHost::DoLogOut(TPxHttpConnection*) {
  std::lock_guard lock(CS);
  FAdmitted.clear();
  FTileViewers.clear();
  FLossyViewers.clear();
  FMoveViewers.clear();
}

void TPxPDesktopHost::DoUserLoggedOut(TPxHttpConnection* sender, const PxText& user) {
  TPxPModule::DoUserLoggedOut(sender, user);
  std::lock_guard lock(CS);
  FTileViewers.erase(user);
  FLossyViewers.erase(user);
  FMoveViewers.erase(user);
}

// Returns whether this module takes part in the coming send cycle. The loop flags are reset here,
// so a Prepare result from an earlier cycle is never sent.
bool TPxPDesktopHost::SenderLoopCheck(TPxHttpConnection*) {
  std::lock_guard lock(CS);
  loop_needtosend = false;
  loop_need_restart = false;
  if (!FJoining.empty())
    return true;  // a first picture does not wait for the frame rate
  if (SubscriberCount() == 0 || !Scr) return false;
  // Not due yet: this cycle goes without us, and the timer brings the next one in time.
  const std::int64_t due = nextGrabLocked();
  if (due > NowMs()) {
    // Only one frame timer waits at a time; its handler runs the send cycle when the grab falls
    // due.
    armFrameTimerLocked(due);
    return false;
  }
  return true;
}

// Returns the time when the next grab is due, where 0 means now. In sleep mode the wait starts at
// the first check after a grab: FrameSleep 100 checked first at 1500 gives 1600. In pause mode,
// FramePause 40 with LastGrab 1000 gives 1040.
std::int64_t TPxPDesktopHost::nextGrabLocked() {
  if (LastGrab == 0) return 0;
  if (FrameSleep != 0) {
    if (SleepFrom == 0) SleepFrom = NowMs();
    return SleepFrom + FrameSleep;
  }
  return FramePause != 0 ? LastGrab + FramePause : 0;
}

void TPxPDesktopHost::startTimersLocked() {
  // Started at most once. The work guard keeps run from returning while no timer is waiting; the
  // caller holds CS.
  if (FTimerThread.joinable()) return;
  FTimersWork.emplace(FTimers.get_executor());
  FTimerThread = std::thread([this] { FTimers.run(); });
}

void TPxPDesktopHost::armFrameTimerLocked(std::int64_t due) {
  // Already armed: the waiting timer stays. A due time of 0 lies in the past, so the timer fires
  // at once.
  if (std::exchange(FFrameTimerArmed, true)) return;
  startTimersLocked();
  // Set here rather than posted to the timer thread, which then wakes once per grab: when it
  // is due. CS keeps the timer object to one thread at a time.
  FFrameTimer.expires_at(std::chrono::steady_clock::time_point(std::chrono::milliseconds(due)));
  FFrameTimer.async_wait([this](const boost::system::error_code& ec) {
    // An error (the stop in the destructor) returns without touching the client.
    if (ec)
      return;
    {
      std::lock_guard lock(CS);
      // Cleared before the cycle runs, so that cycle's SenderLoopCheck can arm the timer again.
      FFrameTimerArmed = false;
    }
    if (TAbsGateClient* c = Client())
      c->RunSendCycle(nullptr);
  });
}

// The timer is created and waited on inside the timer thread. The shared_ptr captured by the
// handler keeps it alive until the handler runs.
void TPxPDesktopHost::afterDelay(std::chrono::milliseconds delay, std::function<void()> fn) {
  {
    std::lock_guard lock(CS);
    startTimersLocked();
  }
  boost::asio::post(FTimers, [this, delay, fn = std::move(fn)]() mutable {
    auto timer = std::make_shared<boost::asio::steady_timer>(FTimers, delay);
    timer->async_wait([timer, fn = std::move(fn)](const boost::system::error_code& ec) {
      if (!ec) fn();
    });
  });
}

TPxPDesktopHost::Changes TPxPDesktopHost::grabChangesLocked() {
  Changes ch;
  ch.toTDesk = !FInTDesk.empty();
  // "desk" gets blocks whenever "tdesk" is empty. Example: FInDesk empty and FInTDesk {a} give
  // toDesk false and toTDesk true.
  ch.toDesk = !FInDesk.empty() || !ch.toTDesk;
  Scr->setForms(ch.toDesk, ch.toTDesk);
  // One tile stream for all of "tdesk": lossy only while every member reads it.
  Scr->setLossyTiles(ch.toTDesk && std::all_of(FInTDesk.begin(), FInTDesk.end(), [&](const PxText& u) {
                       return FLossyViewers.count(u) > 0;
                     }));
  Scr->setTileMoves(ch.toTDesk && std::all_of(FInTDesk.begin(), FInTDesk.end(),
                                              [&](const PxText& u) { return FMoveViewers.count(u) > 0; }));
  // Snapshot taken before the grab; sendChanges compares it with FTileJoins to detect an admission
  // made in between.
  ch.tileJoins = FTileJoins.load();
  Scr->GrabScreen();
  if (ch.toDesk)
    ch.blocks = Scr->GetScreenDelta();
  if (ch.toTDesk)
    ch.tiles = Scr->GetScreenDeltaTiles();
  Scr->GrabMouse();
  ch.cur = Scr->GetMouseDelta();
  return ch;
}

// The "desk" message carries "next" and "cur" and is skipped when both are empty. The "tdesk"
// message is packed and sent under FTileStreamMu, so generation and number follow the order in
// which messages leave.
void TPxPDesktopHost::sendChanges(TPxHttpConnection* sender, const Changes& ch) {
  TAbsGateClient* c = Client();
  if (!c)
    return;
  auto send = [&](const char16_t* group, const std::string& next) {
    if (next.empty() && ch.cur.empty())
      return;
    auto msg = std::make_unique<TPxFunctionInfo>(kDesk);
    if (!next.empty())
      msg->setAsString(u"next", next);
    if (!ch.cur.empty())
      msg->setAsString(u"cur", ch.cur);
    c->SendToMyGroup(sender, group, std::move(msg));
  };
  if (ch.toDesk)
    send(kDesk, ch.blocks);
  if (!ch.toTDesk || (ch.tiles.empty() && ch.cur.empty()))
    return;
  auto msg = std::make_unique<TPxFunctionInfo>(kDesk);
  if (!ch.cur.empty())
    msg->setAsString(u"cur", ch.cur);
  std::lock_guard order(FTileStreamMu);
  std::size_t movesFrom = 0, movesSize = 0;
  if (ch.tileJoins != FTileJoins.load() && code::findStringField(ch.tiles, u"mv", movesFrom, movesSize)) {
    // Grabbed before a viewer joined and sent after: its first picture holds this change
    // already, and moves, unlike tiles, must not be applied twice. Nobody gets it; the gap
    // makes every member ask for a whole picture.
    FTileStream.Skip();
  } else if (!ch.tiles.empty()) {
    std::int32_t generation, number;
    std::size_t jpegFrom = 0, jpegSize = 0, tilesFrom = 0, tilesSize = 0;
    code::findStringField(ch.tiles, u"jp", jpegFrom, jpegSize);
    // Noisy when more than half of the tile bytes count as noisy: 501 noisy bytes out of 1000
    // makes it noisy, 500 does not.
    const bool noisy =
        code::findStringField(ch.tiles, u"tl", tilesFrom, tilesSize) &&
        NoisyTileBytes(reinterpret_cast<const std::uint8_t*>(ch.tiles.data()) + tilesFrom, tilesSize) * 2 > tilesSize;
    msg->setAsString(u"nz", FTileStream.Pack(ch.tiles, generation, number, jpegFrom, jpegSize, noisy));
    msg->setAsInteger(u"g", generation);
    msg->setAsInteger(u"n", number);
  }
  // Empty when the moves were skipped and there was no cursor change; then nothing goes to
  // "tdesk".
  if (msg->FieldCount() > 0)
    c->SendToMyGroup(sender, kTDesk, std::move(msg));
}

void TPxPDesktopHost::grabLocked(Changes& changes, Admission& admission) {
  // Swapped out under CS, so viewers joining meanwhile wait for the next grab.
  admission.joined.swap(FJoining);
  admission.asked.swap(FAskedAfter);
  if (!admission.joined.empty())
    createCaptureLocked();  // a capture that could not be made at start gets another chance
  if (!Scr)
    return;
  LastGrab = NowMs();
  SleepFrom = 0;
  // With no subscribers only the grab is made, without deltas; the whole picture below is still
  // taken from it.
  if (SubscriberCount() > 0) {
    changes = grabChangesLocked();
  } else {
    Scr->GrabScreen();
    Scr->GrabMouse();
  }
  if (admission.joined.empty())
    return;
  admission.picture = std::make_unique<TPxFunctionInfo>(kDesk);
  admission.picture->setAsString(u"init", Scr->GetScreen());
  admission.picture->setAsString(u"cur", Scr->GetMouse());
  for (const PxText& u : admission.joined) {
    const bool tiles = FTileViewers.count(u) > 0;
    // A failed insert means the viewer was already in that form and is asking for a new whole
    // picture.
    const bool watching = !(tiles ? FInTDesk : FInDesk).insert(u).second;
    if (tiles)
      admission.restartWhy += (admission.restartWhy.empty() ? "" : ", ") + ShownUtf8(u) +
                              (watching ? " asked for a whole picture" : " joined");
    const bool left = (tiles ? FInDesk : FInTDesk).erase(u) > 0;
    // Records the group to join and, when the viewer switched form, the group to leave. Example: a
    // tile viewer found in FInDesk gets the pair ("tdesk", "desk").
    admission.moves.emplace_back(tiles ? kTDesk : kDesk, left ? (tiles ? kDesk : kTDesk) : nullptr);
  }
}

// Everything from the stream restart to the last joiner's move happens under FTileStreamMu. No
// tile update can go out between the restart and a joiner entering "tdesk".
void TPxPDesktopHost::sendAdmission(TPxHttpConnection* sender, Admission& admission) {
  TAbsGateClient* c = Client();
  if (!c)
    return;
  // Without a picture they stay in "idesk": moving them on would leave their viewers blank.
  if (admission.picture) {
    {
      std::lock_guard order(FTileStreamMu);
      // Joiners of "tdesk" start with the stream's next generation, and so does everyone there.
      if (!admission.restartWhy.empty()) {
        FTileStream.Restart();
        ++FTileJoins;
      }
      c->SendToMyGroup(sender, kIDesk, std::move(admission.picture));
      for (std::size_t i = 0; i < admission.joined.size(); ++i) {
        const PxText& u = admission.joined[i];
        // Added to the new group before being removed from the old one; DoUserLeftMyGroup then
        // finds the viewer still watching and keeps it subscribed.
        c->AddUserToMyGroup(sender, u, admission.moves[i].first);
        if (admission.moves[i].second)
          c->RemoveUserFromMyGroup(sender, u, admission.moves[i].second);
        c->RemoveUserFromMyGroup(sender, u, kIDesk);
      }
    }
    if (!admission.restartWhy.empty())
      log("DESKTOP: tile stream restarts with a whole picture: " + admission.restartWhy);
  }
  // Served after the picture, so it never goes to them half-way.
  for (const PxText& u : admission.asked)
    c->AddUserToMyGroup(sender, u, kIDesk);
}

void TPxPDesktopHost::SenderLoopPrepare(TPxHttpConnection*) {
  std::lock_guard lock(CS);
  // The same early exit as SenderLoopCheck: nothing to grab when nobody joins and nobody watches.
  if (FJoining.empty() && (SubscriberCount() == 0 || !Scr))
    return;
  // The desktop is switched before grabbing, so the grab reads the desktop that takes input.
  platform::SwitchToInputDesktop();
  loop_needtosend = true;
  loop_changes = {};
  loop_admission = {};
  // The restart request is taken here and carried out only after this cycle's data has been sent.
  loop_need_restart = std::exchange(RestartRequested, false);
  grabLocked(loop_changes, loop_admission);
}

void TPxPDesktopHost::SenderLoopExecute(TPxHttpConnection* sender) {
  Changes changes;
  Admission admission;
  bool restart;
  {
    std::lock_guard lock(CS);
    // Clearing the flag makes a second Execute without a Prepare send nothing. The sends below run
    // outside CS.
    if (!std::exchange(loop_needtosend, false)) return;
    changes = std::exchange(loop_changes, {});
    admission = std::exchange(loop_admission, {});
    restart = std::exchange(loop_need_restart, false);
  }
  if (Client()) {
    if (changes.empty() && !admission.picture) {
      // Nothing to show: the frame timer brings the next grab, where an empty Put per frame
      // would keep the gateway busy on an idle screen.
      std::lock_guard lock(CS);
      // Nothing changed: the frame timer is re-armed instead of the next cycle being driven by an
      // empty send.
      if (SubscriberCount() > 0 && Scr) armFrameTimerLocked(nextGrabLocked());
    } else {
      sendChanges(sender, changes);
    }
  }
  sendAdmission(sender, admission);
  // The capture is remade after sending, so changes grabbed by the old capture are still
  // delivered.
  if (restart) {
    std::lock_guard lock(CS);
    freeCaptureLocked();
    createCaptureLocked();
  }
}

// Gateway params replace the settings outright and also clear a pending restart, the last mouse
// user and every stored clipboard text. A missing "No..." flag grants the right, and an
// out-of-range ordinal reads 0. The capture is not remade.
void TPxPDesktopHost::DoParams(TPxHttpConnection*, TPxRecord* params) {
  {
    std::lock_guard lock(CS);
    RestartRequested = false;
  }
  {
    std::lock_guard l(CS2);
    FLastMouseUser.clear();
    Clipboards.Clear();
  }
  if (!GwStoreParams() || !params) return;
  // Read straight into the settings: not stored back, no restart. Missing (or unusable)
  // booleans read false, integers 0.
  const TPxRecord& p = *params;
  auto flag = [&](const char16_t* name) {
    bool v = false;
    BoolField(p, name, v);
    return v;
  };
  auto integer = [&](const char16_t* name) {
    int v = 0;
    IntField(p, name, v);
    return v;
  };
  auto ordinal = [&](const char16_t* name, int max) {
    int v = 0;
    OrdinalField(p, name, max, v);
    return v;
  };
  std::lock_guard l(FSetMu);
  FGAllowView = !flag(u"NoViewDesktop");
  FGAllowView_Super = !flag(u"NoSuperViewDesktop");
  FGAllowControl = !flag(u"NoControlDesktop");
  FGAllowControl_Super = !flag(u"NoSuperControlDesktop");
  FS.GFullScreen = !flag(u"ScreenRegion");
  FS.GUseMirrorDriver = flag(u"MirrorDriver");
  FS.GUseMouseDriver = flag(u"MouseDriver");
  FS.GCaptureAllMonitors = flag(u"AllMonitors");
  FS.GCaptureLayeredWindows = flag(u"LayeredWindows");
  FS.GSendScreenInBlocks = static_cast<TrdScreenBlocks>(ordinal(u"ScreenBlocks", kMaxScreenBlocks));
  FS.GSendScreenRefineBlocks = static_cast<TrdScreenBlocks>(ordinal(u"ScreenBlocks2", kMaxScreenBlocks));
  FS.GSendScreenRefineDelay = integer(u"Screen2Delay");
  FS.GSendScreenSizeLimit = static_cast<TrdScreenLimit>(ordinal(u"ScreenLimit", kMaxScreenLimit));
  FS.GColorLimit = static_cast<TrdColorLimit>(ordinal(u"ColorLimit", kMaxColorLimit));
  FS.GColorLowLimit = static_cast<TrdLowColorLimit>(ordinal(u"LowColorLimit", kMaxLowColorLimit));
  FS.GColorReducePercent = integer(u"ColorReducePercent");
  FS.GFrameRate = static_cast<TrdFrameRate>(ordinal(u"FrameRate", kMaxFrameRate));
}

// Starts a receive batch. "idesk" joiners collect in _desksub and picture requests in _sub_desk
// until DoReceiveStop. FDesktopActive is reset, so the first input of the batch switches desktops.
void TPxPDesktopHost::DoReceiveStart(TPxHttpConnection*) {
  std::lock_guard lock(CS);
  _desksub.clear();
  _sub_desk.clear();
  FDesktopActive = false;
}

void TPxPDesktopHost::switchDesktopOnce() {
  {
    std::lock_guard lock(CS);
    // Switches at most once per receive batch, however many input messages it holds.
    if (std::exchange(FDesktopActive, true)) return;
  }
  platform::SwitchToInputDesktop();
}

void TPxPDesktopHost::DoUserJoinedMyGroup(TPxHttpConnection* sender, const PxText& group, const TPxRecord* info,
                                          const PxText& user) {
  TPxPModule::DoUserJoinedMyGroup(sender, group, info, user);
  // A joiner without the right to view is ignored. A subscriber rejoining to ask for a new picture
  // raises no joined event.
  if (equalsFolded(group, kIDesk)) {
    if (!MayView(user)) return;
    {
      std::lock_guard lock(CS);
      if (!Contains(_desksub, user)) _desksub.push_back(user);
    }
    if (!IsSubscriber(user)) RaiseUserJoined(sender, user, info);
  } else if (equalsFolded(group, kDesk) || equalsFolded(group, kTDesk)) {
    if (MayView(user)) SetSubscriber(user, true);
    std::lock_guard lock(CS);
    // Back in a watching group, so the viewer no longer needs readmitting after a restart.
    FAdmitted.erase(user);
    (equalsFolded(group, kDesk) ? FInDesk : FInTDesk).insert(user);
  }
}

// Leaving one of the two watching groups while still in the other is a form switch from
// sendAdmission, not a departure.
void TPxPDesktopHost::DoUserLeftMyGroup(TPxHttpConnection* sender, const PxText& group, const PxText& user) {
  if (equalsFolded(group, kDesk) || equalsFolded(group, kTDesk)) {
    bool elsewhere;  // moved between "desk" and "tdesk": still watching
    {
      std::lock_guard lock(CS);
      FAdmitted.erase(user);
      const bool tiles = equalsFolded(group, kTDesk);
      (tiles ? FInTDesk : FInDesk).erase(user);
      elsewhere = (tiles ? FInDesk : FInTDesk).count(user) > 0;
    }
    if (!elsewhere && SetSubscriber(user, false)) {
      {
        std::lock_guard lock(CS);
        // The next viewer gets a picture rebuilt from the screen.
        if (SubscriberCount() == 0 && Scr) Scr->Clear();
      }
      RaiseUserLeft(sender, user);
    }
  } else if (equalsFolded(group, kIDesk)) {
    {
      std::lock_guard lock(CS);
      // Leaving "idesk" cancels a pending join. Subscribers leave "idesk" as part of their
      // admission, so they raise no left event.
      std::erase_if(FJoining, [&](const PxText& u) { return equalsFolded(u, user); });
    }
    if (!IsSubscriber(user)) RaiseUserLeft(sender, user);
  }
  TPxPModule::DoUserLeftMyGroup(sender, group, user);
}

// Ends a receive batch. The batch's "idesk" joiners become FJoining. While joiners are pending,
// picture requests wait in FAskedAfter, so they return to "idesk" after the picture; otherwise
// they return at once.
void TPxPDesktopHost::DoReceiveStop(TPxHttpConnection* sender) {
  TAbsGateClient* c = Client();
  std::vector<PxText> asked;
  bool joining;
  {
    std::lock_guard lock(CS);
    for (const PxText& u : _desksub)
      if (!Contains(FJoining, u))
        FJoining.push_back(u);
    _desksub.clear();
    joining = !FJoining.empty();
    std::vector<PxText>& into = joining ? FAskedAfter : asked;
    into.insert(into.end(), _sub_desk.begin(), _sub_desk.end());
    _sub_desk.clear();
  }
  if (!c) return;
  // While a send cycle holds the next batch, its grab and queueing are under way: a grab here
  // would be queued out of order with its update, or take changes no update carries. The
  // joiners are then that cycle's, or the next one's.
  if (joining && c->canSendNext()) {
    switchDesktopOnce();
    Changes changes;
    Admission admission;
    {
      std::lock_guard lock(CS);
      grabLocked(changes, admission);
    }
    sendChanges(sender, changes);
    sendAdmission(sender, admission);
  }
  for (const PxText& u : asked) c->AddUserToMyGroup(sender, u, kIDesk);
}

// ---------------------------------------------------------------- messages

void TPxPDesktopHost::DoDataFromUser(TPxHttpConnection* sender, const PxText& user, TPxFunctionInfo& msg) {
  TPxPModule::DoDataFromUser(sender, user, msg);
  const PxText& fn = msg.FunctionName();
  if (equalsFolded(fn, u"desk")) onDesk(sender, user, msg);
  else if (equalsFolded(fn, u"mouse")) onMouse(user, msg);
  else if (equalsFolded(fn, u"key")) onKey(user, msg);
  else if (equalsFolded(fn, u"cbrd")) onClipboard(sender, user, msg);
  else if (equalsFolded(fn, u"gcbrd")) onGetClipboard(sender, user);
  else if (equalsFolded(fn, u"chgdesk")) onChangeDesk(user, msg);
  else if (equalsFolded(fn, u"shutdown")) onShutdown(user, msg);
  else if (equalsFolded(fn, u"deskcaps"))
    onCaps(sender, user, msg);
}

void TPxPDesktopHost::onCaps(TPxHttpConnection* sender, const PxText& user, const TPxFunctionInfo& msg) {
  if (!MayView(user))
    return;
  bool tiles = false, lossy = false, moves = false;
  BoolField(msg, u"tl", tiles);
  // The return value records whether the viewer sent the field at all, which decides whether the
  // reply carries it.
  const bool askedLossy = BoolField(msg, u"jp", lossy);
  const bool askedMoves = BoolField(msg, u"mv", moves);
  // Both travel inside the tiles.
  lossy = lossy && tiles;
  moves = moves && tiles;
  {
    std::lock_guard lock(CS);
    // Example: "tl" true, "jp" true and no "mv" give tiles and lossy, and the reply holds "tl" and
    // "jp" only. With "tl" false and "jp" true, lossy becomes false and the reply says "jp" false.
    auto keep = [&](std::set<PxText, FoldedLess>& viewers, bool v) {
      if (v)
        viewers.insert(user);
      else
        viewers.erase(user);
    };
    keep(FTileViewers, tiles);
    keep(FLossyViewers, lossy);
    keep(FMoveViewers, moves);
  }
  // Our side of the announcement: what this viewer will get from now on. "jp" and "mv" only
  // to a viewer that knows them, so the others get exactly the answer they always got.
  auto reply = std::make_unique<TPxFunctionInfo>(u"deskcaps");
  reply->setAsBoolean(u"tl", tiles);
  if (askedLossy)
    reply->setAsBoolean(u"jp", lossy);
  if (askedMoves)
    reply->setAsBoolean(u"mv", moves);
  if (TAbsGateClient* c = Client())
    c->SendToUser(sender, user, std::move(reply));
}

void TPxPDesktopHost::onShutdown(const PxText& user, const TPxFunctionInfo& msg) {
  if (!MayControl(user)) return;
  // This computer is not restarted from afar: the request is only recorded.
  int kind = 0;
  // A missing or non-integer "t" is logged as "none".
  const std::string t = IntField(msg, u"t", kind) ? std::to_string(kind) : std::string("none");
  log("DESKTOP: " + ShownUtf8(user) + " asked for a restart (\"shutdown\", t=" + t + "); not done");
}

void TPxPDesktopHost::onDesk(TPxHttpConnection* sender, const PxText& user, TPxFunctionInfo& msg) {
  // A picture request carries no fields.
  if (msg.FieldCount() != 0) return;  // with fields it is a picture, which only hosts send
  if (!MayView(user)) return;
  bool known;
  {
    std::lock_guard lock(CS);
    known = FAdmitted.count(user) > 0;
  }
  // A viewer already watching asks for a whole picture; one we had before the gateway was
  // lost asks to come back. Neither is asked about again.
  const bool askNow = !known && !IsSubscriber(user);
  // Without an asynchronous handler, AskAccess answers at once and a refusal ends the request. A
  // viewer that needs no question goes straight to _sub_desk.
  if (!askNow || !OnQueryAccessLater) {
    if (askNow && !AskAccess(sender, user)) return;
    std::lock_guard lock(CS);
    if (!Contains(_sub_desk, user)) _sub_desk.push_back(user);
    return;
  }
  {
    std::lock_guard lock(CS);
    if (Contains(FAsking, user)) return;  // one question per viewer at a time
    FAsking.push_back(user);
  }
  // Only one question is pending per viewer; the answer arrives through accessAnswered.
  AskAccessLater(sender, user, [this, user](bool allow) { accessAnswered(user, allow); });
}

void TPxPDesktopHost::accessAnswered(const PxText& user, bool allow) {
  {
    std::lock_guard lock(CS);
    std::erase_if(FAsking, [&](const PxText& u) { return equalsFolded(u, user); });
  }
  // Rights are checked again, since they may have changed while the question was open.
  if (!allow || !MayView(user)) return;
  // Joining "idesk" brings the first picture with the next batch, as for a request answered at once.
  if (TAbsGateClient* c = Client()) c->AddUserToMyGroup(nullptr, user, kIDesk);
}

void TPxPDesktopHost::onMouse(const PxText& user, const TPxFunctionInfo& msg) {
  if (!MayControl(user)) return;
  {
    std::lock_guard lock(CS);
    if (!Scr || !IsSubscriber(user)) return;
  }
  // Switched outside CS, so Scr is checked again below.
  switchDesktopOnce();
  std::lock_guard lock(CS);
  if (!Scr) return;  // freed meanwhile
  int v = 0, x = 0, y = 0;
  platform::TPxMouseButton b;
  const bool at = IntField(msg, u"x", x) && IntField(msg, u"y", y);
  if (IntField(msg, u"d", v)) {
    // Button events need both coordinates and a known button code. A wheel event needs no
    // position, and a message without "d", "u" or "w" is a move.
    if (!at || !MouseButton(v, b)) return;
    Scr->MouseDown(user, x, y, b);
  } else if (IntField(msg, u"u", v)) {
    if (!at || !MouseButton(v, b)) return;
    Scr->MouseUp(user, x, y, b);
  } else if (IntField(msg, u"w", v)) {
    Scr->MouseWheel(v);
    return;
  } else {
    if (at) Scr->MouseMove(user, x, y);
    return;
  }
  // Only button presses and releases record the last mouse user.
  std::lock_guard l(CS2);  // CS, then CS2: the only place that holds both
  FLastMouseUser = user;
}

void TPxPDesktopHost::onKey(const PxText& user, const TPxFunctionInfo& msg) {
  if (!MayControl(user)) return;
  bool copied = false;
  const bool special = msg.isType(u"s") == px_String;
  // A non-subscriber may only hide (HDESK) or show (SDESK) the wallpaper, through the auxiliary
  // session rather than the capture.
  if (!IsSubscriber(user)) {
    // Outside "desk" only the wallpaper may be hidden or shown.
    if (!special) return;
    const std::string name = msg.asString(u"s");
    if (name != "HDESK" && name != "SDESK") return;
    try {
      const std::unique_ptr<platform::Wallpaper> w = platform::Wallpaper::Create(auxSession());
      if (name == "HDESK") HideWallpaper(*w);
      else ShowWallpaper(*w);
    } catch (const std::exception& e) {
      log(std::string("DESKTOP: ") + e.what());
    }
    return;
  }
  if (!HasCapture()) return;
  switchDesktopOnce();
  {
    std::lock_guard lock(CS);
    if (!Scr) return;  // freed meanwhile
    int v = 0, k = 0;
    // "k" defaults to 0 and is used only with a "p" text. Fields are tried in the order d, u, p,
    // lw, rw, s; only the first one present is used.
    IntField(msg, u"k", k);
    if (IntField(msg, u"d", v)) {
      Scr->KeyDown(v);
    } else if (IntField(msg, u"u", v)) {
      Scr->KeyUp(v);
    } else if (msg.isType(u"p") == px_String) {
      Scr->KeyPress(msg.asString(u"p"), k);
    } else if (msg.isType(u"p") == px_WideString) {
      Scr->KeyPressW(msg.asWideString(u"p"), k);
    } else if (IntField(msg, u"lw", v)) {
      Scr->LWinKey(v);
    } else if (IntField(msg, u"rw", v)) {
      Scr->RWinKey(v);
    } else if (special) {
      const std::string name = msg.asString(u"s");
      Scr->SpecialKey(name);
      copied = name == "COPY";
    }
  }
  // After a COPY key, the copied files are offered once the delay has passed; this happens outside
  // CS.
  if (copied && OnSendFile) sendCopiedFiles(user);
}

void TPxPDesktopHost::sendCopiedFiles(const PxText& user) {
  // The application that owns the selection needs a moment to offer the copied files; the
  // wait is the timer's, so the receiving connection goes on meanwhile.
  afterDelay(std::chrono::milliseconds(250), [this, user] { readCopiedFiles(user); });
}

// Runs on the timer thread; OnSendFile is called after CS2 has been released.
void TPxPDesktopHost::readCopiedFiles(const PxText& user) {
  std::vector<PxText> files;
  try {
    std::lock_guard l(CS2);
    files = ReadCopiedFileNames(clipboardLocked());
  } catch (const std::exception& e) {
    log(std::string("DESKTOP: clipboard: ") + e.what());
    return;
  }
  if (OnSendFile)
    for (const PxText& f : files) OnSendFile(user, f);
}

// The per-user text stored here lets a later "gcbrd" reply only when the clipboard differs from
// what this viewer last exchanged.
void TPxPDesktopHost::onClipboard(TPxHttpConnection*, const PxText& user, const TPxFunctionInfo& msg) {
  if (!MayControl(user)) return;
  {
    std::lock_guard lock(CS);
    if (!Scr || !IsSubscriber(user)) return;
  }
  if (msg.isType(u"s") != px_String) return;
  switchDesktopOnce();
  const std::string text = msg.asString(u"s");
  try {
    // Decoded before anything changes: a text that does not decode leaves both as they were.
    const std::vector<platform::TPxClipboardFormat> formats = ClipboardTextToFormats(text);
    std::lock_guard l(CS2);
    // A text that decodes to no formats is stored as empty, matching what Normalised gives for an
    // empty clipboard.
    Clipboards.setAsString(user, formats.empty() ? std::string() : text);
    clipboardLocked().Write(formats);
  } catch (const std::exception& e) {
    log(std::string("DESKTOP: clipboard from ") + ShownUtf8(user) + ": " + e.what());
  }
}

// Replies only on a change. Example: with nothing stored and an empty clipboard, both sides are
// empty and no reply goes out. A "cbrd" reply without "s" tells the viewer the clipboard is now
// empty.
void TPxPDesktopHost::onGetClipboard(TPxHttpConnection* sender, const PxText& user) {
  if (!MayControl(user)) return;
  {
    std::lock_guard lock(CS);
    if (!Scr || !IsSubscriber(user)) return;
  }
  switchDesktopOnce();
  std::unique_ptr<TPxFunctionInfo> reply;
  try {
    std::lock_guard l(CS2);
    platform::Clipboard& cb = clipboardLocked();
    const std::string stored = Clipboards.isType(user) == px_String ? Clipboards.asString(user) : std::string();
    const std::string now = Normalised(ReadClipboardText(cb));
    if (stored == now) return;
    // Put back and read again: compare in the form the clipboard gives back.
    WriteClipboardText(cb, now);
    const std::string again = Normalised(ReadClipboardText(cb));
    if (stored == again) return;
    Clipboards.setAsString(user, again);
    reply = std::make_unique<TPxFunctionInfo>(u"cbrd");
    if (!again.empty()) reply->setAsString(u"s", again);
  } catch (const std::exception& e) {
    log(std::string("DESKTOP: clipboard: ") + e.what());
    return;
  }
  // Sent after CS2 has been released.
  if (TAbsGateClient* c = Client()) c->SendToUser(sender, user, std::move(reply));
}

// Each valid field present is assigned and stored; out-of-range ordinals are skipped here, unlike
// in DoParams. Any change restarts the capture, deferred while viewers are watching.
void TPxPDesktopHost::onChangeDesk(const PxText& user, const TPxFunctionInfo& msg) {
  if (!MayControl(user)) return;
  bool changed = false;
  int v;
  bool b;
  if (OrdinalField(msg, u"color", kMaxColorLimit, v)) changed |= assign(FS.GColorLimit, TrdColorLimit(v), u"ColorLimit");
  if (OrdinalField(msg, u"colorlow", kMaxLowColorLimit, v))
    changed |= assign(FS.GColorLowLimit, TrdLowColorLimit(v), u"LowColorLimit");
  if (IntField(msg, u"colorpercent", v)) changed |= assign(FS.GColorReducePercent, v, u"ColorReducePercent");
  if (OrdinalField(msg, u"frame", kMaxFrameRate, v)) changed |= assign(FS.GFrameRate, TrdFrameRate(v), u"FrameRate");
  if (OrdinalField(msg, u"scrblocks", kMaxScreenBlocks, v))
    changed |= assign(FS.GSendScreenInBlocks, TrdScreenBlocks(v), u"ScreenBlocks");
  if (OrdinalField(msg, u"scrblocks2", kMaxScreenBlocks, v))
    changed |= assign(FS.GSendScreenRefineBlocks, TrdScreenBlocks(v), u"ScreenBlocks2");
  if (IntField(msg, u"scr2delay", v)) changed |= assign(FS.GSendScreenRefineDelay, v, u"Screen2Delay");
  if (OrdinalField(msg, u"scrlimit", kMaxScreenLimit, v))
    changed |= assign(FS.GSendScreenSizeLimit, TrdScreenLimit(v), u"ScreenLimit");
  if (BoolField(msg, u"mirror", b)) changed |= assign(FS.GUseMirrorDriver, b, u"MirrorDriver");
  if (BoolField(msg, u"mouse", b)) changed |= assign(FS.GUseMouseDriver, b, u"MouseDriver");
  if (BoolField(msg, u"monitors", b)) changed |= assign(FS.GCaptureAllMonitors, b, u"AllMonitors");
  if (BoolField(msg, u"layered", b)) changed |= assign(FS.GCaptureLayeredWindows, b, u"LayeredWindows");
  if (changed) Restart();
}

}  // namespace px
