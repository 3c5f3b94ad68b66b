#include "app/app_resources.h"

#include <QtGlobal>

// Q_INIT_RESOURCE must be used outside any namespace.
static void InitAppPicturesResource() {
  Q_INIT_RESOURCE(app_pictures);
}

namespace px::app {
void InitAppPictures() {
  InitAppPicturesResource();
}
}  // namespace px::app
