/*
 * Builds the rows that describe local files for listings, send lists and drive views, and converts
 * between file times and TDateTime. ListFiles and ScanSendList walk folders through Entries and
 * EntryFacts. They write each row with Append followed by setters on the new current row, and
 * PutAgeAndAttr supplies the shared age and attribute fields. ScanFolder recurses for send lists
 * and returns byte totals, which decide whether a folder gets its own row. Mount data from the
 * platform layer is mapped to media types by MediaTypeOfFileSystem.
 */
#include "filetransfer/file_listing.h"

#include <cerrno>
#include <cmath>
#include <filesystem>
#include <system_error>

#include "filetransfer/native_names.h"
#include "platform/file_facts.h"
#include "platform/trash.h"
#include "platform/volumes.h"
#include "values/date_time.h"

namespace px {
namespace fs = std::filesystem;

namespace {

bool HasWildcard(PxTextView s) {
  return s.find_first_of(u"*?") != PxTextView::npos;
}

void PutAgeAndAttr(TPxDataSet& ds, const platform::TPxFileFacts& f) {
  // A time that cannot be converted leaves "age" unset on the row.
  if (auto age = FileAgeOf(f.modified)) ds.setAsDateTime(u"age", *age);
  ds.setAsInteger(u"attr", static_cast<std::int32_t>(f.attributes));
}

// Entries of a folder in enumeration order; nothing when it cannot be read.
std::vector<fs::path> Entries(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  // An error on opening or on any step ends the walk quietly, keeping the entries gathered so far.
  fs::directory_iterator it(folder, ec), end;
  while (!ec && it != end) {
    out.push_back(it->path());
    it.increment(ec);
  }
  return out;
}

// Facts of an entry: through a link when it leads somewhere, else of the link itself.
std::optional<platform::TPxFileFacts> EntryFacts(const fs::path& p) {
  // FileFacts(p, true) follows the link; a dangling link fails it and falls back to the link's own
  // facts.
  if (auto f = platform::FileFacts(p, true)) return f;
  return platform::FileFacts(p, false);
}

std::int64_t ScanFolder(const fs::path& folder, const PxText& prefix, TPxDataSet& target) {
  std::int64_t total = 0;
  for (const fs::path& p : Entries(folder)) {
    const auto f = EntryFacts(p);
    if (!f) continue;
    // prefix carries the path from the scan root in wire form, e.g. "docs\" and then "docs\img\"
    // one level deeper.
    const PxText name = prefix + WirePart(p.filename());
    // A link leading to a folder fails both branches and is skipped, so this scan never descends
    // through folder links.
    if (f->isFolder && !f->isLink) {
      const PxText sub = name + u"\\";
      const std::int64_t inner = ScanFolder(p, sub, target);
      total += inner;
      // A folder whose files total zero bytes, whether it is empty or holds only empty files, also
      // gets its own row ending in "\".
      if (inner == 0) {
        target.Append();
        target.setAsText(u"name", sub);
        PutAgeAndAttr(target, *f);
      }
    } else if (!f->isFolder) {
      target.Append();
      target.setAsText(u"name", name);
      PutAgeAndAttr(target, *f);
      target.setAsLargeInt(u"size", static_cast<std::int64_t>(f->size));
      total += static_cast<std::int64_t>(f->size);
    }
  }
  return total;
}

}  // namespace

TPxPMediaType MediaTypeOfFileSystem(const std::string& fs) {
  // Names are matched exactly; any kind not listed counts as fixed.
  if (fs.empty()) return dtUnknown;
  for (const char* k : {"tmpfs", "ramfs", "devtmpfs"})
    if (fs == k) return dtRAMDisk;
  for (const char* k : {"nfs", "nfs4", "cifs", "smb3", "smbfs", "9p", "afs", "ceph", "glusterfs", "fuse.sshfs", "sshfs",
                        "davfs", "fuse.davfs2"})
    if (fs == k) return dtRemote;
  for (const char* k : {"iso9660", "udf"})
    if (fs == k) return dtCDROM;
  for (const char* k : {"vfat", "exfat", "msdos"})
    if (fs == k) return dtRemovable;
  return dtFixed;
}

std::optional<TDateTime> FileAgeOf(std::int64_t unixSeconds) {
  const auto lt = platform::ToLocalTime(unixSeconds);
  if (!lt) return std::nullopt;
  try {
    const TDateTime day = encodeDate(lt->year, lt->month, lt->day);
    // "& ~1" clears the lowest bit, so 13:45:07 becomes 13:45:06, i.e. 49506 seconds, added as
    // 49506/86400 of a day.
    const int seconds = lt->hour * 3600 + lt->minute * 60 + (lt->second & ~1);
    return day + seconds / 86400.0;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

int SetFileAge(const PxText& fileName, TDateTime localAge) {
  fs::path p;
  try {
    p = PathOf(fileName);
  } catch (const std::exception&) {
    return EINVAL;
  }
  // Rejects NaN, infinities and magnitudes above 3e6 days before decoding; the odd second is then
  // cleared as in FileAgeOf.
  if (!std::isfinite(localAge) || std::fabs(localAge) > 3e6) return EINVAL;
  const PxDateParts d = decodeDateTime(localAge);
  const auto t = platform::FromLocalTime({d.year, d.month, d.day, d.hour, d.minute, d.second & ~1});
  if (!t) return EINVAL;
  // Existence is checked after the time conversion, so a bad time on a missing file reports EINVAL
  // rather than ENOENT.
  if (!platform::FileFacts(p, false)) return ENOENT;
  // When SetModified fails without setting errno, EIO is returned.
  return platform::SetModified(p, *t) ? 0 : (errno ? errno : EIO);
}

bool MatchesMask(PxTextView name, PxTextView mask) {
  if (mask.empty() || mask == u"*" || mask == u"*.*") return true;
  // Iterative wildcard match with one back-tracking point.
  std::size_t n = 0, m = 0, starM = PxTextView::npos, starN = 0;
  while (n < name.size()) {
    if (m < mask.size() && (mask[m] == u'?' || mask[m] == name[n])) {
      ++n;
      ++m;
    } else if (m < mask.size() && mask[m] == u'*') {
      starM = m++;
      starN = n;
    } else if (starM != PxTextView::npos) {
      m = starM + 1;
      n = ++starN;
    } else {
      return false;
    }
  }
  while (m < mask.size() && mask[m] == u'*') ++m;
  return m == mask.size();
}

void ListFiles(const PxText& folder, const PxText& mask, TPxDataSet& target) {
  if (folder.empty()) {
    for (const platform::TPxVolume& v : platform::MountedVolumes()) {
      target.Append();
      target.setAsText(u"drive", TextOf(v.root));
      // A volume that is not ready still gets a row, with size and free set to 0.
      target.setAsLargeInt(u"size", v.ready ? static_cast<std::int64_t>(v.capacity) : 0);
      target.setAsLargeInt(u"free", v.ready ? static_cast<std::int64_t>(v.available) : 0);
      target.setAsInteger(u"type", MediaTypeOfFileSystem(v.fileSystem));
      target.setAsText(u"label", utf8DecodeStrict(v.label));
    }
    return;
  }
  fs::path dir;
  try {
    dir = PathOf(folder);
  } catch (const std::exception&) {
    return;
  }
  for (const fs::path& p : Entries(dir)) {
    const PxText name = TextOf(p.filename());
    // The mask is tested before EntryFacts, so entries that do not match cost no file-system
    // query.
    if (!MatchesMask(name, mask)) continue;
    const auto f = EntryFacts(p);
    if (!f) continue;
    target.Append();
    target.setAsText(u"file", name);
    PutAgeAndAttr(target, *f);
    if (!f->isFolder) target.setAsLargeInt(u"size", static_cast<std::int64_t>(f->size));
  }
}

std::int64_t ScanSendList(const PxText& fileName, TPxDataSet& target) {
  if (fileName.empty()) return 0;
  // A trailing "/" sends the folder's contents with names relative to it, and no row is written
  // for the folder itself.
  if (fileName.back() == u'/') return ScanFolder(PathOf(fileName), u"", target);
  const PxText name = NamePart(fileName);
  PxText folder = FolderPart(fileName);
  // A bare name is looked up in the current directory.
  const fs::path base = folder.empty() ? fs::path(".") : PathOf(folder);
  std::vector<fs::path> matches;
  if (HasWildcard(name)) {
    for (const fs::path& p : Entries(base))
      if (MatchesMask(TextOf(p.filename()), name)) matches.push_back(p);
  } else if (!name.empty()) {
    matches.push_back(base / PathOf(name));
  }
  std::int64_t total = 0;
  for (const fs::path& p : matches) {
    const auto f = EntryFacts(p);
    if (!f) continue;
    const PxText wire = WirePart(p.filename());
    // Unlike ScanFolder, a folder named here is scanned even when it is reached through a link,
    // because EntryFacts follows the link.
    if (f->isFolder) {
      const PxText prefix = wire + u"\\";
      const std::int64_t inner = ScanFolder(p, prefix, target);
      total += inner;
      if (inner == 0) {
        target.Append();
        target.setAsText(u"name", prefix);
        PutAgeAndAttr(target, *f);
      }
    } else {
      target.Append();
      target.setAsText(u"name", wire);
      PutAgeAndAttr(target, *f);
      target.setAsLargeInt(u"size", static_cast<std::int64_t>(f->size));
      total += static_cast<std::int64_t>(f->size);
    }
  }
  return total;
}

TDiskInfo ReadDiskInfo(const PxText& drive) {
  TDiskInfo info;
  std::optional<platform::TPxVolume> v;
  try {
    v = platform::VolumeOf(PathOf(drive));
  } catch (const std::exception&) {
  }
  // A path that PathOf rejects, or one that belongs to no volume, is reported as dtNotExists.
  if (!v) {
    info.MediaType = dtNotExists;
    info.SerialNumber = "0000-0000";
    return info;
  }
  info.MediaType = MediaTypeOfFileSystem(v->fileSystem);
  info.SerialNumber = "0000-0000";
  // A volume that is not ready keeps capacity, free space, label and file system empty.
  if (!v->ready) return info;
  info.Capacity = static_cast<std::int64_t>(v->capacity);
  info.FreeSpace = static_cast<std::int64_t>(v->available);
  info.VolumeLabel = utf8DecodeStrict(v->label);
  info.FileSystem = v->fileSystem;
  return info;
}

bool DeleteFolderTree(const PxText& folder) {
  try {
    // A path that PathOf rejects yields false instead of an exception.
    return platform::MoveToTrash(PathOf(folder));
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace px
