/*
 * Implements the file facts with POSIX calls: lstat and stat describe a path and yield the
 * attribute bits, chmod and utimensat change them, localtime_r and mktime convert times, and
 * pwrite and pread move contents at absolute offsets. Fd closes each descriptor on every return
 * path, and SetWhy turns the current errno into the caller's message.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "platform/file_facts.h"

namespace px::platform {
namespace {

// Closes on scope exit.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

void SetWhy(std::string* why, const std::string& what) {
  // Reads errno when called, so it must run before any call that could change it.
  if (why) *why = what + ": " + std::strerror(errno);
}

bool WriteAll(int fd, std::string_view data, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::pwrite(fd, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::optional<TPxFileFacts> FileFacts(const std::filesystem::path& path, bool followLink) {
  struct stat st {};
  // lstat comes first so isLink describes the path itself; when following, stat replaces st with
  // the target's, and a dangling link reads as missing.
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  TPxFileFacts f;
  f.isLink = S_ISLNK(st.st_mode);
  if (f.isLink && followLink && ::stat(path.c_str(), &st) != 0) return std::nullopt;
  f.isFolder = S_ISDIR(st.st_mode);
  f.size = f.isFolder ? 0 : static_cast<std::uint64_t>(st.st_size);
  f.modified = static_cast<std::int64_t>(st.st_mtim.tv_sec);
  if (f.isFolder)
    f.attributes |= kAttrDirectory;
  else
    f.attributes |= kAttrArchive;
  if (!(st.st_mode & S_IWUSR)) f.attributes |= kAttrReadOnly;
  const std::string name = path.filename().string();
  // Hidden means a dot name: ".x" counts, while "." fails the length test and ".." is excluded.
  if (name.size() > 1 && name[0] == '.' && name != "..") f.attributes |= kAttrHidden;
  return f;
}

bool SetAttributes(const std::filesystem::path& path, std::uint32_t attributes) {
  struct stat st {};
  // Symbolic links are refused so chmod cannot change their target.
  if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return false;
  mode_t mode = st.st_mode & 07777;
  if (attributes & kAttrReadOnly)
    mode &= ~static_cast<mode_t>(S_IWUSR | S_IWGRP | S_IWOTH);
  else
    mode |= S_IWUSR;
  // Skips chmod when the mode is unchanged, for example when setting read-only on a file that
  // already has no write bits.
  return mode == (st.st_mode & 07777) || ::chmod(path.c_str(), mode) == 0;
}

bool SetModified(const std::filesystem::path& path, std::int64_t unixSeconds) {
  struct timespec times[2];
  times[0].tv_sec = 0;
  // UTIME_OMIT keeps the access time; with AT_SYMLINK_NOFOLLOW a link's own time is set.
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(unixSeconds);
  times[1].tv_nsec = 0;
  return ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
}

std::optional<TPxLocalTime> ToLocalTime(std::int64_t unixSeconds) {
  const time_t t = static_cast<time_t>(unixSeconds);
  struct tm tm {};
  if (!::localtime_r(&t, &tm)) return std::nullopt;
  return TPxLocalTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

std::optional<std::int64_t> FromLocalTime(const TPxLocalTime& lt) {
  struct tm tm {};
  tm.tm_year = lt.year - 1900;
  tm.tm_mon = lt.month - 1;
  tm.tm_mday = lt.day;
  tm.tm_hour = lt.hour;
  tm.tm_min = lt.minute;
  tm.tm_sec = lt.second;
  tm.tm_isdst = -1;
  errno = 0;
  const time_t t = ::mktime(&tm);
  // -1 is also a valid moment (one second before 1970 UTC), so only errno marks failure.
  if (t == static_cast<time_t>(-1) && errno != 0) return std::nullopt;
  return static_cast<std::int64_t>(t);
}

bool WriteNewFile(const std::filesystem::path& path, std::string_view data, std::string* why) {
  struct stat st {};
  // An existing non-folder is unlinked first so O_EXCL creates a fresh file and a link is
  // replaced, never written through.
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      errno = EISDIR;
      SetWhy(why, "delete");
      return false;
    }
    if (::unlink(path.c_str()) != 0) {
      SetWhy(why, "delete");
      return false;
    }
  }
  Fd f{::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644)};
  if (f.fd < 0) {
    SetWhy(why, "create");
    return false;
  }
  if (!WriteAll(f.fd, data, 0)) {
    SetWhy(why, "write");
    return false;
  }
  return true;
}

bool WriteFileAt(const std::filesystem::path& path, std::uint64_t offset, std::string_view data, std::string* why) {
  Fd f{::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644)};
  if (f.fd < 0) {
    SetWhy(why, "open");
    return false;
  }
  if (!WriteAll(f.fd, data, offset)) {
    SetWhy(why, "write");
    // Saved because ftruncate may overwrite errno; cutting back to offset also drops whatever the
    // file held past offset.
    const int saved = errno;
    (void)!::ftruncate(f.fd, static_cast<off_t>(offset));
    errno = saved;
    return false;
  }
  return true;
}

std::optional<std::string> ReadFileRange(const std::filesystem::path& path, std::uint64_t offset, std::size_t length) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return std::nullopt;
  // Sized for the whole request, then cut to what was read: near end-of-file the string comes back
  // shorter, and empty at or beyond it.
  std::string out(length, '\0');
  std::size_t done = 0;
  while (done < length) {
    const ssize_t n = ::pread(f.fd, out.data() + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  out.resize(done);
  return out;
}

}  // namespace px::platform
