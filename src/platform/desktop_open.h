// Opening a file with the desktop's handler for its type, as a double click would. Runs
// the handler as a program with the file as its only argument (never through a shell).
// Any thread; never throws.
#pragma once

#include <filesystem>

namespace px::platform {

// False when the handler could not be started.
bool OpenWithDesktop(const std::filesystem::path& file);

}  // namespace px::platform
