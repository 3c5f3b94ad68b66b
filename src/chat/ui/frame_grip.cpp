/*
 * Lets a borderless window be resized from its edges and moved by its title bar. Each handler
 * first asks the platform window for a system resize or move. When the platform refuses, the
 * handler records the press position (and, for resizing, the window geometry) and applies the
 * mouse movement itself on each move until the button is released.
 */
#include "chat/ui/frame_grip.h"

#include <QMouseEvent>
#include <QWindow>

namespace px::ui {

FrameGrip::FrameGrip(Qt::Edges edges, QWidget* parent) : QWidget(parent), edges_(edges) {
  const bool horizontal = edges & (Qt::LeftEdge | Qt::RightEdge);
  const bool vertical = edges & (Qt::TopEdge | Qt::BottomEdge);
  if (horizontal && vertical) {
    const bool mainDiagonal = (edges == (Qt::TopEdge | Qt::LeftEdge)) || (edges == (Qt::BottomEdge | Qt::RightEdge));
    setCursor(mainDiagonal ? Qt::SizeFDiagCursor : Qt::SizeBDiagCursor);
  } else {
    setCursor(horizontal ? Qt::SizeHorCursor : Qt::SizeVerCursor);
  }
  // A side grip is 4 px thick across its side and stretches along it, while a corner grip is fixed
  // at 8x8.
  setFixedSize(horizontal ? 4 : QWIDGETSIZE_MAX, vertical ? 4 : QWIDGETSIZE_MAX);
  if (horizontal && vertical) setFixedSize(8, 8);
  if (horizontal && !vertical) setMinimumHeight(1);
  if (vertical && !horizontal) setMinimumWidth(1);
}

void FrameGrip::mousePressEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) return;
  QWidget* w = window();
  // When the window system takes over the resize, dragging_ stays false and later moves are
  // ignored here.
  if (w->windowHandle() && w->windowHandle()->startSystemResize(edges_)) return;
  dragging_ = true;
  start_ = e->globalPosition().toPoint();
  startGeometry_ = w->geometry();
}

void FrameGrip::mouseMoveEvent(QMouseEvent* e) {
  if (!dragging_) return;
  QWidget* w = window();
  const QPoint d = e->globalPosition().toPoint() - start_;
  QRect g = startGeometry_;
  const QSize min = w->minimumSize();
  // Each edge is clamped against the opposite one so the window never gets narrower or shorter
  // than its minimum size: with right at 500 and a minimum width of 200, left stops at 300.
  if (edges_ & Qt::LeftEdge) g.setLeft(std::min(g.left() + d.x(), g.right() - min.width()));
  if (edges_ & Qt::RightEdge) g.setRight(std::max(g.right() + d.x(), g.left() + min.width()));
  if (edges_ & Qt::TopEdge) g.setTop(std::min(g.top() + d.y(), g.bottom() - min.height()));
  if (edges_ & Qt::BottomEdge) g.setBottom(std::max(g.bottom() + d.y(), g.top() + min.height()));
  w->setGeometry(g);
}

void FrameGrip::mouseReleaseEvent(QMouseEvent*) { dragging_ = false; }

bool TitleDrag::eventFilter(QObject* watched, QEvent* event) {
  switch (event->type()) {
    case QEvent::MouseButtonPress: {
      auto* e = static_cast<QMouseEvent*>(event);
      // Presses of other buttons are passed on to the watched widget.
      if (e->button() != Qt::LeftButton) break;
      if (window_->windowHandle() && window_->windowHandle()->startSystemMove()) return true;
      dragging_ = true;
      // The offset is taken from the frame's top-left because move() positions the frame, so the
      // grabbed point stays under the cursor.
      offset_ = e->globalPosition().toPoint() - window_->frameGeometry().topLeft();
      return true;
    }
    case QEvent::MouseMove:
      if (dragging_) {
        window_->move(static_cast<QMouseEvent*>(event)->globalPosition().toPoint() - offset_);
        return true;
      }
      break;
    case QEvent::MouseButtonRelease:
      if (dragging_) {
        dragging_ = false;
        return true;
      }
      break;
    default:
      break;
  }
  return QObject::eventFilter(watched, event);
}

}  // namespace px::ui
