/*
 * Supplies crash reports with the host name, kernel release, thread and process ids, a millisecond
 * clock counted from boot, and a file's size and modification time; failures give empty values.
 */
#include <sys/stat.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include "platform/crash_facts.h"

namespace px::platform {

std::string ComputerName() {
  // Zeroed and passed one byte short, so the name stays terminated even when gethostname truncates
  // it.
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0)
    return {};
  return name;
}

std::string SystemVersion() {
  utsname u{};
  if (uname(&u) != 0)
    return {};
  return u.release;
}

std::uint64_t ThreadId() {
  return std::uint64_t(gettid());
}

std::uint64_t ProcessId() {
  return std::uint64_t(getpid());
}

std::uint64_t TickCountMs() {
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return std::uint64_t(ts.tv_sec) * 1000 + std::uint64_t(ts.tv_nsec) / 1000000;
}

std::optional<FileFacts> ReadFileFacts(const std::string& path) {
  struct stat st {};
  if (path.empty() || stat(path.c_str(), &st) != 0)
    return std::nullopt;
  return FileFacts{std::uint64_t(st.st_size), st.st_mtime};
}

}  // namespace px::platform
