// The mounted volumes of this computer (what a Windows peer calls its drives). Any thread;
// never throws.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace px::platform {

struct TPxVolume {
  std::filesystem::path root;   // the mount point
  std::string fileSystem;       // "ext4", "tmpfs", "nfs4", ... (lower case)
  std::string label;            // the volume's name, or empty
  bool ready = false;           // false: the sizes are 0
  std::uint64_t capacity = 0;   // bytes
  std::uint64_t available = 0;  // bytes the calling user may still write
};

// Real volumes only (no proc, sysfs, cgroup ...), in the system's mount order.
std::vector<TPxVolume> MountedVolumes();
// The volume that holds path; nothing when it cannot be told.
std::optional<TPxVolume> VolumeOf(const std::filesystem::path& path);

}  // namespace px::platform
