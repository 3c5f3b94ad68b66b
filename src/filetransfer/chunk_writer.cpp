/*
 * Stores one received chunk below a base folder. Store works out how many name parts are folders,
 * and Folders creates them one level at a time, refusing any link or non-folder in the way. Store
 * then picks a write mode by comparing the chunk's offset with the current sizes of the target and
 * of its denied-suffix file. WriteVerified writes and reads back, with up to 10 attempts.
 * Attributes and age are applied afterwards, whatever the write did, and every refusal or failure
 * is reported through FLog.
 */
#include "filetransfer/chunk_writer.h"

#include <algorithm>
#include <system_error>
#include <thread>

#include "filetransfer/file_listing.h"
#include "platform/file_facts.h"

namespace px {
namespace fs = std::filesystem;

namespace {

std::string Quoted(const fs::path& p) {
  return "\"" + p.string() + "\"";
}

// -1 when the path is missing, a folder or a link, so such a target never matches a non-negative
// offset.
std::int64_t SizeOf(const fs::path& p) {
  auto f = platform::FileFacts(p, false);
  return f && !f->isFolder && !f->isLink ? static_cast<std::int64_t>(f->size) : -1;
}

}  // namespace

std::optional<fs::path> TPxChunkWriter::Folders(const fs::path& base, const TPxWireName& name, std::size_t count) {
  std::error_code ec;
  // The error is ignored; a base that cannot be made shows up as FileFacts failing below.
  fs::create_directories(base, ec);
  fs::path cur = base;
  for (std::size_t i = 0; i < count; ++i) {
    cur /= name.parts[i];
    auto f = platform::FileFacts(cur, false);
    if (!f) {
      // Checked again after creating, so the outcome rests on what now exists rather than on the
      // create call's result.
      fs::create_directory(cur, ec);
      f = platform::FileFacts(cur, false);
    }
    if (!f || f->isLink || !f->isFolder) {
      FLog(Quoted(cur) + " - not a folder we may write into");
      return std::nullopt;
    }
  }
  return cur;
}

bool TPxChunkWriter::WriteVerified(const fs::path& path, bool fresh, std::int64_t at, const std::string& data) {
  for (int attempt = 1; attempt <= 10; ++attempt) {
    // The pause comes only between attempts, never before the first.
    if (attempt > 1) std::this_thread::sleep_for(FPause);
    const bool wrote =
        fresh ? platform::WriteNewFile(path, data) : platform::WriteFileAt(path, static_cast<std::uint64_t>(at), data);
    bool same = false;
    if (wrote) {
      // A fresh file is read back whole: it must hold exactly the data.
      const auto back =
          platform::ReadFileRange(path, fresh ? 0 : static_cast<std::uint64_t>(at), data.size() + (fresh ? 1 : 0));
      same = back && *back == data;
      if (same) return true;
    }
    FLog(Quoted(path) + " - " + std::to_string(attempt) + (wrote ? ". Read FAIL @" : ". Write FAIL @") +
         std::to_string(at) + " (" + std::to_string(data.size()) + ")");
  }
  return false;
}

TPxChunkResult TPxChunkWriter::Store(const fs::path& base, const TPxWireName& name, const TPxChunk& c) {
  // A folder entry uses every part as a folder; a file's last part is its name, so a file needs at
  // least one part here.
  const std::size_t folders = name.folder ? name.parts.size() : name.parts.size() - 1;
  const auto dir = Folders(base, name, folders);
  if (!dir) return TPxChunkResult::Refused;
  if (name.folder) {
    // Only the time: a read-only bit on a folder would stop its contents from arriving.
    if (c.age) SetFileAge(TextOf(*dir), *c.age);
    return TPxChunkResult::Written;
  }
  const fs::path target = *dir / name.parts.back();
  fs::path denied = target;
  denied += kDeniedSuffix;
  if (auto f = platform::FileFacts(target, false); f && (f->isLink || f->isFolder)) {
    FLog(Quoted(target) + " - not a file we may write");
    return TPxChunkResult::Refused;
  }
  // The denied file is checked the same way, since a later chunk may be written into it.
  if (auto f = platform::FileFacts(denied, false); f && (f->isLink || f->isFolder)) {
    FLog(Quoted(denied) + " - not a file we may write");
    return TPxChunkResult::Refused;
  }
  const std::string& data = c.data;
  // All-zero data is only logged; it is still written.
  if (!data.empty() && std::all_of(data.begin(), data.end(), [](char b) { return b == 0; })) {
    FLog(Quoted(target) + " - ZERO DATA @" + std::to_string(c.at) + " (" + std::to_string(data.size()) + ")");
  }
  TPxChunkResult result = TPxChunkResult::Written;
  const std::int64_t size = SizeOf(target);
  // Offset 0 starts the file anew, in the target or, if that fails, in the denied file.
  if (c.at == 0) {
    if (!WriteVerified(target, true, 0, data) && !WriteVerified(denied, true, 0, data))
      result = TPxChunkResult::Dropped;
  } else if (c.at == size) {
    if (!WriteVerified(target, false, c.at, data) && !WriteVerified(denied, false, c.at, data))
      result = TPxChunkResult::Dropped;
  } else if (c.at > 0 && c.at == SizeOf(denied)) {
    if (!WriteVerified(denied, false, c.at, data)) result = TPxChunkResult::Dropped;
  } else {
    // An offset inside the existing data is a repeat, while one past the end or for a missing
    // target is a gap. Example: with 1000 bytes stored, offset 500 logs DOUBLE DATA and offset
    // 1500 logs MISSING DATA.
    const bool doubled = c.at >= 0 && c.at < size;
    FLog(Quoted(target) + (doubled ? " - DOUBLE DATA @" : " - MISSING DATA @") + std::to_string(c.at) + " /" +
         std::to_string(size < 0 ? 0 : size) + " (" + std::to_string(data.size()) + ")");
    result = TPxChunkResult::Dropped;
  }
  // Attributes and age go to the target even when the chunk was dropped or landed in the denied
  // file.
  if (c.attr) platform::SetAttributes(target, *c.attr);
  if (c.age) SetFileAge(TextOf(target), *c.age);
  return result;
}

}  // namespace px
