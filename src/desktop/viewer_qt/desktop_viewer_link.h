// TDesktopViewerLink: the remote desktop window's viewer link. A host whose screen update
// cannot be applied (undecodable, or a picture beyond the limits) has its session ended here:
// the desktop is closed at the host and the window hears of it as a failed connection
// (OnError), instead of going on with a broken picture. The error is then passed on to the
// gateway client, which logs it.
#pragma once

#include <atomic>

#include "desktop/control/desktop_control_ui.h"

namespace px {

class TDesktopViewerLink : public TPxPDesktopControlUI {
 public:
  void HandleOpen(TPxHttpConnection* Sender) override;
  void HandleScreenData(TPxHttpConnection* Sender,
                        const std::string& ScreenData,
                        const std::string& CursorData) override;

 private:
  // Updates arriving after a failure, until the desktop opens again, are dropped.
  std::atomic<bool> FFailed{false};
};

}  // namespace px
