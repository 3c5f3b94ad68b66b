// TPxPDesktopHost: the gateway module that lets remote users watch and control this
// computer's desktop.
//
// Viewers ask with "desk"; an allowed one (rights below, then OnQueryAccess) is put into the
// group "idesk", gets a complete first picture ("desk" with "init" and "cur") after the batch
// in which it joined, and is moved to "desk", whose members (the subscribers) get the changes
// of each grab ("desk" with "next" and "cur") from the client's send cycle, paced by the frame
// rate. The changes grabbed with a first picture go to the subscribers ahead of it. While a
// question (OnQueryAccessLater) waits, the request is parked and everyone else is served; a
// yes then puts the viewer into "idesk", a no or no answer leaves it out. Members of "desk"
// with control rights may send input ("mouse", "key"), clipboards ("cbrd", "gcbrd"); anyone
// with control rights may change the capture settings ("chgdesk").
//
// Tiles: a viewer that sends "deskcaps" with "tl" = true before its "desk" request is
// answered with the same and, after its first picture, goes into the group "tdesk" instead
// of "desk"; its updates carry the change as tiles ("tl", desktop/codec/tile_codec.h), which
// cost a fraction of the block streams on text and photos, sent through one deflate stream
// for the whole group ("nz", "g", "n": desktop/codec/update_stream.h). Members of "tdesk" are
// subscribers like those of "desk" and may send the same messages. A viewer that does not
// announce tiles gets exactly what it would without them. Each grab is coded once for each
// group that has members.
//
// Lossy tiles: a tile viewer that also sends "jp" = true is answered "jp" = true, and while
// every member of "tdesk" did so, photo-like areas that keep changing come as JPEG ("jp",
// desktop/codec/lossy_tiles.h) and are sent exact again once they are still. The answer to
// a viewer that sent no "jp" has none either.
//
// Moves: a tile viewer that also sends "mv" = true is answered "mv" = true, and while every
// member of "tdesk" did so and nobody watches through "desk", bands of rows that scrolled come
// as moves ("mv", desktop/codec/row_moves.h) before the tiles of what is left. The answer to a
// viewer that sent no "mv" has none either.
//
// Typical use by the application:
//
//   TPxHttpGateClient cli;  ...                // logged in as "HOST#<hid>"
//   TPxPDesktopHost desk;
//   desk.setDisplayName("");                   // "" = $DISPLAY
//   desk.setClient(&cli);
//   desk.setAccessControl(true);               // with cli's GUsers / GSuperUsers / GRestrictAccess
//   desk.setGAllowView(true); desk.setGAllowControl(true); ...
//   desk.OnQueryAccessLater = [](TPxPModule*, const PxText& user, TPxAccessAnswer answer) {
//     StartQuestion(user, answer);              // returns at once; answer(yes) later
//   };                                          // (or OnQueryAccess, answered while the worker waits)
//   desk.OnUserJoined = ...; desk.OnUserLeft = ...;
//   desk.OnLog = [](const std::string& line) { EventLog(line); };
//
// Rights: a user may view when AccessControl is off, no client is linked, GAllowView is on and
// the user is in the client's user list, or GAllowView_Super is on and the user is a super
// user; control likewise with GAllowControl / GAllowControl_Super.
//
// Threads: settings are set from the application's thread; the slots run on the client's
// connection threads (receiving and the send cycle at the same time). CS (the module lock)
// guards the capture object, RestartRequested and the send-cycle fields; CS2 the stored
// clipboards, LastMouseUser and the local clipboard. Both are plain mutexes held only to
// read or change that state and to use the capture: messages are sent after releasing
// them, and nothing sleeps under them. Frames are paced by a timer: while the next grab is
// not due the module sits out the send cycle, and the timer asks the client for a cycle
// when it is, so input never waits for the frame rate. The same timer thread reads the
// copied files after "COPY". Grabs are made only while the module holds the client's next
// batch (canSendNext), and each is queued before another can be made, so updates are queued
// in the order they were grabbed; a viewer that joins while a send cycle holds the next
// batch gets its picture from the cycle after it, without waiting for the frame rate.
// Callbacks to the application (OnQueryAccess, OnUserJoined, OnUserLeft) go through the
// client's event call with no lock held. OnLog is called directly on the calling thread,
// OnSendFile on the timer thread.
//
// Failure: a capture that cannot be created (no display, a Wayland session, ...) is logged
// ("DESKTOP: ...") and kept in LastError(); viewers then get nothing until a capture can be
// made (it is tried again on Restart and when the next viewer is admitted). Everything that
// arrives from the network is untrusted: messages from users without the rights, fields of
// the wrong type and enumeration ordinals out of range are dropped; nothing here throws on
// them.
//
// Destruction stops the timer, detaches from the client, then frees the capture.
#pragma once

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "desktop/codec/update_stream.h"
#include "desktop/host/capture_config.h"
#include "desktop/host/desktop_settings.h"
#include "gateway/pmodule.h"
#include "platform/geometry.h"

