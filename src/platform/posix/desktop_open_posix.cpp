#include <spawn.h>
#include <sys/wait.h>
#include <cerrno>

#include <string>

#include "platform/desktop_open.h"

extern char** environ;

namespace px::platform {

bool OpenWithDesktop(const std::filesystem::path& file) {
  std::string program = "xdg-open";
  std::string arg = file.string();
  char* argv[] = {program.data(), arg.data(), nullptr};
  pid_t pid = -1;
  if (::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) return false;
  // xdg-open hands the file to the handler and returns; reap it so no zombie stays.
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace px::platform
