// What the file transfer needs to know about files and to change on them: sizes, the
// attribute bits peers exchange, modification times in local time, and file contents read
// and written without following a symbolic link in the last component.
//
// Attribute bits (as Windows peers know them): 0x01 read-only (no write permission for the
// owner), 0x02 hidden (a dot name), 0x10 folder, 0x20 archive (every plain file). Any thread;
// nothing here throws.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace px::platform {

inline constexpr std::uint32_t kAttrReadOnly = 0x01, kAttrHidden = 0x02, kAttrDirectory = 0x10, kAttrArchive = 0x20;

struct TPxFileFacts {
  bool isFolder = false;
  bool isLink = false;     // the path itself is a symbolic link
  std::uint64_t size = 0;  // 0 for folders
  std::uint32_t attributes = 0;
  std::int64_t modified = 0;  // seconds since 1970 (UTC)
};

// Facts of path, following a final symbolic link when followLink; nothing when it is missing.
std::optional<TPxFileFacts> FileFacts(const std::filesystem::path& path, bool followLink = true);

// Applies the read-only bit of attributes (the other bits have no counterpart here).
bool SetAttributes(const std::filesystem::path& path, std::uint32_t attributes);
bool SetModified(const std::filesystem::path& path, std::int64_t unixSeconds);

// Broken-down local time of a moment, and back (nothing when it cannot be converted).
struct TPxLocalTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};
std::optional<TPxLocalTime> ToLocalTime(std::int64_t unixSeconds);
std::optional<std::int64_t> FromLocalTime(const TPxLocalTime& t);

// Replaces the file with exactly data. False on any failure (the error in *why).
bool WriteNewFile(const std::filesystem::path& path, std::string_view data, std::string* why = nullptr);
// Writes data at offset, creating the file when missing. A write that fails part-way is cut
// back to offset, so the file never keeps half a chunk.
bool WriteFileAt(const std::filesystem::path& path,
                 std::uint64_t offset,
                 std::string_view data,
                 std::string* why = nullptr);
// Up to length bytes from offset; nothing when the file cannot be opened or read.
std::optional<std::string> ReadFileRange(const std::filesystem::path& path, std::uint64_t offset, std::size_t length);

}  // namespace px::platform
