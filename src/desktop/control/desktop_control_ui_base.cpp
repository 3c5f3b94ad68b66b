#include "desktop/control/desktop_control_ui_base.h"