namespace px {

class TPxScreenCapture;
namespace platform {
class Clipboard;
class DesktopSession;
}  // namespace platform

// Hands one copied file to the file transfer side: user, local file name (no target folder).
using TPxSendFileEvent = std::function<void(const PxText& user, const PxText& file)>;

class TPxPDesktopHost : public TPxPModule {
 public:
  TPxPDesktopHost();
  ~TPxPDesktopHost() override;

  // ---- the desktop: X display name, "" = $DISPLAY. Takes effect with the next capture
  // (DoStart, Restart) and the next clipboard use.
  std::string DisplayName() const;
  void setDisplayName(const std::string& v);

  // ---- settings. Setters of G settings store the gateway parameter first when the value
  // changes and GwStoreParams is on with a client linked. Capture settings apply on Restart.
  bool AccessControl() const;
  void setAccessControl(bool v);
  bool GAllowView() const;
  void setGAllowView(bool v);
  bool GAllowView_Super() const;
  void setGAllowView_Super(bool v);
  bool GAllowControl() const;
  void setGAllowControl(bool v);
  bool GAllowControl_Super() const;
  void setGAllowControl_Super(bool v);
  bool GFullScreen() const;
  void setGFullScreen(bool v);
  platform::TPxRect ScreenRect() const;
  void setScreenRect(const platform::TPxRect& v);
  bool GUseMirrorDriver() const;
  void setGUseMirrorDriver(bool v);
  bool GUseMouseDriver() const;
  void setGUseMouseDriver(bool v);
  bool GCaptureAllMonitors() const;
  void setGCaptureAllMonitors(bool v);
  bool GCaptureLayeredWindows() const;
  void setGCaptureLayeredWindows(bool v);
  TrdScreenBlocks GSendScreenInBlocks() const;
  void setGSendScreenInBlocks(TrdScreenBlocks v);
  TrdScreenBlocks GSendScreenRefineBlocks() const;
  void setGSendScreenRefineBlocks(TrdScreenBlocks v);
  int GSendScreenRefineDelay() const;
  void setGSendScreenRefineDelay(int seconds);
  TrdScreenLimit GSendScreenSizeLimit() const;
  void setGSendScreenSizeLimit(TrdScreenLimit v);
  TrdColorLimit GColorLimit() const;
  void setGColorLimit(TrdColorLimit v);
  TrdLowColorLimit GColorLowLimit() const;
  void setGColorLowLimit(TrdLowColorLimit v);
  int GColorReducePercent() const;
  void setGColorReducePercent(int v);
  TrdFrameRate GFrameRate() const;
  void setGFrameRate(TrdFrameRate v);
  // A snapshot of the capture settings.
  TPxDesktopHostSettings Settings() const;

  // ---- operations (Sender: the calling connection, or null from the application)
  void Open(const PxText& uname, TPxHttpConnection* Sender = nullptr);   // into "idesk"
  void Close(const PxText& uname, TPxHttpConnection* Sender = nullptr);  // out of "desk"
  void CloseAll(TPxHttpConnection* Sender = nullptr);                    // disbands "desk"
  // Applies changed settings: at once without viewers, else after the next send cycle.
  void Restart();
  // Whether the change source for mirror mode is present (Init: also that it attaches).
  bool MirrorDriverInstalled(bool Init);
  // The user who sent the last mouse button press or release.
  PxText LastMouseUser() const;

