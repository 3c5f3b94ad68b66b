// Appending to a file that several processes share, one writer at a time.
#pragma once

#include <string>
#include <string_view>

namespace px::platform {

enum class AppendResult {
  kWritten,
  kBusy,    // another writer holds the file: worth trying again
  kFailed,  // the file cannot be created, opened or written: trying again will not help
};

// Opens the file (creating it), takes it exclusively without waiting, writes `header` when the
// file is empty, then `data` at its end, and closes it. Any thread; never throws.
AppendResult AppendExclusively(const std::string& path, std::string_view header, std::string_view data);

}  // namespace px::platform
