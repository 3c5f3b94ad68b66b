// TPxPDesktopControlUI: the viewer end of one host's desktop. Applies the host's screen and
// cursor updates, paints them onto a drawing surface (scaled, with the remote cursor and black
// borders), decides when the local user takes and gives up control of the remote desktop, and
// turns local mouse and keyboard input into the module's input operations with coordinates
// mapped back to host pixels.
//
// Threads: the notifications (Handle*) arrive on the gateway client's threads or the main
// thread; DrawScreen, the input operations and the property writers run on the main thread.
// Screen data is decoded on the thread it arrives on; the data event that shows it is queued
// for the main thread without waiting (HandleScreenShow), one at a time.
// CS (a plain mutex) serialises the playback, the paint state and the control flags. Input
// is decided under CS and sent after releasing it, ControlStart included; DrawScreen decides
// under CS whether control ends and sends the key-ups and ControlStop after. Events (OnOpen
// ... OnData) run through the module's event call, never under CS; without a module client
// they do not run.
//
// Host data is untrusted: an update the decoder cannot apply throws out of HandleScreenData
// with CS released and the stored paint state untouched.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "desktop/control/desktop_control_ui_base.h"
#include "desktop/control/viewer_container.h"
#include "desktop/host/desktop_settings.h"
#include "desktop/playback/drawing_surface.h"
#include "desktop/playback/remote_cursor_mark.h"
#include "desktop/playback/screen_painter.h"
#include "desktop/playback/screen_playback.h"

namespace px {

enum TPxPDesktopControlMode { pxpNoControl, pxpManualControl, pxpAutoControl, pxpFullControl };

class TPxPDesktopControlUI;
using TPxDesktopUIEvent = std::function<void(TPxPDesktopControlUI* Sender)>;
// Redraws the linked viewer: calls DrawScreen with the viewer's surface and size, the viewer
// as Container and the given FullRepaint, then shows the result.
using TPxViewerRepaint = std::function<void(bool FullRepaint)>;

class TPxPDesktopControlUI : public TPxAbsPDesktopControlUI {
 public:
  TPxPDesktopControlUI();
  // Discards a pending settings batch; the base unlinks from the module.
  ~TPxPDesktopControlUI() override;

  // --- notifications from the module
  void HandleLogOut(TPxHttpConnection* Sender) override;
  void HandleError(TPxHttpConnection* Sender) override;
  void HandleOpen(TPxHttpConnection* Sender) override;
  void HandleClose(TPxHttpConnection* Sender) override;
  void HandleScreenData(TPxHttpConnection* Sender, const std::string& ScreenData,
                        const std::string& CursorData) override;
  // 0/1 SmoothScale, 10/11 ExactCursor, 20..23 ControlMode, 30/31 MapKeys; others ignored.
  void HandleNotify(int Msg, TPxHttpConnection* Sender) override;
  // The data event, queued by HandleScreenData for the main thread.
  void HandleScreenShow() override;

  // Paints onto Image, whose drawable size is ImageWidth × ImageHeight. Container is the
  // control showing the surface (pointer, release checks, auto-scroll); none for an
  // off-screen bitmap, where only the picture, the cursor and the borders are drawn.
  void DrawScreen(DrawingSurface& Image, int ImageWidth, int ImageHeight, TPxViewerContainer* Container,
                  bool FullRepaint);

  // --- local input, in surface coordinates and virtual-key codes
  void SendMouseDown(int X, int Y, TPxShiftState Shift, platform::TPxMouseButton Button,
                     TPxHttpConnection* Sender = nullptr) override;
  void SendMouseUp(int X, int Y, TPxShiftState Shift, platform::TPxMouseButton Button,
                   TPxHttpConnection* Sender = nullptr) override;
  void SendMouseMove(int X, int Y, TPxShiftState Shift, TPxHttpConnection* Sender = nullptr) override;
  void SendMouseWheel(int Wheel, TPxShiftState Shift, TPxHttpConnection* Sender = nullptr) override;
  void SendKeyDown(int Key, TPxShiftState Shift, TPxHttpConnection* Sender = nullptr) override;
  void SendKeyUp(int Key, TPxShiftState Shift, TPxHttpConnection* Sender = nullptr) override;
  // Gives up control: releases the modifiers still held on the remote side and tells the
  // module (ControlStop).
  void Deactivated(TPxHttpConnection* Sender = nullptr);

  // --- special keys (nothing without UserName and Module)
  void Send_SpecialKey(const std::string& Key, TPxHttpConnection* Sender = nullptr);
  void Send_CtrlAltDel(TPxHttpConnection* Sender = nullptr);
  void Send_FileCopy(TPxHttpConnection* Sender = nullptr);
  void Send_HideDesktop(TPxHttpConnection* Sender = nullptr);
  void Send_ShowDesktop(TPxHttpConnection* Sender = nullptr);
  void Send_AltTAB(TPxHttpConnection* Sender = nullptr);
  void Send_ShiftAltTAB(TPxHttpConnection* Sender = nullptr);
  void Send_CtrlAltTAB(TPxHttpConnection* Sender = nullptr);
  void Send_ShiftCtrlAltTAB(TPxHttpConnection* Sender = nullptr);