  // ---- state, for the application's status and for tests
  bool HasCapture() const;
  // Captures created so far (each Restart that applies makes a new one).
  int CaptureCount() const;
  std::string LastError() const;

  // Copied files ("key" "s" = "COPY"): when set, called for each file name on the local
  // clipboard 250 ms after the copy keys were injected. Unset: nothing is sent.
  TPxSendFileEvent OnSendFile;

  // ---- slots
  void ResetState() override;
  bool SenderLoopCheck(TPxHttpConnection* sender) override;
  void SenderLoopPrepare(TPxHttpConnection* sender) override;
  void SenderLoopExecute(TPxHttpConnection* sender) override;
  void DoStart(TPxHttpConnection* sender, TPxValue* data) override;
  void DoResume(TPxHttpConnection* sender) override;
  void DoLogOut(TPxHttpConnection* sender) override;
  void DoParams(TPxHttpConnection* sender, TPxRecord* params) override;
  void DoReceiveStart(TPxHttpConnection* sender) override;
  void DoUserJoinedMyGroup(TPxHttpConnection* sender, const PxText& group, const TPxRecord* info,
                           const PxText& user) override;
  void DoUserLeftMyGroup(TPxHttpConnection* sender, const PxText& group, const PxText& user) override;
  void DoUserLoggedOut(TPxHttpConnection* sender, const PxText& user) override;
  void DoDataFromUser(TPxHttpConnection* sender, const PxText& user, TPxFunctionInfo& msg) override;
  void DoReceiveStop(TPxHttpConnection* sender) override;

 private:
  bool MayView(const PxText& user) const;
  bool MayControl(const PxText& user) const;
  bool anyAllowed() const;

  template <class T>
  bool assign(T& field, T v, const char16_t* param, bool inverted = false);
  void storeParam(const char16_t* name, std::unique_ptr<TPxValue> value);

  // Under CS.
  void createCaptureLocked();
  void freeCaptureLocked();
  void switchDesktopOnce();

  // Message handlers.
  void onDesk(TPxHttpConnection* sender, const PxText& user, TPxFunctionInfo& msg);
  void accessAnswered(const PxText& user, bool allow);
  void onMouse(const PxText& user, const TPxFunctionInfo& msg);
  void onKey(const PxText& user, const TPxFunctionInfo& msg);
  void onClipboard(TPxHttpConnection* sender, const PxText& user, const TPxFunctionInfo& msg);
  void onGetClipboard(TPxHttpConnection* sender, const PxText& user);
  void onChangeDesk(const PxText& user, const TPxFunctionInfo& msg);
  void onShutdown(const PxText& user, const TPxFunctionInfo& msg);
  void onCaps(TPxHttpConnection* sender, const PxText& user, const TPxFunctionInfo& msg);

  // One grab's changes for each group that wants them, and the pointer's.
  struct Changes {
    bool toDesk = false, toTDesk = false;
    std::string blocks, tiles, cur;
    std::uint64_t tileJoins = 0;  // FTileJoins when grabbed
    bool empty() const { return blocks.empty() && tiles.empty() && cur.empty(); }
  };
  Changes grabChangesLocked();  // under CS, with a capture
  void sendChanges(TPxHttpConnection* sender, const Changes& changes);
  // A first picture, the viewers it is for and where each goes with it.
  struct Admission {
    std::unique_ptr<TPxFunctionInfo> picture;  // null: none could be made
    std::vector<PxText> joined;
    // The group each joiner goes to, and the one it leaves when its form changed.
    std::vector<std::pair<const char16_t*, const char16_t*>> moves;
    std::string restartWhy;     // the "tdesk" joiners, for the log
    std::vector<PxText> asked;  // put into "idesk" after the picture
  };
  // Under CS, with the client's next batch ours: one grab, with the changes for the
  // subscribers and, when viewers wait in "idesk", their first picture.
  void grabLocked(Changes& changes, Admission& admission);
  void sendAdmission(TPxHttpConnection* sender, Admission& admission);
  void sendCopiedFiles(const PxText& user);
  void readCopiedFiles(const PxText& user);

