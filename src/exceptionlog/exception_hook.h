// TExceptionHook: writes an entry to the daily exception file for every C++ exception thrown
// anywhere in the process (also those caught later) and for every fatal signal, with the stack
// at the point where it was raised.
//
// Install() once at start-up, before anything worth logging can throw. The hook then lives
// until the process ends: it is never destroyed, so that exceptions thrown while static objects
// are torn down are still written. Entries may come from any thread; they are written one at a
// time, and other processes writing the same daily file are waited for (up to 100 tries with
// random pauses of 0 to 99 ms; the entry is dropped silently after that). Nothing the hook does
// throws to the code that raised the exception, and an exception inside the hook is not logged.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "exceptionlog/exception_entry.h"
#include "platform/stack_frames.h"

namespace px {

// What OnException is told about an exception before its entry is written.
struct TExceptionEvent {
  std::string className;               // demangled type name; empty for a fatal signal
  std::optional<std::string> message;  // for standard exceptions (what())
  const void* address = nullptr;       // where it was raised
  bool osException = false;            // a fatal signal rather than a C++ throw
};

class TExceptionHook {
 public:
  // Sets `allow` to false to keep the entry out of the file. Runs on the raising thread, also
  // inside a signal handler: keep it short and let nothing escape it.
  using TExceptionCallback = std::function<void(const TExceptionEvent& event, bool& allow)>;

  // Creates `folder` with its parents, fixes the file name from the date the process started
  // ("yyyymmdd.log") and installs the throw hook and the fatal-signal handlers. Later calls
  // return the hook that exists, whatever folder they name.
  static TExceptionHook& Install(const std::string& folder);
  // Null before Install.
  static TExceptionHook* Instance();

  const std::string& FileName() const { return ehFileName; }
  bool ExceptionLogged() const { return ehExceptionLogged.load(); }

  TExceptionCallback OnException() const;
  void setOnException(TExceptionCallback callback);

  // The window that has the focus, for the entries (the user interface keeps this current);
  // both empty: none.
  void SetActiveWindow(const std::string& caption, const std::string& className);

  TExceptionHook(const TExceptionHook&) = delete;
  TExceptionHook& operator=(const TExceptionHook&) = delete;

 private:
  explicit TExceptionHook(const std::string& folder);

  friend struct HookObservers;

  void WriteEntry(TExceptionEntry entry,
                  const TExceptionEvent& event,
                  const platform::StackFrames* stack,
                  bool inSignalHandler);
  void AppendToFile(const std::string& text);

  // Serialises entries, so that the first one written carries the start banner.
  std::timed_mutex ehGate;
  std::string ehFileName;
  TExceptionCallback ehExceptionEvent;
  mutable std::mutex eventLock_;
  std::atomic<bool> ehExceptionLogged{false};

  std::mutex windowLock_;
  std::string windowCaption_;
  std::string windowClass_;

  // Read once at Install, so that a signal handler need not ask.
  std::string computer_;
  std::string user_;
  std::string version_;
  std::optional<std::uint64_t> executableSize_;
  std::string executableDate_;
};

}  // namespace px
