// Writing one received chunk of a file below a base folder (the inbox or a folder the sender
// may choose), with the receiver's offset rules and verification by reading back.
//
// The name is already checked (ParseWireName). Folders on the way are created one by one and
// a symbolic link met on the way, or in place of the file, is never followed: the chunk is
// refused. Log lines (without the log name) go to log. Any thread; never throws for bad input
// or failing disks.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "filetransfer/native_names.h"
#include "values/types.h"

namespace px {

struct TPxChunk {
  std::string data;
  std::int64_t at = 0;
  std::optional<TDateTime> age;
  std::optional<std::uint32_t> attr;
};

enum class TPxChunkResult {
  Written,  // written (to the target or to its ".{ACCESS_DENIED}" file), or a folder made
  Dropped,  // logged as DOUBLE DATA / MISSING DATA, or the write failed everywhere
  Refused,  // the target cannot be reached safely: nothing written
};

class TPxChunkWriter {
 public:
  using LogFn = std::function<void(const std::string& line)>;
  explicit TPxChunkWriter(LogFn log) : FLog(std::move(log)) {}

  // Pause between two write attempts (100 ms; tests shorten it).
  void setRetryPause(std::chrono::milliseconds v) { FPause = v; }

  TPxChunkResult Store(const std::filesystem::path& base, const TPxWireName& name, const TPxChunk& chunk);

  static constexpr const char* kDeniedSuffix = ".{ACCESS_DENIED}";

 private:
  // Creates base/parts... without following links; nothing when a link or a file is in the way.
  std::optional<std::filesystem::path> Folders(const std::filesystem::path& base,
                                               const TPxWireName& name,
                                               std::size_t count);
  bool WriteVerified(const std::filesystem::path& path, bool fresh, std::int64_t at, const std::string& data);

  LogFn FLog;
  std::chrono::milliseconds FPause{100};
};

}  // namespace px
