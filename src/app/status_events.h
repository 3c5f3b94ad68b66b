// Status and state events from the host and control modules to the main window, over one
// process-wide bus. Posting works from any thread; subscribers always run on the main
// thread, in posting order.
#pragma once

#include <QObject>
#include <QString>
#include <cstdint>

namespace px::app {

// Colours as 0x00BBGGRR.
constexpr std::uint32_t kColorRed = 2698713;
constexpr std::uint32_t kColorGreen = 4757248;
constexpr std::uint32_t kColorBlue = 11428616;

// Indexes into the status picture list.
enum TStatusImage {
  siCancel,
  siOk,
  siUpdate,
  siControlCursor,
  siSecurityWarning,
  siDownload,
  siUpload,
  siError,
  siInfo,
  siEvent
};

struct TStatusChangeEvent {
  QString Caption;
  std::uint32_t FontColor = 0;
  int HideAfterSeconds = 0;  // 0 keeps the message until the next one
  int ImageIndex = -1;
  int ConnStatus = 0;
};

// 0 no change, 1 closed, 2 open, 3 sending or receiving.
struct TStateChangeEvent {
  int GetState = 0;
  int PutState = 0;
};

class TEventBus : public QObject {
  Q_OBJECT
 public:
  static TEventBus& Instance();

 signals:
  void StatusChanged(const px::app::TStatusChangeEvent& event);
  void StateChanged(const px::app::TStateChangeEvent& event);

 private:
  TEventBus();
};

void PostStatus(const QString& caption, int imageIndex, std::uint32_t fontColor, int hideAfterSeconds);
void PostState(int getState, int putState);

}  // namespace px::app

Q_DECLARE_METATYPE(px::app::TStatusChangeEvent)
Q_DECLARE_METATYPE(px::app::TStateChangeEvent)
