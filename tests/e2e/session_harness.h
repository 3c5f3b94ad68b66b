// Multi-process sessions for end-to-end tests: the real gateway, host and viewer programs as
// child processes, their output read on a background thread, every wait bounded.
//
//   SessionHarness s;                                   // starts pexaldo-gateway --port 0
//   auto host = s.StartHost(display, "A1B2C3D4", {"--allow", SessionHarness::LoginName("0F1E")});
//   ChildProcess& view = s.StartViewer("0F1E", host.rid, {"--save", dir, "--frames", "1"});
//   view.WaitExit(60s);
//
// Children are ended when the harness goes (viewers first, the gateway last): SIGTERM, a grace
// period, then SIGKILL; each is reaped. Nothing sleeps for a fixed time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../support/test_tls.h"

namespace px::e2e {

using namespace std::chrono_literals;

struct ProcessOptions {
  // "NAME=value" sets a variable in the child, "NAME" alone removes it. DISPLAY is always
  // removed first, so a child sees only the display it is given.
  std::vector<std::string> env;
  // stdin on a pseudo-terminal (the child's controlling terminal) instead of a pipe.
  bool terminal = false;
};

class ChildProcess {
 public:
  ChildProcess(std::string name, std::vector<std::string> argv, ProcessOptions options = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  const std::string& Name() const { return FName; }
  pid_t Pid() const { return FPid; }

  // The first complete stdout line (from the start of the run) that pred accepts.
  std::optional<std::string> WaitForLine(const std::function<bool(const std::string&)>& pred,
                                         std::chrono::milliseconds timeout);
  std::optional<std::string> WaitForLineStartingWith(const std::string& prefix, std::chrono::milliseconds timeout);
  // Whether text appears anywhere in what the child wrote (stdout, stderr, terminal), partial
  // last lines included (a prompt waiting for its answer has no newline).
  bool WaitForText(const std::string& text, std::chrono::milliseconds timeout);
  // The exit code (128 + signal number when a signal ended it), or nothing on timeout.
  std::optional<int> WaitExit(std::chrono::milliseconds timeout);
  bool Exited();

  void Write(const std::string& text);  // to stdin (pipe or terminal)
  void CloseStdin();
  void Signal(int sig);
  // Asks the child to stop (SIGTERM) and returns its exit code; SIGKILL after grace.
  std::optional<int> Stop(std::chrono::milliseconds grace = 15s);

  std::vector<std::string> StdoutLines();
  std::string Stderr();
  // Everything the child wrote, for failure messages.
  std::string Transcript();

 private:
  void ReadLoop();

  std::string FName;
  pid_t FPid = -1;
  int FStdin = -1, FStdout = -1, FStderr = -1, FTerminal = -1;
  int FTtyRead = -1;  // FTerminal while it gives output; the reader's own copy
  std::optional<int> FExitCode;
  std::mutex FMutex;
  std::condition_variable FChanged;
  std::string FOut, FErr, FTty, FAll;
  bool FStopReading = false;
  std::thread FReader;
};

struct HostProcess {
  ChildProcess* process = nullptr;
  long long rid = 0;
};

class SessionHarness {
 public:
  SessionHarness();  // a temporary folder and a gateway on a free loopback port
  ~SessionHarness();
  SessionHarness(const SessionHarness&) = delete;
  SessionHarness& operator=(const SessionHarness&) = delete;

  const std::filesystem::path& Dir() const { return FDir; }
  std::filesystem::path MakeDir(const std::string& name);  // a new folder under Dir()
  std::string GatewayAddress() const { return "127.0.0.1:" + std::to_string(FPort); }
  // The gateway speaks TLS with the test certificate: the options a client program needs.
  static std::vector<std::string> TlsArgs();
  ChildProcess& Gateway() { return *FChildren.front(); }

  // pexaldo-host on display; returns once it printed its RID (throws when it did not).
  HostProcess StartHost(const std::string& display, const std::string& machineId, std::vector<std::string> args,
                        ProcessOptions options = {});
  // pexaldo-view for the host with rid; display "" runs it without an X display.
  ChildProcess& StartViewer(const std::string& machineId, long long rid, std::vector<std::string> args,
                            const std::string& display = "", ProcessOptions options = {});

  // The login name pexaldo-view uses for machineId ("CTRL#<HID>").
  static std::string LoginName(const std::string& machineId);

 private:
  ChildProcess& Start(const std::string& name, std::vector<std::string> argv, ProcessOptions options);

  std::filesystem::path FDir;
  int FPort = 0;
  std::vector<std::unique_ptr<ChildProcess>> FChildren;
};

// Writes text to path (a script for --script, for example).
void WriteFile(const std::filesystem::path& path, const std::string& text);

}  // namespace px::e2e
