// The desktop's recycle bin (the freedesktop trash here). Any thread; never throws.
#pragma once

#include <filesystem>

namespace px::platform {

// Moves a file or a whole folder to the trash; false when it stays where it was.
bool MoveToTrash(const std::filesystem::path& path);

}  // namespace px::platform
