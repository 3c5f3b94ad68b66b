/*
 * Shows a remote screen in a Qt widget. Repaint has the linked TPxPDesktopControlUI draw into a
 * back buffer through a dirty-tracking surface, then repaints only what changed, and paintEvent
 * copies the buffer to the screen. Mouse events run the owner's hooks first and then go to the
 * link. The TPxViewerContainer methods let the link set the pointer shape, ask about the owner
 * window and drive the enclosing scroll area.
 */
#include "desktop/viewer_qt/desktop_viewer.h"

#include <QApplication>
#include <QBitmap>
#include <QCursor>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>

#include "desktop/viewer_qt/dirty_surface.h"

namespace px {

namespace {

// The dot shown while the remote cursor is drawn into the picture: a black ring
// around a white plus, 5 × 5, hot spot in its centre.
const QCursor& DotCursor() {
  // Built once, on first use. Both images are 32 × 32 with only the top-left 5 × 5 drawn, and a
  // mask bit of 1 makes a pixel visible. So '#' (mask and shape set) is black, '+' (mask only) is
  // white and ' ' is transparent.
  static const QCursor dot = [] {
    static const char* const rows[5] = {" ### ", "##+##", "#+++#", "##+##", " ### "};
    QImage shape(32, 32, QImage::Format_MonoLSB), mask(32, 32, QImage::Format_MonoLSB);
    shape.fill(0), mask.fill(0);
    for (int y = 0; y < 5; ++y) {
      for (int x = 0; x < 5; ++x) {
        const char c = rows[y][x];
        if (c == ' ')
          continue;
        mask.setPixel(x, y, 1);
        if (c == '#')
          shape.setPixel(x, y, 1);  // 1 in the shape is black
      }
    }
    // Hot spot (2, 2) is the centre of the 5 × 5 dot.
    return QCursor(QBitmap::fromImage(shape), QBitmap::fromImage(mask), 2, 2);
  }();
  return dot;
}

// Local pointers of the standard cursor numbers.
Qt::CursorShape StandardShape(int number) {
  static constexpr Qt::CursorShape kShapes[] = {
      Qt::ArrowCursor,     Qt::BlankCursor,        Qt::ArrowCursor,    Qt::CrossCursor,     Qt::IBeamCursor,
      Qt::SizeAllCursor,   Qt::SizeBDiagCursor,    Qt::SizeVerCursor,  Qt::SizeFDiagCursor, Qt::SizeHorCursor,
      Qt::UpArrowCursor,   Qt::WaitCursor,         Qt::DragMoveCursor, Qt::ForbiddenCursor, Qt::SplitVCursor,
      Qt::SplitHCursor,    Qt::DragCopyCursor,     Qt::BusyCursor,     Qt::ForbiddenCursor, Qt::BusyCursor,
      Qt::WhatsThisCursor, Qt::PointingHandCursor, Qt::SizeAllCursor,
  };
  // The table has 23 entries, for numbers 0..22. For example, 4 gives the I-beam, and any number
  // outside the range falls back to the arrow.
  return number >= 0 && number < int(std::size(kShapes)) ? kShapes[number] : Qt::ArrowCursor;
}

platform::TPxMouseButton ButtonOf(Qt::MouseButton b) {
  switch (b) {
    case Qt::RightButton:
      return platform::TPxMouseButton::Right;
    case Qt::MiddleButton:
      return platform::TPxMouseButton::Middle;
    default:
      // Only the left button reaches this branch in practice, since both callers check Forwarded
      // first.
      return platform::TPxMouseButton::Left;
  }
}

bool Forwarded(Qt::MouseButton b) {
  return b == Qt::LeftButton || b == Qt::RightButton || b == Qt::MiddleButton;
}

}  // namespace

// Each set modifier or held button adds its flag. For example, Ctrl with the left button held
// gives ssCtrl | ssLeft.
TPxShiftState ShiftStateOf(Qt::KeyboardModifiers modifiers, Qt::MouseButtons buttons) {
  TPxShiftState s = 0;
  if (modifiers & Qt::ShiftModifier)
    s |= ssShift;
  if (modifiers & Qt::AltModifier)
    s |= ssAlt;
  if (modifiers & Qt::ControlModifier)
    s |= ssCtrl;
  if (buttons & Qt::LeftButton)
    s |= ssLeft;
  if (buttons & Qt::RightButton)
    s |= ssRight;
  if (buttons & Qt::MiddleButton)
    s |= ssMiddle;
  return s;
}

TPxPDesktopViewer::TPxPDesktopViewer(QWidget* parent) : QWidget(parent) {
  // paintEvent covers every pixel it is asked for (from the buffer, or black), so Qt need not
  // clear the background first.
  setAttribute(Qt::WA_OpaquePaintEvent);
  setMouseTracking(true);
  setCursor(DotCursor());
  // Recorded so that Pointer() reports the dot that is already shown.
  FPointer = {TPxViewerPointerKind::Dot, 0};
}

TPxPDesktopViewer::~TPxPDesktopViewer() {
  // Tells the link to drop its pointer to this control before the control goes away.
  if (FUI)
    FUI->setViewer(nullptr);
}

void TPxPDesktopViewer::setUI(TPxPDesktopControlUI* ui) {
  // The same link needs nothing done. Otherwise the old link is released before the new one is
  // given this control and a callback that repaints it.
  if (ui == FUI)
    return;
  if (FUI)
    FUI->setViewer(nullptr);
  FUI = ui;
  if (FUI)
    FUI->setViewer(this, [this](bool full) { Repaint(full); });
}

void TPxPDesktopViewer::UILinkReleased() {
  // The link has let go on its own side, so it must not be called back.
  FUI = nullptr;
}

void TPxPDesktopViewer::Repaint(bool full) {
  if (!FUI)
    return;
  // A new size makes the old buffer useless, so a black buffer of the new size is made and the
  // whole picture is drawn.
  if (FBuffer.size() != size()) {
    FBuffer = QImage(size(), QImage::Format_RGB32);
    FBuffer.fill(Qt::black);
    full = true;
  }
  // A control with zero width or height has a null buffer and nothing to draw into.
  if (FBuffer.isNull())
    return;
  QImageSurface surface(FBuffer);
  // DirtySurface records the region the link's drawing touches, so a partial drawing repaints only
  // that region.
  DirtySurface tracked(surface);
  FUI->DrawScreen(tracked, FBuffer.width(), FBuffer.height(), this, full);
  // Painted now rather than at the window's next paced update: a picture shows as soon as it
  // arrives.
  if (full)
    update();
  else if (const QRegion dirty = tracked.Dirty(); !dirty.isEmpty())
    repaint(dirty);
}

void TPxPDesktopViewer::paintEvent(QPaintEvent* event) {
  QPainter p(this);
  if (FBuffer.isNull()) {
    p.fillRect(event->rect(), Qt::black);
    return;
  }
  // Only the exposed rectangles are copied from the buffer, each at its own position.
  for (const QRect& r : event->region())
    p.drawImage(r.topLeft(), FBuffer, r);
}

void TPxPDesktopViewer::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  Repaint(true);
}

