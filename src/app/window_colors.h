// Colours of the window designs, given as 0x00BBGGRR.
#pragma once

#include <QColor>
#include <QString>
#include <QWidget>
#include <cstdint>

namespace px::app {

inline QColor FromBGR(std::uint32_t bgr) {
  return QColor(bgr & 0xFF, (bgr >> 8) & 0xFF, (bgr >> 16) & 0xFF);
}

// Through the widget's stylesheet: the application stylesheet would override a palette.
inline void SetTextColor(QWidget* w, std::uint32_t bgr) {
  w->setStyleSheet(QString("color: %1;").arg(FromBGR(bgr).name()));
}

}  // namespace px::app
