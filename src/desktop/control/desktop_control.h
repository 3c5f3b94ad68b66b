// TPxPDesktopControl: the viewer side of remote desktops, one gateway module for any number
// of hosts (known by their gateway user names). It asks a host for its desktop, admits the
// host's groups after an access check, hands each host's screen and cursor updates to the UI
// link registered for that host, and turns the viewer's input, clipboard and settings
// requests into desktop messages.
//
// Tiles: with TileForm on (the default), every request to view goes with "deskcaps" ("tl" =
// true). A host that knows tiles answers the same and sends this viewer its updates through
// the group "tdesk", coded as tiles (desktop/codec/tile_codec.h) in one deflate stream
// ("nz", "g", "n": desktop/codec/update_stream.h); "tdesk" counts as "desk" here. When an
// update of the stream is missed, the host is asked for a whole picture, which restarts it.
// A host that does not know tiles ignores the announcement and sends the usual updates.
// With LossyForm on too (the default), the announcement adds "jp" = true: a host that
// answers the same may send photo-like areas as JPEG (desktop/codec/lossy_tiles.h), always
// followed by the exact pixels once they are still. With MoveForm on too (the default), it
// adds "mv" = true: a host that answers the same may send scrolled rows as moves
// (desktop/codec/row_moves.h).
//
// Threads: gateway notifications arrive on the client's worker threads; the send operations
// come from the viewer's (main) thread. FLinks guards itself; the module lock CS guards the
// clipboard records. Links are notified outside FLinks' lock and never destroyed while a
// notification to them runs (gateway/ui_link.h). Screen updates are decoded on the worker that
// receives them; On_DesktopData and the drawing are queued for the main thread without the
// worker waiting, in arrival order. The module is freed on the main thread, so that queued
// work can tell whether it is still there.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "desktop/codec/update_stream.h"
#include "desktop/host/desktop_settings.h"
#include "gateway/pmodule.h"
#include "gateway/ui_link.h"
#include "platform/clipboard.h"
#include "platform/input_injector.h"
#include "platform/keyboard_layout.h"
#include "values/values.h"

namespace px {

class TPxAbsPDesktopControlUI;

// Held modifiers and mouse buttons, as the viewer window reports them.
enum TPxShiftFlag : unsigned {
  ssShift = 1, ssAlt = 2, ssCtrl = 4, ssLeft = 8, ssRight = 16, ssMiddle = 32,
};
using TPxShiftState = unsigned;

class TPxPDesktopControl;
using TPxDesktopControlEvent = std::function<void(TPxPDesktopControl* Sender, const PxText& UserName)>;
using TPxDesktopDataEvent = std::function<void(TPxPDesktopControl* Sender, const PxText& UserName,
                                               const std::string& ScreenData, const std::string& CursorData)>;

class TPxPDesktopControl : public TPxPModule {
 public:
  TPxPDesktopControl();
  // Unlinks every registered link and discards a pending settings call.
  ~TPxPDesktopControl() override;

  // The local clipboard (Open empties it, "cbrd" from a host fills it, ControlStart offers
  // it). None: clipboard exchange is skipped.
  void setClipboard(std::shared_ptr<platform::Clipboard> clipboard);
  // The viewer's keyboard layout, for MapKeys. None: keys always go as key codes.
  void setKeyboardLayout(std::shared_ptr<platform::KeyboardLayout> layout);

  // Whether requests to view announce tiles. Takes effect with the next request.
  bool TileForm() const;
  void setTileForm(bool v);
  // Whether the host answered that it sends tiles to this viewer.
  bool HostSendsTiles(const PxText& UserName) const;
  // Whether requests to view (with TileForm) announce the lossy form. Takes effect with the
  // next request.
  bool LossyForm() const;
  void setLossyForm(bool v);
  // Whether the host answered that it may send this viewer the lossy form.
  bool HostSendsLossy(const PxText& UserName) const;
  // Whether requests to view (with TileForm) announce moves of rows. Takes effect with the
  // next request.
  bool MoveForm() const;
  void setMoveForm(bool v);
  // Whether the host answered that it may send this viewer moves of rows.
  bool HostSendsMoves(const PxText& UserName) const;

  // OnLog (the module base) gets a line when a tile update was missed and a whole picture
  // asked for.

  void Open(const PxText& UserName, TPxHttpConnection* Sender = nullptr);
  void Close(const PxText& UserName, TPxHttpConnection* Sender = nullptr);
  // Asks every host opened here (and not closed) for its desktop again: after the gateway
  // was lost, or while a host has not come back yet. A host already showing sends a whole
  // picture.
  void Reopen(TPxHttpConnection* Sender = nullptr);
  void NotifyUI(int msg, TPxHttpConnection* Sender = nullptr);

