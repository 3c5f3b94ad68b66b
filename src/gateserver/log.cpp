/*
 * Builds each log line and hands it to two outputs. LogLine first passes the line, with the node
 * prefix but no time stamp, to the observer if one is set, even while the log is off. Then, only
 * when enabled, it prints the time-stamped line to stderr. The prefix is the calling thread's
 * name, or the process-wide one when that is empty. gMu guards the shared name and the observer,
 * and also keeps stderr lines from different threads apart.
 */
#include "gateserver/log.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace px::gate {
namespace {
std::atomic<bool> gEnabled{true};
std::mutex gMu;
std::string gNode;  // guarded by gMu
// Per thread, so it needs no lock; when empty, gNode is used instead.
thread_local std::string tNode;
std::function<void(const std::string&)> gObserver;  // guarded by gMu
}  // namespace

void SetLogObserver(std::function<void(const std::string&)> observer) {
  std::lock_guard lock(gMu);
  gObserver = std::move(observer);
}

void SetLogNodeName(std::string name) {
  std::lock_guard lock(gMu);
  gNode = std::move(name);
}

void SetThreadLogNodeName(std::string name) { tNode = std::move(name); }

void SetLogEnabled(bool enabled) { gEnabled = enabled; }

void LogLine(std::string_view text) {
  {
    std::lock_guard lock(gMu);
    // The observer runs with gMu held, so it must not call LogLine or the setters here.
    if (gObserver) {
      const std::string& node = tNode.empty() ? gNode : tNode;
      gObserver((node.empty() ? std::string() : "[" + node + "] ") + std::string(text));
    }
  }
  if (!gEnabled) return;
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  // The milliseconds within the current second, 0 to 999, printed as "%03d".
  const int ms = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
  std::lock_guard lock(gMu);
  const std::string& node = tNode.empty() ? gNode : tNode;
  std::fprintf(stderr, "%s; %s%s%s%.*s\n", stamp, node.empty() ? "" : "[", node.c_str(), node.empty() ? "" : "] ",
               static_cast<int>(text.size()), text.data());
  std::fflush(stderr);
}

}  // namespace px::gate
