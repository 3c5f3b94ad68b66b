/*
 * Wraps the base viewer link so that a screen update that throws ends the session once and later
 * updates are ignored until the desktop opens again.
 */
#include "desktop/viewer_qt/desktop_viewer_link.h"

namespace px {

void TDesktopViewerLink::HandleOpen(TPxHttpConnection* Sender) {
  // Cleared before the base handler runs, so updates arriving after this open are applied again.
  FFailed = false;
  TPxPDesktopControlUI::HandleOpen(Sender);
}

void TDesktopViewerLink::HandleScreenData(TPxHttpConnection* Sender,
                                          const std::string& ScreenData,
                                          const std::string& CursorData) {
  if (FFailed)
    return;
  try {
    TPxPDesktopControlUI::HandleScreenData(Sender, ScreenData, CursorData);
  } catch (...) {
    FFailed = true;
    Close(Sender);
    HandleError(Sender);
    throw;
  }
}

}  // namespace px