  // Under CS: when the next grab is due (ms on the steady clock); 0 = now.
  std::int64_t nextGrabLocked();
  // Under CS: has the timer ask the client for a send cycle at `due`.
  void armFrameTimerLocked(std::int64_t due);
  // Runs fn on the timer thread after `delay`.
  void afterDelay(std::chrono::milliseconds delay, std::function<void()> fn);
  void startTimersLocked();

  // Under CS2: the local clipboard (created on first use).
  platform::Clipboard& clipboardLocked();
  std::shared_ptr<platform::DesktopSession> auxSession();

  // Settings (FSetMu).
  mutable std::mutex FSetMu;
  std::string FDisplayName;
  bool FAccessControl = true;
  bool FGAllowView = true, FGAllowView_Super = true, FGAllowControl = true, FGAllowControl_Super = true;
  TPxDesktopHostSettings FS;

  // The module lock. It hides the base's recursive lock, which keeps guarding only the
  // subscribers: nothing here needs to take it twice.
  mutable std::mutex CS;

  // Capture and send cycle (CS).
  std::unique_ptr<TPxScreenCapture> Scr;
  int FCaptureCount = 0;
  std::int64_t LastGrab = 0;  // ms on the steady clock, 0 = none yet
  int FramePause = 0, FrameSleep = 0;
  std::int64_t SleepFrom = 0;  // when the current FrameSleep began, 0 = not yet
  bool FFrameTimerArmed = false;
  bool RestartRequested = false;
  bool loop_needtosend = false, loop_need_restart = false;
  Changes loop_changes;  // loop_s1 (per form) and loop_s2
  Admission loop_admission;
  // Per received batch (CS).
  std::vector<PxText> _desksub, _sub_desk;
  std::vector<PxText> FAsking;  // viewers whose question waits
  // Viewers in "idesk" waiting for their first picture, and those to put there after it (CS).
  std::vector<PxText> FJoining, FAskedAfter;
  bool FDesktopActive = false;
  // Viewers watching when the gateway was lost (a reset without their leaving): they come
  // back without being asked again, until they leave or this client logs out (CS).
  std::set<PxText, FoldedLess> FAdmitted;
  // Viewers that asked for tiles, and those of them that read the lossy form or moves too;
  // kept across a lost gateway like FAdmitted (CS).
  std::set<PxText, FoldedLess> FTileViewers, FLossyViewers, FMoveViewers;
  // Members of "desk" and "tdesk", from the moment this host puts them there (CS).
  std::set<PxText, FoldedLess> FInDesk, FInTDesk;
  // The stream of "tdesk". Its updates must be queued in the order they were packed, and a
  // restart must reach the queue together with the joiners it is for, so FTileStreamMu is
  // held from packing (or restarting) to queueing. Taken without CS; the client's queueing
  // does not call back into modules from there.
  std::mutex FTileStreamMu;
  TPxUpdateDeflater FTileStream;
  // Restarts for joiners so far: changed under FTileStreamMu, read with each grab.
  std::atomic<std::uint64_t> FTileJoins{0};
  // Adds the viewers we had back to "idesk", so each gets a whole picture.
  void readmit(TPxHttpConnection* sender, const std::vector<PxText>& viewers);

  // Clipboards and the last mouse user (CS2).
  mutable std::mutex CS2;
  TPxRecord Clipboards;
  PxText FLastMouseUser;
  std::unique_ptr<platform::Clipboard> FClipboard;
  std::string FClipDisplay;

  mutable std::mutex FAuxMu;
  std::shared_ptr<platform::DesktopSession> FAuxSession;
  std::string FAuxDisplay;
  std::string FLastError;  // FSetMu

  // The timer thread (started on first use, under CS). The frame timer is set under CS from
  // any thread; the other timers are used on the timer thread only.
  boost::asio::io_context FTimers;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> FTimersWork;
  boost::asio::steady_timer FFrameTimer{FTimers};
  std::thread FTimerThread;
};

}  // namespace px
