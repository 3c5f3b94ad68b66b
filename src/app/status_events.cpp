/*
 * Delivers status and state events to the main thread by queuing each emit on the bus object,
 * which is moved to the application's thread.
 */
#include "app/status_events.h"

#include <QCoreApplication>

namespace px::app {

TEventBus::TEventBus() {
  qRegisterMetaType<TStatusChangeEvent>();
  qRegisterMetaType<TStateChangeEvent>();
  // Lives on the main thread whatever thread first asked for it.
  if (QCoreApplication::instance())
    moveToThread(QCoreApplication::instance()->thread());
}

TEventBus& TEventBus::Instance() {
  static TEventBus* bus = new TEventBus;  // outlives every subscriber
  return *bus;
}

void PostStatus(const QString& caption, int imageIndex, std::uint32_t fontColor, int hideAfterSeconds) {
  // The field order differs from the parameters: fontColor comes before hideAfterSeconds, then
  // imageIndex, and the connection status is always 0.
  TStatusChangeEvent e{caption, fontColor, hideAfterSeconds, imageIndex, 0};
  TEventBus& bus = TEventBus::Instance();
  QMetaObject::invokeMethod(
      &bus, [&bus, e] { emit bus.StatusChanged(e); }, Qt::QueuedConnection);
}

void PostState(int getState, int putState) {
  TStateChangeEvent e{getState, putState};
  TEventBus& bus = TEventBus::Instance();
  QMetaObject::invokeMethod(
      &bus, [&bus, e] { emit bus.StateChanged(e); }, Qt::QueuedConnection);
}

}  // namespace px::app
