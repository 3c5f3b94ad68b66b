// Operational log of the gateway: one line per event on standard error,
// "yyyy-mm-dd hh:nn:ss.zzz; text". Thread-safe. Callers never pass passwords,
// keys or message contents.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace px::gate {

void LogLine(std::string_view text);
// A cluster node's name, written as "[NAME] " before each of its lines. The
// thread's own name (set by a gateway's worker threads, so that several nodes in
// one process keep apart) wins over the process's.
void SetLogNodeName(std::string name);
void SetThreadLogNodeName(std::string name);
// Tests watch the lines (without the time stamp), whether or not the log is on.
void SetLogObserver(std::function<void(const std::string& line)> observer);
// Tests and the fuzzer turn the log off.
void SetLogEnabled(bool enabled);

}  // namespace px::gate
