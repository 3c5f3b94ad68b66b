// Process facts from /proc and the user database.
#include <pwd.h>
#include <strings.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <system_error>

#include "platform/process_info.h"

namespace px::platform {

std::string CurrentUserName() {
  if (const passwd* pw = getpwuid(geteuid()); pw && pw->pw_name) return pw->pw_name;
  return {};
}

std::string ExecutablePath() {
  std::error_code ec;
  const auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

bool OtherInstanceRunning() {
  const std::string self = std::filesystem::path(ExecutablePath()).filename().string();
  if (self.empty()) return false;
  const std::string selfPid = std::to_string(getpid());
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string pid = entry.path().filename().string();
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos || pid == selfPid) continue;
    std::error_code ec2;
    const auto exe = std::filesystem::read_symlink(entry.path() / "exe", ec2);
    if (ec2) continue;  // another user's process, or gone
    if (strcasecmp(exe.filename().c_str(), self.c_str()) == 0) return true;
  }
  return false;
}

}  // namespace px::platform
