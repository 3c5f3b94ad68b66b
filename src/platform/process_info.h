// Facts about this process that the special keys need: who runs it, where its program file
// is, and whether another copy of the program runs beside it (the companion service).
// Any thread; never throws.
#pragma once

#include <string>

namespace px::platform {

std::string CurrentUserName();   // empty when unknown
std::string ExecutablePath();    // empty when unknown
// True when a process other than this one runs a program file of the same name (compared
// without regard to case).
bool OtherInstanceRunning();

}  // namespace px::platform
