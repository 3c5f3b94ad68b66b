/*
 * Turns the screen and the mouse pointer into serialized update records, and passes the remote
 * user's input on to TPxInputControl. Screen grabs take one of two paths, chosen by whether vd is
 * set: block copy through a lazily built TPxScreenEncoder (ScrIn), or mirror mode, where
 * TVideoDriver fills the bottom-up back buffer m_BackBm and TGridUpdRegion tracks changed lines. A
 * caller runs GrabScreen and then reads GetScreenDelta, GetScreenDeltaTiles or GetScreen, and runs
 * GrabMouse before GetMouseDelta or GetMouse. Any setting change drops ScrIn, and in mirror mode
 * it also re-attaches the driver, so that m_Init makes the next grab a full picture.
 */
#include "desktop/capture/screen_capture.h"

#include "desktop/capture/cursor_shape.h"
#include "desktop/codec/line_packet.h"
#include "platform/desktop_switch.h"
#include "platform/input_injector.h"

namespace px {

using platform::TPxRect;

// The pointer and input objects share FSession with the screen source, and the input-desktop
// switch happens before any of them is created.
TPxScreenCapture::TPxScreenCapture(std::shared_ptr<platform::DesktopSession> session) : FSession(std::move(session)) {
  platform::SwitchToInputDesktop();
  FScreenSource = platform::ScreenSource::Create(FSession);
  FPointer = platform::PointerSource::Create(FSession);
  FInput = std::make_unique<TPxInputControl>(platform::InputInjector::Create(FSession), FSession);
}

// Keys are released first so that none stay held down on the desktop once this object is gone.
TPxScreenCapture::~TPxScreenCapture() {
  FInput->ReleaseAllKeys();
  detachMirror();
}

// For example, a width of 10 leaves a remainder of 2, so the width grows to 12 and left moves back
// by 2 when that stays at 0 or above. Leaving full screen counts as a change even when the
// rectangle itself is unchanged.
void TPxScreenCapture::setFixedRegion(const TPxRect& r) {
  const TPxRect rounded = RoundFixedRegion(r);
  const bool differs = rounded != FFixedRegion || FFullScreen;
  FFixedRegion = rounded;
  FFullScreen = false;
  if (differs) settingsChanged();
}

// Dropping ScrIn makes the next GrabScreen build a new encoder that uses the current fields.
void TPxScreenCapture::settingsChanged() {
  ScrIn.reset();
  if (vd) {
    // Dropping the change source would leave later grabs with nothing to send; attach it
    // again with the new settings instead, starting over with a full picture.
    detachMirror();
    // detachMirror clears m_BackBm first, so attachMirror really attaches again instead of taking
    // its early return.
    FMirageDriver = attachMirror();
  }
}

TPxRect TPxScreenCapture::screenRect() {
  const platform::TPxScreenGeometry g = FScreenSource->Geometry();
  return FMultiMonitor ? g.virtualDesktop : g.screen;
}

// Before the first layout in block copy this is an empty rectangle, so GetMouseDelta then reports
// screen coordinates.
TPxRect TPxScreenCapture::CaptureRect() const {
  if (vd) return FMirrorCapture;
  return ScrIn && ScrIn->HasLayout() ? ScrIn->Layout().Capture : TPxRect{};
}

// ---- mirror mode ---------------------------------------------------------------------------

bool TPxScreenCapture::attachMirror() {
  // A non-empty back buffer means mirror mode is already attached. To force a new attach, callers
  // must detach first.
  if (!m_BackBm.empty()) return true;
  try {
    vd = std::make_unique<TVideoDriver>(FSession);
    // throw 0 only jumps to the catch, which drops vd and the buffer so that the method returns
    // false.
    if (!vd->ExistMirrorDriver() || !vd->ActivateMirrorDriver() || !vd->MapSharedBuffers()) throw 0;
    FScreenRect = screenRect();
    const TPxRect capture = ClampCaptureRect(FScreenRect, FFullScreen, FFixedRegion);
    // The line tables hold 8192 lines and a line packet at most 65535 bytes.
    if (capture.empty() || capture.height > TGridUpdRegion::kMaxLines ||
        static_cast<std::size_t>(capture.width) * 4 > kMaxLineLength)
      throw 0;
    // The colour reduction settings are handed over before SetRegion.
    vd->Reduce16bit = FReduce16bit;
    vd->Reduce32bit = FReduce32bit;
    vd->LowReduce16bit = FLowReduce16bit;
    vd->LowReduce32bit = FLowReduce32bit;
    vd->LowReducedColors = FLowReducedColors;
    vd->LowReduceType = FLowReduceType;
    vd->LowReduceColorPercent = FLowReduceColorPercent;
    if (!vd->SetRegion(capture)) throw 0;
    FMirrorCapture = capture;
    // For example, 1024 pixels wide at 4 bytes gives 4096-byte rows, and 768 rows give a
    // 3,145,728-byte zeroed buffer.
    const std::size_t row = static_cast<std::size_t>(capture.width) * static_cast<std::size_t>(vd->m_bytesPerPixel);
    m_BackBm.assign(row * static_cast<std::size_t>(capture.height), 0);
    // Dropping the tracker makes grabMirror build a new one for the new rectangle. m_Init and
    // FMouseInit force a full picture and a pointer report.
    dfm_urgn.reset();
    m_Init = true;
    FMouseInit = true;
    // Incoming input coordinates are offset by the capture origin.
    FInput->setOrigin(capture.left, capture.top);
    return true;
  } catch (...) {
    vd.reset();
    m_BackBm.clear();
    return false;
  }
}

void TPxScreenCapture::detachMirror() {
  vd.reset();
  m_BackBm.clear();
  // shrink_to_fit actually frees the buffer's memory. Once vd is null, every method takes its
  // block-copy path.
  m_BackBm.shrink_to_fit();
  dfm_urgn.reset();
  ScrDeltaRec.reset();
}

void TPxScreenCapture::setMirageDriver(bool v) {
  if (v) {
    FMirageDriver = attachMirror();
  } else {
    detachMirror();
    FMirageDriver = false;
  }
}

// With Init set and no active driver, a 1x1 attach is tried as a probe. Otherwise only the
// installation check counts.
bool TPxScreenCapture::MirageDriverInstalled(bool Init) {
  if (!platform::ChangeSource::Installed(*FSession)) return false;
  if (Init && !vd) {
    // Attached once and detached again, to learn that it works.
    std::unique_ptr<platform::ChangeSource> probe = platform::ChangeSource::Create(FSession);
    const bool ok = probe->Attach({0, 0, 1, 1});
    probe->Detach();
    return ok;
  }
  return true;
}

// Needs vd to be set; only mirror paths call it.
void TPxScreenCapture::addMirrorRes(TPxRecord& rec) const {
  TPxRecord* res = rec.NewRecord(u"res");
  res->setAsInteger(u"Width", FMirrorCapture.width);
  res->setAsInteger(u"Height", FMirrorCapture.height);
  res->setAsInteger(u"Bits", vd->m_bitsPerPixel);
  res->setAsInteger(u"Bytes", vd->m_bytesPerPixel);
}

// Returns true only for the full-picture grab. It returns false for deltas and when re-attaching
// fails, in which case vd stays null and later grabs fall back to block copy.
bool TPxScreenCapture::grabMirror() {
  ScrDeltaRec.reset();
  // A change in screen size rebuilds the buffer and the region from scratch.
  if (screenRect() != FScreenRect) {
    detachMirror();
    FMirageDriver = attachMirror();
    if (!FMirageDriver) return false;
  }
  if (m_Init) {
    const std::size_t row = static_cast<std::size_t>(FMirrorCapture.width) * static_cast<std::size_t>(vd->m_bytesPerPixel);
    dfm_ImgLine0 = m_BackBm.data() + (static_cast<std::size_t>(FMirrorCapture.height) - 1) * row;
    dfm_DstStride = -static_cast<int>(row);
    // The capture rectangle relative to the screen origin.
    dfm_fixed = {FMirrorCapture.left - FScreenRect.left, FMirrorCapture.top - FScreenRect.top, FMirrorCapture.width,
                 FMirrorCapture.height};
    if (!dfm_urgn) {
      dfm_urgn = std::make_unique<TGridUpdRegion>();
      dfm_urgn->SetScrRect(dfm_fixed);
      dfm_urgn->setScanStep(FScreenBlockCount);
      dfm_urgn->setScanStep2(FScreen2BlockCount);
      dfm_urgn->setScan2Delay(FScreen2Delay);
      dfm_urgn->setMaxSize(FMaxTotalSize);
    }
    // The whole rectangle is added and the driver invalidated, so every line is read into the full
    // record.
    dfm_urgn->StartAdd();
    dfm_urgn->AddRect(dfm_fixed);
    vd->InvalidateAll();
    vd->UpdateIncremental(dfm_DstStride, dfm_urgn.get(), dfm_ImgLine0);
    ScrDeltaRec = dfm_urgn->CaptureRgnNormal(*vd, dfm_DstStride, dfm_ImgLine0);
    // The record is created even when there is no capture, so "res" is still sent.
    if (!ScrDeltaRec) ScrDeltaRec = std::make_unique<TPxRecord>();
    addMirrorRes(*ScrDeltaRec);
    m_Init = false;
    return true;
  }
  dfm_urgn->StartAdd();
  vd->UpdateIncremental(dfm_DstStride, dfm_urgn.get(), dfm_ImgLine0);
  // If this yields null, GetScreenDelta returns an empty string.
  ScrDeltaRec = dfm_urgn->CaptureRgnDelta(*vd, dfm_DstStride, dfm_ImgLine0);
  return false;
}

// ---- grabs ---------------------------------------------------------------------------------

void TPxScreenCapture::Clear() {
  // The next block grab rebuilds the encoder, the next mirror grab is full, and the pointer is
  // reported again.
  ScrIn.reset();
  ScrDeltaRec.reset();
  if (vd) m_Init = true;
  FMouseInit = true;
  FInput->ReleaseAllKeys();
}

bool TPxScreenCapture::GrabScreen() {
  platform::SwitchToInputDesktop();
  if (vd) return grabMirror();
  // Settings reach the encoder only when it is created, which is why settingsChanged discards it.
  if (!ScrIn) {
    ScrIn = std::make_unique<TPxScreenEncoder>(*FScreenSource);
    ScrIn->Setup(FBPPLimit, FScreenBlockCount, FMaxTotalSize);
    ScrIn->setReduce16bit(FReduce16bit);
    ScrIn->setReduce32bit(FReduce32bit);
    ScrIn->setFullScreen(FFullScreen);
    ScrIn->setFixedRegion(FFixedRegion);
    ScrIn->setCaptureMask(FCaptureMask);
    ScrIn->setMultiMonitor(FMultiMonitor);
  }
  // The form choices are applied on every grab because their setters do not discard the encoder.
  ScrIn->setForms(FFormBlocks, FFormTiles);
  ScrIn->setLossyTiles(FFormLossy);
  ScrIn->setTileMoves(FFormMoves);
  // The arguments mean no sleep between blocks and a grab that is not an initial one.
  const bool rebuilt = ScrIn->Capture(0, false);
  if (ScrIn->HasLayout()) {
    // Keeps the input origin in step with a layout that may have changed.
    FInput->setOrigin(ScrIn->Layout().Capture.left, ScrIn->Layout().Capture.top);
  }
  return rebuilt;
}

std::string TPxScreenCapture::GetScreenDelta() const {
  if (vd) return ScrDeltaRec ? ScrDeltaRec->toCode() : std::string();
  const TPxRecord* rec = ScrIn ? ScrIn->GetScreenData() : nullptr;
  return rec ? rec->toCode() : std::string();
}

void TPxScreenCapture::setForms(bool blocks, bool tiles) {
  FFormBlocks = blocks;
  FFormTiles = tiles;
}

// Mirror mode makes no tiles, so its delta is returned instead.
std::string TPxScreenCapture::GetScreenDeltaTiles() const {
  if (vd)
    return GetScreenDelta();
  const TPxRecord* rec = ScrIn ? ScrIn->GetTileScreenData() : nullptr;
  return rec ? rec->toCode() : std::string();
}

std::string TPxScreenCapture::GetScreen() {
  if (vd) {
    // Empty before the first full mirror grab, since the back buffer holds nothing yet.
    if (m_Init || !dfm_urgn) return {};
    // A temporary tracker over the whole region reads the full picture from the back buffer
    // without disturbing dfm_urgn.
    TGridUpdRegion all;
    all.SetScrRect(dfm_fixed);
    std::unique_ptr<TPxRecord> rec = all.CaptureRgnOld(*vd, dfm_DstStride, dfm_ImgLine0);
    if (!rec) rec = std::make_unique<TPxRecord>();
    addMirrorRes(*rec);
    return rec->toCode();
  }
  const TPxRecord* rec = ScrIn ? ScrIn->GetInitialScreenData() : nullptr;
  return rec ? rec->toCode() : std::string();
}

// ---- pointer -------------------------------------------------------------------------------

void TPxScreenCapture::GrabMouse() {
  const platform::TPxPointerState st = FPointer->Query();
  // A hidden pointer changes only its visibility; the position and shape are kept.
  if (!st.visible) {
    FMouseVisible = false;
    return;
  }
  FMouseVisible = true;
  if (st.x != FMouseX || st.y != FMouseY || FMouseInit) {
    FMouseX = st.x;
    FMouseY = st.y;
    FMouseMoved = true;
    const TPxInputControl& in = *FInput;
    // The user is named only when the pointer sits exactly where the last injected move left it;
    // otherwise the text is empty.
    FMouseUser = st.x == in.LastMouseX() && st.y == in.LastMouseY() ? in.LastMouseUser() : PxText();
  }
  if (st.shapeId != FMouseHandle || FMouseInit) {
    platform::TPxPointerShape shape;
    // If reading the shape fails, FMouseHandle stays old, so the shape is tried again on the next
    // grab.
    if (FPointer->Shape(shape)) {
      FMouseHandle = st.shapeId;
      FMouseChangedShape = true;
      const int number = StandardCursorNumber(shape.name);
      if (number >= 0) {
        // A standard cursor is stored negated: number 3 becomes -3 and is sent as C=3. A custom
        // shape is stored as 1.
        FMouseShape = -number;
      } else {
        FMouseShape = 1;
        FMouseHotX = shape.hotX;
        FMouseHotY = shape.hotY;
        // A zero-sized shape sends its hotspot without an icon.
        FMouseIconRead = shape.width > 0 && shape.height > 0;
        if (FMouseIconRead) {
          FMouseIcon = CursorColorBitmap(shape.argb, shape.width, shape.height, FBPPLimit);
          FMouseIconMask = CursorMaskBitmap(shape.argb, shape.width, shape.height);
        }
      }
    }
  }
  FMouseInit = false;
}

std::string TPxScreenCapture::GetMouseDelta() {
  // FMouseLastVisible starts at -1, which never matches 0 or 1, so the first call always reports
  // V.
  const bool visibilityChanged = FMouseLastVisible != (FMouseVisible ? 1 : 0);
  if (!FMouseMoved && !FMouseChangedShape && !visibilityChanged) return {};
  TPxRecord rec;
  if (visibilityChanged) rec.setAsBoolean(u"V", FMouseVisible);
  if (FMouseMoved) {
    const TPxRect cap = CaptureRect();
    // Coordinates are relative to the capture rectangle.
    rec.setAsInteger(u"X", FMouseX - cap.left);
    rec.setAsInteger(u"Y", FMouseY - cap.top);
    if (!FMouseUser.empty()) rec.setAsText(u"U", FMouseUser);
  }
  if (FMouseChangedShape) {
    if (FMouseShape == 1) {
      rec.setAsInteger(u"HX", FMouseHotX);
      rec.setAsInteger(u"HY", FMouseHotY);
      if (FMouseIconRead) {
        PxMemoryStream icon{FMouseIcon, 0}, mask{FMouseIconMask, 0};
        rec.setAsByteStream(u"I", &icon);
        rec.setAsByteStream(u"M", &mask);
      }
    } else {
      rec.setAsInteger(u"C", -FMouseShape);
    }
  }
  // The flags are cleared only after the record is built, so each change is reported exactly once.
  FMouseMoved = false;
  FMouseChangedShape = false;
  FMouseLastVisible = FMouseVisible ? 1 : 0;
  return rec.toCode();
}

std::string TPxScreenCapture::GetMouse() {
  FMouseMoved = true;
  // A shape is resent only when one has been read before, that is, when the handle is non-zero.
  FMouseChangedShape = FMouseHandle != 0;
  // Setting this to -1 forces visibility to be reported as well.
  FMouseLastVisible = -1;
  return GetMouseDelta();
}

}  // namespace px