void TPxPDesktopViewer::mousePressEvent(QMouseEvent* event) {
  if (OnMouseDown)
    OnMouseDown(*event);
  // Buttons other than left, right and middle reach the owner's hook but not the host.
  if (FUI && Forwarded(event->button())) {
    const QPoint at = event->position().toPoint();
    FUI->SendMouseDown(at.x(), at.y(), ShiftStateOf(event->modifiers(), event->buttons()), ButtonOf(event->button()));
  }
}

void TPxPDesktopViewer::mouseMoveEvent(QMouseEvent* event) {
  if (OnMouseMove)
    OnMouseMove(*event);
  if (FUI) {
    const QPoint at = event->position().toPoint();
    FUI->SendMouseMove(at.x(), at.y(), ShiftStateOf(event->modifiers(), event->buttons()));
  }
}

void TPxPDesktopViewer::mouseReleaseEvent(QMouseEvent* event) {
  if (OnMouseUp)
    OnMouseUp(*event);
  if (FUI && Forwarded(event->button())) {
    const QPoint at = event->position().toPoint();
    FUI->SendMouseUp(at.x(), at.y(), ShiftStateOf(event->modifiers(), event->buttons()), ButtonOf(event->button()));
  }
}

void TPxPDesktopViewer::mouseDoubleClickEvent(QMouseEvent* event) {
  // The second press of a double click is still a press for the host.
  mousePressEvent(event);
  // The owner's double-click hook runs after the press has gone to the link.
  if (OnDoubleClick)
    OnDoubleClick();
}

void TPxPDesktopViewer::setPointer(const TPxViewerPointer& pointer) {
  FPointer = pointer;
  switch (pointer.Kind) {
    case TPxViewerPointerKind::Arrow:
      setCursor(Qt::ArrowCursor);
      break;
    case TPxViewerPointerKind::Dot:
      setCursor(DotCursor());
      break;
    case TPxViewerPointerKind::Standard:
      setCursor(StandardShape(pointer.StandardCursor));
      break;
  }
}

void TPxPDesktopViewer::RefreshPointerPosition() {
  QCursor::setPos(QCursor::pos());
}

bool TPxPDesktopViewer::HasOwnerWindow() const {
  // A control inside another window has an owner; a top-level control is its own window.
  return window() != this;
}

bool TPxPDesktopViewer::OwnerIsForeground() const {
  return window()->isActiveWindow();
}

bool TPxPDesktopViewer::PointerOverOwnWindow() const {
  // True only when the widget under the global pointer position belongs to this control's
  // top-level window.
  const QWidget* under = QApplication::widgetAt(QCursor::pos());
  return under && under->window() == window();
}

bool TPxPDesktopViewer::ScrollBox(TPxViewerScrollBox& box) const {
  const QWidget* viewport = parentWidget();
  // The control sits in a scroll area's viewport, so the scroll area is its grandparent; without
  // one there is no box.
  const auto* scroll = viewport ? qobject_cast<const QScrollArea*>(viewport->parentWidget()) : nullptr;
  // Scaled, the control fills the box and there is nothing to scroll.
  if (!scroll || scroll->widgetResizable())
    return false;
  box.HorzVisible = scroll->horizontalScrollBar()->isVisible();
  box.VertVisible = scroll->verticalScrollBar()->isVisible();
  box.HorzPosition = scroll->horizontalScrollBar()->value();
  box.VertPosition = scroll->verticalScrollBar()->value();
  // The visible part is the viewport's size, not the control's.
  box.ViewWidth = viewport->width();
  box.ViewHeight = viewport->height();
  return true;
}

void TPxPDesktopViewer::setScrollPosition(int horz, int vert) {
  QWidget* viewport = parentWidget();
  auto* scroll = viewport ? qobject_cast<QScrollArea*>(viewport->parentWidget()) : nullptr;
  // Without an enclosing scroll area the call does nothing. Values beyond a bar's range are
  // clamped by the bar.
  if (!scroll)
    return;
  scroll->horizontalScrollBar()->setValue(horz);
  scroll->verticalScrollBar()->setValue(vert);
}

}  // namespace px
