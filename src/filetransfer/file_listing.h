// The file-system work done for a remote user and for the local file windows: folder and
// drive listings, the scan of what a send covers, disk descriptions, file times, and
// removing a folder tree. Synchronous, stateless, on local paths (text in this computer's
// form, see native_names.h); any thread.
//
// Listing rows (TPxDataSet): "file" (name), "age" (last write, local time, 2-second steps;
// null when it cannot be converted), "attr" (attribute bits, see platform/file_facts.h),
// "size" (64-bit; files only). Drive rows: "drive" (the mount point), "size", "free", "type"
// (TPxPMediaType), "label". Send-list rows: "name" (relative, in wire form, a folder row
// ending with "\"), "age", "attr", "size" (files only).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "values/values.h"

namespace px {

enum TPxPMediaType { dtUnknown, dtNotExists, dtRemovable, dtFixed, dtRemote, dtCDROM, dtRAMDisk };

struct TDiskInfo {
  TPxPMediaType MediaType = dtUnknown;
  std::uint32_t SectorsPerCluster = 0, BytesPerSector = 0, FreeClusters = 0, TotalClusters = 0;
  std::uint32_t Serial = 0;
  std::int64_t Capacity = 0, FreeSpace = 0;
  PxText VolumeLabel;
  std::string SerialNumber;  // "XXXX-XXXX"
  std::string FileSystem;
};

// The media type a file system kind stands for ("tmpfs" a RAM disk, "nfs" remote, ...).
TPxPMediaType MediaTypeOfFileSystem(const std::string& fileSystem);

// Appends the drive listing for an empty folder, else the folder's entries matching mask
// ("*" and "?"; empty = everything). A missing or unreadable folder adds no rows.
void ListFiles(const PxText& folder, const PxText& mask, TPxDataSet& target);

// Appends the send list of a file, a folder, a wildcard pattern in its name part, or a folder
// ending with "/" (its contents). Returns the total of the file sizes. Missing: no rows.
std::int64_t ScanSendList(const PxText& fileName, TPxDataSet& target);

// The volume holding drive (a mount point); fields stay 0 or empty when it cannot be read.
TDiskInfo ReadDiskInfo(const PxText& drive);

// Moves the folder (or file) with everything in it to the trash; true on success.
bool DeleteFolderTree(const PxText& folder);

// Sets the last-write time to a local date-time (2-second steps); 0 or the system error code.
int SetFileAge(const PxText& fileName, TDateTime localAge);

// A moment (seconds since 1970) as a listing "age": local time, seconds rounded down to even.
std::optional<TDateTime> FileAgeOf(std::int64_t unixSeconds);

// Whether name matches a wildcard mask ("*", "?", exact otherwise).
bool MatchesMask(PxTextView name, PxTextView mask);

}  // namespace px
