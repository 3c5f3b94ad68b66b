// TPxPDesktopViewer: the control that shows one remote screen. It keeps a back
// buffer of its own size, has its viewer link paint into it and repaints on
// screen only the pixels a drawing changed. Mouse presses, moves and releases
// go to the link in control coordinates after the owner's hooks ran; the
// pointer shape is the one the link asks for.
//
// Main thread only. The link is not owned: link with setUI, and the control
// unlinks itself when destroyed.
#pragma once

#include <QImage>
#include <QWidget>
#include <functional>

#include "desktop/control/desktop_control_ui.h"

namespace px {

class TPxPDesktopViewer : public QWidget, public TPxViewerContainer {
 public:
  explicit TPxPDesktopViewer(QWidget* parent = nullptr);
  ~TPxPDesktopViewer() override;

  TPxPDesktopControlUI* UI() const { return FUI; }
  // Links this control to ui (or none), which repaints it fully when it has a
  // screen.
  void setUI(TPxPDesktopControlUI* ui);
  // Has the link draw into the back buffer and shows what changed (everything
  // when full).
  void Repaint(bool full);
  // What the control shows.
  const QImage& Picture() const { return FBuffer; }

  // The owner's own handling, run before the input goes to the link.
  std::function<void(QMouseEvent&)> OnMouseDown, OnMouseMove, OnMouseUp;
  std::function<void()> OnDoubleClick;

  // --- TPxViewerContainer (called by the link under its lock)
  TPxViewerPointer Pointer() const override { return FPointer; }
  void setPointer(const TPxViewerPointer& pointer) override;
  void RefreshPointerPosition() override;
  bool HasOwnerWindow() const override;
  bool OwnerIsForeground() const override;
  bool IsWindow() const override { return false; }
  bool HasParentWindow() const override { return parentWidget() != nullptr; }
  bool PointerOverOwnWindow() const override;
  bool ScrollBox(TPxViewerScrollBox& box) const override;
  void setScrollPosition(int horz, int vert) override;
  void UILinkReleased() override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;

 private:
  TPxPDesktopControlUI* FUI = nullptr;
  QImage FBuffer;
  TPxViewerPointer FPointer;
};

// Shift state of a Qt event (modifiers and held buttons).
TPxShiftState ShiftStateOf(Qt::KeyboardModifiers modifiers, Qt::MouseButtons buttons);

}  // namespace px