  // Coordinates are host pixels relative to the host's captured area.
  void SendMouseDown(const PxText& UserName, int X, int Y, TPxShiftState Shift, platform::TPxMouseButton Button,
                     TPxHttpConnection* Sender = nullptr);
  void SendMouseUp(const PxText& UserName, int X, int Y, TPxShiftState Shift, platform::TPxMouseButton Button,
                   TPxHttpConnection* Sender = nullptr);
  void SendMouseMove(const PxText& UserName, int X, int Y, TPxShiftState Shift, TPxHttpConnection* Sender = nullptr);
  void SendMouseWheel(const PxText& UserName, int Wheel, TPxShiftState Shift, TPxHttpConnection* Sender = nullptr);
  // Key is a Windows virtual-key code.
  void SendKeyDown(const PxText& UserName, bool MapKeys, int Key, TPxShiftState Shift,
                   TPxHttpConnection* Sender = nullptr);
  void SendKeyUp(const PxText& UserName, bool MapKeys, int Key, TPxShiftState Shift,
                 TPxHttpConnection* Sender = nullptr);

  void Send_SpecialKey(const PxText& UserName, const std::string& Key, TPxHttpConnection* Sender = nullptr);
  void Send_CtrlAltDel(const PxText& UserName, TPxHttpConnection* Sender = nullptr);
  void Send_FileCopy(const PxText& UserName, TPxHttpConnection* Sender = nullptr);
  void Send_AltTAB(const PxText& UserName, TPxHttpConnection* Sender = nullptr);
  void Send_ShiftAltTAB(const PxText& UserName, TPxHttpConnection* Sender = nullptr);
  void Send_CtrlAltTAB(const PxText& UserName, TPxHttpConnection* Sender = nullptr);
  void Send_ShiftCtrlAltTAB(const PxText& UserName, TPxHttpConnection* Sender = nullptr);
  void Send_HideDesktop(const PxText& UserName, TPxHttpConnection* Sender = nullptr);
  void Send_ShowDesktop(const PxText& UserName, TPxHttpConnection* Sender = nullptr);

  // Offers the local clipboard to the host / asks for the host's clipboard.
  void ControlStart(const PxText& UserName, TPxHttpConnection* Sender = nullptr);
  void ControlStop(const PxText& UserName, TPxHttpConnection* Sender = nullptr);

  // Settings batch: setters between one outer Begin and End share one "chgdesk" message.
  void ChgDesktop_Begin();
  // Throws EPxInfo "UserName required in the ChgDesktop_End method." for an empty name.
  void ChgDesktop_End(const PxText& UserName, TPxHttpConnection* Sender = nullptr);
  void ChgDesktop_ColorLimit(TrdColorLimit Value, const PxText& UserName, TPxHttpConnection* Sender = nullptr);
  void ChgDesktop_ColorLowLimit(TrdLowColorLimit Value, const PxText& UserName, TPxHttpConnection* Sender = nullptr);
  void ChgDesktop_ColorReducePercent(int Value, const PxText& UserName, TPxHttpConnection* Sender = nullptr);
  void ChgDesktop_FrameRate(TrdFrameRate Value, const PxText& UserName, TPxHttpConnection* Sender = nullptr);
  void ChgDesktop_SendScreenInBlocks(TrdScreenBlocks Value, const PxText& UserName,
                                     TPxHttpConnection* Sender = nullptr);
  void ChgDesktop_SendScreenRefineBlocks(TrdScreenBlocks Value, const PxText& UserName,
                                         TPxHttpConnection* Sender = nullptr);
  void ChgDesktop_SendScreenRefineDelay(int Value, const PxText& UserName, TPxHttpConnection* Sender = nullptr);
  void ChgDesktop_SendScreenSizeLimit(TrdScreenLimit Value, const PxText& UserName,
                                      TPxHttpConnection* Sender = nullptr);
  void ChgDesktop_UseMirrorDriver(bool Value, const PxText& UserName, TPxHttpConnection* Sender = nullptr);
  void ChgDesktop_UseMouseDriver(bool Value, const PxText& UserName, TPxHttpConnection* Sender = nullptr);
  void ChgDesktop_CaptureAllMonitors(bool Value, const PxText& UserName, TPxHttpConnection* Sender = nullptr);
  void ChgDesktop_CaptureLayeredWindows(bool Value, const PxText& UserName, TPxHttpConnection* Sender = nullptr);

  // True while the host's desktop is open here.
  bool InControl(const PxText& UserName) const;
  // The last clipboard text exchanged with the host (empty when none).
  std::string ClipboardOf(const PxText& UserName) const;
  // The link registered for a host, or null.
  TPxAbsPDesktopControlUI* UIFor(const PxText& UserName) const;
  // Has the host's link show what it decoded, on the main thread and without waiting
  // (HandleScreenShow; at once where events run directly); `queued` is cleared just before.
  // For links, from HandleScreenData. False (nothing queued) without a client.
  bool PostScreenShow(const PxText& UserName, std::shared_ptr<std::atomic<bool>> queued);

