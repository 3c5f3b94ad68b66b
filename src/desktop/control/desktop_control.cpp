#include "desktop/control/desktop_control.h"
