// One entry of the exception file: what is known about an exception, and its text form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace px {

// What the system said about a fault; absent for C++ exceptions.
struct TSignalRecord {
  const void* infoAddress = nullptr;
  std::uint32_t code = 0;  // the signal number
  std::string description;
  std::uint32_t flags = 0;                                       // how it was raised (si_code)
  const void* address = nullptr;                                 // the interrupted instruction
  std::vector<std::uint64_t> information;                        // fault address, or sender process
  std::vector<std::pair<std::string, std::uint64_t>> registers;  // empty: no context
};

struct TExceptionEntry {
  bool firstOfProcess = false;
  std::uint64_t tickCountMs = 0;
  std::string dateTime;
  std::optional<TSignalRecord> signal;
  std::string className;               // empty: no exception object
  std::optional<std::string> message;  // only for standard exceptions
  std::optional<std::uint64_t> fileSize;
  std::string fileDate;  // empty with fileSize
  std::string computer;
  std::string user;
  std::uint64_t threadId = 0;
  std::uint64_t processId = 0;
  std::string version;
  std::string windowCaption;  // both empty: no active window
  std::string windowClass;
  std::string frames;  // one frame per line; empty: unknown
  std::string rawFrames;
  bool fatal = false;  // the process ends after this entry
};

// The entry's lines, each ending in CR LF, UTF-8.
std::string FormatExceptionEntry(const TExceptionEntry& entry);

// "$" and at least 8 upper-case hexadecimal digits.
std::string HexValue(std::uint64_t value);

}  // namespace px