  // Asked to create and register a link for a host that has none.
  TPxDesktopControlEvent OnNewUI;
  TPxDesktopControlEvent On_DesktopOpen, On_DesktopClose;
  TPxDesktopDataEvent On_DesktopData;

  // --- slots
  void ResetState() override;
  void DoStart(TPxHttpConnection* sender, TPxValue* data) override;
  void DoResume(TPxHttpConnection* sender) override;
  void DoLogOut(TPxHttpConnection* sender) override;
  void DoError(TPxHttpConnection* sender, const PxText& msg) override;
  void DoFatalError(TPxHttpConnection* sender, const PxText& msg) override;
  void DoJoinedUsersGroup(TPxHttpConnection* sender, const PxText& group, const TPxRecord* info,
                          const PxText& user) override;
  void DoLeftUsersGroup(TPxHttpConnection* sender, const PxText& group, const PxText& user) override;
  void DoDataFromUser(TPxHttpConnection* sender, const PxText& user, TPxFunctionInfo& msg) override;

 private:
  friend class TPxUILink<TPxPDesktopControl, TPxAbsPDesktopControlUI>;
  // Runs fn on the host's link, outside the registry's lock, with the link's busy count held.
  void WithUI(const PxText& UserName, const std::function<void(TPxAbsPDesktopControlUI&)>& fn);
  void WithEveryUI(const std::function<void(TPxAbsPDesktopControlUI&)>& fn);

  void SendKey(const PxText& UserName, const char16_t* field, int Key, TPxHttpConnection* Sender);
  void Send(const PxText& UserName, std::unique_ptr<TPxFunctionInfo> msg, TPxHttpConnection* Sender);
  // The character Key types on the viewer's layout when it maps back to Key (MapKeys).
  std::optional<PxText> MappedCharacter(int Key, TPxShiftState Shift);
  void DesktopOpen(TPxHttpConnection* Sender, const PxText& UserName);
  void DesktopClose(TPxHttpConnection* Sender, const PxText& UserName);
  // "deskcaps" (when TileForm), then "desk".
  void RequestDesktop(const PxText& UserName, TPxHttpConnection* Sender);

  // The module lock: hides the base's recursive one, which keeps guarding only the
  // subscribers; nothing here takes it twice or sends under it.
  mutable std::mutex CS;
  // Cleared first in the destructor: work queued for the main thread finds the module gone.
  std::shared_ptr<std::atomic<bool>> FAlive = std::make_shared<std::atomic<bool>>(true);
  TPxUILinks<TPxAbsPDesktopControlUI> FLinks;  // one per host
  TPxRecord FInControl;
  // Hosts opened and not closed since; kept across resets so they can be asked again (CS).
  std::set<PxText, FoldedLess> FWanted;
  bool FTileForm = true;                            // CS
  bool FLossyForm = true;                           // CS
  bool FMoveForm = true;                            // CS
  std::set<PxText, FoldedLess> FHostsSendingTiles;  // CS
  std::set<PxText, FoldedLess> FHostsSendingLossy;  // CS
  std::set<PxText, FoldedLess> FHostsSendingMoves;  // CS
  // Per host, the stream its "tdesk" updates come in, and whether a gap was asked about.
  struct TileStream {
    TPxUpdateInflater inflater;
    bool asked = false;
  };
  std::mutex FStreamsMu;
  std::map<PxText, std::unique_ptr<TileStream>, FoldedLess> FStreams;
  // The screen text of a "desk" that came through a host's stream; empty after a gap, which
  // asks the host for a whole picture (once per gap).
  std::string Unstream(TPxHttpConnection* Sender, const PxText& host, const TPxFunctionInfo& msg);
  // Hosts whose "desk" / "tdesk" we are in: moving between them is no closing (CS).
  std::set<PxText, FoldedLess> FInDesk, FInTDesk;
  TPxRecord Clipboards;
  bool LWinDown = false, RWinDown = false, LWinUsed = false, RWinUsed = false;
  // Keys pressed on a host and how (true: typed as a character, false: sent as "d"), so each
  // release matches its press even when the modifiers changed in between (under CS).
  std::map<std::pair<PxText, int>, bool> FKeysDown;
  int FChg_DeskCnt = 0;
  std::unique_ptr<TPxFunctionInfo> FChg_Desktop;
  std::shared_ptr<platform::Clipboard> FClipboard;
  std::shared_ptr<platform::KeyboardLayout> FKeyboardLayout;
};

}  // namespace px
