// TPxViewerContainer: what the viewer link needs from the control that shows a remote screen
// (the Qt viewer implements it; headless callers pass none). Through it the link manages the
// control's pointer shape, decides whether the local user has left the viewer (owner window in
// the background, pointer over another window) and keeps the remote cursor in view inside a
// scroll box.
//
// Called on the thread that owns the control (the main thread), with the link's lock held:
// implementations must not call back into the link.
#pragma once

namespace px {

// The control's own pointer shape.
enum class TPxViewerPointerKind {
  Arrow,     // the toolkit's default arrow
  Dot,       // the small dot shown while the remote cursor is drawn into the picture
  Standard,  // the local pointer for a standard remote cursor number
};

struct TPxViewerPointer {
  TPxViewerPointerKind Kind = TPxViewerPointerKind::Arrow;
  int StandardCursor = 0;  // the standard cursor number, only with Kind Standard
  bool operator==(const TPxViewerPointer&) const = default;
};

// The scroll box around the control, in local pixels.
struct TPxViewerScrollBox {
  bool HorzVisible = false, VertVisible = false;
  int HorzPosition = 0, VertPosition = 0;
  int ViewWidth = 0, ViewHeight = 0;  // the parent's visible extent
};

class TPxViewerContainer {
 public:
  virtual ~TPxViewerContainer() = default;

  virtual TPxViewerPointer Pointer() const = 0;
  virtual void setPointer(const TPxViewerPointer& pointer) = 0;
  // Sets the screen pointer position to where it is, so a new shape shows at once.
  virtual void RefreshPointerPosition() = 0;

  // The control's owner is a top-level window / that window is the foreground window.
  virtual bool HasOwnerWindow() const = 0;
  virtual bool OwnerIsForeground() const = 0;

  // The control is a window of its own (else it paints inside its parent window).
  virtual bool IsWindow() const = 0;
  // A windowless control has a parent window.
  virtual bool HasParentWindow() const = 0;
  // The window under the screen pointer is the control itself (a window) or its parent
  // window (windowless).
  virtual bool PointerOverOwnWindow() const = 0;

  // The control's parent is a scroll box the control does not fill: its state in box, true.
  // Otherwise false.
  virtual bool ScrollBox(TPxViewerScrollBox& box) const = 0;
  virtual void setScrollPosition(int horz, int vert) = 0;

  // The link stopped showing its screen here (another control was linked instead).
  virtual void UILinkReleased() {}
};

}  // namespace px
