// Facts about the machine and the process that go into a crash or exception report.
// Any thread; never throws. Text is UTF-8; empty when unknown.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

namespace px::platform {

std::string ComputerName();
std::string SystemVersion();  // the kernel's release, such as "6.1.0-18-amd64"
std::uint64_t ThreadId();
std::uint64_t ProcessId();
std::uint64_t TickCountMs();  // milliseconds since the system started

struct FileFacts {
  std::uint64_t size = 0;
  std::time_t modified = 0;
};
std::optional<FileFacts> ReadFileFacts(const std::string& path);

}  // namespace px::platform
