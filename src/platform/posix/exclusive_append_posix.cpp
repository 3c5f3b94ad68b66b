// flock() locks belong to the open file description: two opens conflict even inside one
// process, and the lock ends with close() or with the process.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/exclusive_append.h"

namespace px::platform {
namespace {

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    data.remove_prefix(std::size_t(n));
  }
  return true;
}

}  // namespace

AppendResult AppendExclusively(const std::string& path, std::string_view header, std::string_view data) {
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0)
    return (errno == EINTR) ? AppendResult::kBusy : AppendResult::kFailed;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const bool busy = errno == EWOULDBLOCK || errno == EINTR;
    close(fd);
    return busy ? AppendResult::kBusy : AppendResult::kFailed;
  }
  struct stat st {};
  bool ok = fstat(fd, &st) == 0 && lseek(fd, 0, SEEK_END) >= 0;
  if (ok && st.st_size == 0)
    ok = WriteAll(fd, header);
  if (ok)
    ok = WriteAll(fd, data);
  close(fd);
  return ok ? AppendResult::kWritten : AppendResult::kFailed;
}

}  // namespace px::platform