  // --- settings batch: setters between one outer Begin and End share one "chgdesk" message,
  // sent with the module client's SendToUser; without a module or client it is dropped.
  // Used from the main thread only.
  void ChgDesktop_Begin();
  void ChgDesktop_End(TPxHttpConnection* Sender = nullptr);
  void ChgDesktop_ColorLimit(TrdColorLimit Value, TPxHttpConnection* Sender = nullptr);
  void ChgDesktop_ColorLowLimit(TrdLowColorLimit Value, TPxHttpConnection* Sender = nullptr);
  void ChgDesktop_ColorReducePercent(int Value, TPxHttpConnection* Sender = nullptr);
  void ChgDesktop_FrameRate(TrdFrameRate Value, TPxHttpConnection* Sender = nullptr);
  void ChgDesktop_SendScreenInBlocks(TrdScreenBlocks Value, TPxHttpConnection* Sender = nullptr);
  void ChgDesktop_SendScreenRefineBlocks(TrdScreenBlocks Value, TPxHttpConnection* Sender = nullptr);
  void ChgDesktop_SendScreenRefineDelay(int Value, TPxHttpConnection* Sender = nullptr);
  void ChgDesktop_SendScreenSizeLimit(TrdScreenLimit Value, TPxHttpConnection* Sender = nullptr);
  void ChgDesktop_UseMirrorDriver(bool Value, TPxHttpConnection* Sender = nullptr);
  void ChgDesktop_UseMouseDriver(bool Value, TPxHttpConnection* Sender = nullptr);
  void ChgDesktop_CaptureAllMonitors(bool Value, TPxHttpConnection* Sender = nullptr);
  void ChgDesktop_CaptureLayeredWindows(bool Value, TPxHttpConnection* Sender = nullptr);

  // --- state (under CS)
  bool HaveScreen() const;
  int ScreenWidth() const;   // the picture's, 0 without a screen
  int ScreenHeight() const;
  bool InControl() const;    // mouse or keyboard in control
  int CursorX() const;       // remote cursor position in host pixels
  int CursorY() const;
  bool ScreenChanged() const;
  bool CursorChanged() const;
  bool ShiftDown() const;
  bool CtrlDown() const;
  bool AltDown() const;
  bool LWinDown() const;
  bool RWinDown() const;
  // Surface pixels per host pixel used by the last drawing.
  double Scale() const;

  // --- properties
  // FUserCnt > 0; writing true opens the host's desktop, false closes it.
  bool Active() const;
  void setActive(bool v);
  bool AutoScroll() const { return FAutoScroll; }
  void setAutoScroll(bool v) { FAutoScroll = v; }
  // Writing SmoothScale, ExactCursor or ControlMode reruns the data event (no Sender) when a
  // screen exists and a viewer or OnData is set, so the change shows at once.
  bool SmoothScale() const;
  void setSmoothScale(bool v);
  bool ExactCursor() const;
  void setExactCursor(bool v);
  TPxPDesktopControlMode ControlMode() const;
  void setControlMode(TPxPDesktopControlMode v);
  // The mark drawn on the remote cursor while another user moves it. Change it on the main
  // thread only.
  TPxRemoteCursorMark& MarkRemoteCursor() { return FMarkRemoteCursor; }

  // The viewer control (not owned) and how to redraw it. Linking a different one releases the
  // old control (UILinkReleased) and, with a screen, repaints the new one fully. The control
  // must unlink itself (setViewer(nullptr)) before it goes away.
  TPxViewerContainer* Viewer() const;
  void setViewer(TPxViewerContainer* V, TPxViewerRepaint Repaint = {});

  // Events, each with this link; run through the module's event call.
  TPxDesktopUIEvent OnOpen, OnClose, OnData, OnError, OnLogOut;

 private:
  void Reset();
  void RunEvent(TPxHttpConnection* Sender, const TPxDesktopUIEvent& event);
  // The data event: OnData, then the linked viewer's repaint.
  void DataEvent(TPxHttpConnection* Sender);
  void PropertyChanged();
  // Under CS: takes control for the mouse (mouse = true) or the keyboard if the mode allows.
  // Returns whether that input is in control; `start` tells that ControlStart is due.
  bool TakeControl(bool mouse, bool& start);
  // What giving up control sends: key events (key, down) for what is still held on the host,
  // then ControlStop when control was held.
  struct TPxControlRelease {
    std::vector<std::pair<int, bool>> keys;
    bool stop = false;
  };
  // Under CS: gives up control; the caller sends the result after releasing CS.
  void releaseControlLocked(TPxControlRelease& out);
  void sendRelease(const TPxControlRelease& r, TPxHttpConnection* Sender);
  PxText OwnName() const;
  void SetPointer(TPxViewerContainer& c, const TPxViewerPointer& p, bool refresh);
  // Whether control is to be given up (pointer outside, window in the background).
  bool ReleaseChecks(TPxViewerContainer& c);
  void drawLocked(DrawingSurface& Image, int ImageWidth, int ImageHeight, TPxViewerContainer* Container,
                  bool FullRepaint, TPxControlRelease& release);
  void AutoScrollTo(TPxViewerContainer& c);

  mutable std::mutex CS;
  int FUserCnt = 0;
  TPxViewerContainer* FViewer = nullptr;
  TPxViewerRepaint FViewerRepaint;
  TPxScreenPlayback Scr;
  TPxScreenPainter FPainter;
  bool FHaveScreen = false;
  // A HandleScreenShow is on its way (shared with it).
  std::shared_ptr<std::atomic<bool>> FShowQueued = std::make_shared<std::atomic<bool>>(false);
  int FMouseDown = 0;  // 1 left, 2 right, 4 middle
  bool FShiftDown = false, FCtrlDown = false, FAltDown = false, FLWinDown = false, FRWinDown = false;
  int LastX = 0, LastY = 0;
  bool FAutoScroll = false;
  bool ControlMouse = false, ControlKeyboard = false;
  bool FSmoothScale = false;
  bool FExactCursor = false;
  TPxPDesktopControlMode FControlMode = pxpNoControl;
  int FChg_DeskCnt = 0;
  std::unique_ptr<TPxFunctionInfo> FChg_Desktop;
  TPxRemoteCursorMark FMarkRemoteCursor;
};

}  // namespace px
