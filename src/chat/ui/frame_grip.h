// FrameGrip: a thin strip (or corner) of a borderless window that resizes the
// window from its edges when dragged, and TitleDrag, which moves the window by
// a dragged title bar. Both ask the window system first and move the window
// themselves when it declines (no window manager).
#pragma once

#include <QPoint>
#include <QRect>
#include <QWidget>

namespace px::ui {

class FrameGrip : public QWidget {
 public:
  FrameGrip(Qt::Edges edges, QWidget* parent);

 protected:
  void mousePressEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;

 private:
  Qt::Edges edges_;
  bool dragging_ = false;
  QPoint start_;
  QRect startGeometry_;
};

// Moves `window` while its title bar (and the bar's children given to Watch) is
// dragged.
class TitleDrag : public QObject {
 public:
  explicit TitleDrag(QWidget* window) : QObject(window), window_(window) {}
  void Watch(QWidget* w) { w->installEventFilter(this); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QWidget* window_;
  bool dragging_ = false;
  QPoint offset_;
};

}  // namespace px::ui
