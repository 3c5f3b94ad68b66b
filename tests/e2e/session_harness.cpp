/*
 * Runs the gateway, host and viewer programs as child processes with stdout and stderr on pipes
 * and stdin on a pipe or a pseudo-terminal, while a per-child reader thread appends their output
 * to buffers guarded by a mutex and wakes a condition variable. The waiting methods check those
 * buffers under the lock with a timeout, and exit status is collected through waitpid.
 * SessionHarness makes a temporary folder, starts the gateway on port 0 and reads its port from
 * its "listening on" line, then starts hosts and viewers against it with TLS options and a private
 * XDG_DATA_HOME. It owns every child and destroys them newest first before removing the folder.
 */
#include "session_harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>

// The parent's environment, copied for each child by ChildEnvironment.
extern char** environ;

namespace px::e2e {
namespace {

// Every pipe end is close-on-exec, so a child keeps only the ends duplicated onto 0, 1 and 2 (dup2
// clears the flag on the new descriptor), and no child inherits pipes meant for another.
void Pipe(int fds[2]) {
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
}

// Starts from the parent's environment without DISPLAY, then applies changes in order, each
// removing earlier entries of its name: {"DISPLAY=:5", "FOO"} adds DISPLAY=:5 and drops FOO, and
// of two values for one name the later wins.
std::vector<std::string> ChildEnvironment(const std::vector<std::string>& changes) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    if (std::strncmp(*e, "DISPLAY=", 8) != 0) env.emplace_back(*e);
  }
  for (const std::string& change : changes) {
    // With no '=', find gives npos and substr takes the whole string as the name to remove.
    const std::string name = change.substr(0, change.find('='));
    // Matching name plus '=' keeps DISPLAY from also removing DISPLAY2=... .
    std::erase_if(env, [&](const std::string& e) { return e.compare(0, name.size() + 1, name + "=") == 0; });
    if (change.find('=') != std::string::npos) env.push_back(change);
  }
  return env;
}

// Only lines ended by '\n' are returned, so a half-written last line is never matched; a trailing
// '\r' is dropped: "a\r\nb\nc" gives {"a", "b"}.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    std::string line = text.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
  }
  return lines;
}

}  // namespace

// ---- ChildProcess ----------------------------------------------------------------------

ChildProcess::ChildProcess(std::string name, std::vector<std::string> argv, ProcessOptions options)
    : FName(std::move(name)) {
  // argv[0] must be a path, since execve does not search PATH.
  if (argv.empty()) throw std::invalid_argument("no program");
  int in[2], out[2], err[2];
  Pipe(in);
  Pipe(out);
  Pipe(err);
  std::string slaveName;
  if (options.terminal) {
    // The master stays in the parent for writing and reading; the child opens the slave by name
    // after fork.
    FTerminal = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char buf[128];
    if (FTerminal < 0 || grantpt(FTerminal) != 0 || unlockpt(FTerminal) != 0 || ptsname_r(FTerminal, buf, sizeof buf) != 0)
      throw std::runtime_error("no pseudo-terminal");
    slaveName = buf;
  }
  // Everything the child needs is prepared before fork: after it only async-signal-safe calls.
  const std::vector<std::string> env = ChildEnvironment(options.env);
  // argp and envp point into argv and env, which stay alive until execve; argp needs data()
  // because execve takes non-const char*.
  std::vector<char*> argp, envp;
  for (std::string& a : argv) argp.push_back(a.data());
  argp.push_back(nullptr);
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  FPid = fork();
  if (FPid < 0) throw std::runtime_error("fork failed");
  if (FPid == 0) {
    setsid();  // own session: the terminal (if any) becomes its controlling terminal
    int stdinFd = in[0];
    // Opened after setsid and without O_NOCTTY, so the slave becomes the controlling terminal; it
    // serves only as stdin, while stdout and stderr stay on pipes.
    if (!slaveName.empty()) stdinFd = open(slaveName.c_str(), O_RDWR);
    // 126 when the terminal cannot be opened and 127 when execve fails are the exit codes WaitExit
    // then reports.
    if (stdinFd < 0) _exit(126);
    dup2(stdinFd, 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    execve(argp[0], argp.data(), envp.data());
    _exit(127);
  }
  // The child's ends are closed here so that the reader sees end of output once the child and
  // anything it started close theirs.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  FStdout = out[0];
  FStderr = err[0];
  // With a terminal the stdin pipe is unused and both its ends are closed; Write then goes to
  // FTerminal.
  if (options.terminal)
    close(in[1]);
  else
    FStdin = in[1];
  // Started last, once every descriptor the reader polls is set.
  FReader = std::thread([this] { ReadLoop(); });
}

// Stops and reaps the child first, then asks the reader to end; it sees the flag within one 100 ms
// poll, and only after the join are descriptors closed.
ChildProcess::~ChildProcess() {
  Stop();
  {
    std::lock_guard lock(FMutex);
    FStopReading = true;
  }
  if (FReader.joinable()) FReader.join();
  for (int fd : {FStdin, FStdout, FStderr, FTerminal}) {
    if (fd >= 0) close(fd);
  }
}

void ChildProcess::ReadLoop() {
  // A separate copy lets the reader stop polling the terminal without closing FTerminal, which
  // Write still uses.
  FTtyRead = FTerminal;
  int* fds[] = {&FStdout, &FStderr, &FTtyRead};
  std::string* sinks[] = {&FOut, &FErr, &FTty};
  for (;;) {
    {
      std::lock_guard lock(FMutex);
      if (FStopReading) return;
    }
    // Rebuilt each round from the descriptors still open; which maps each poll entry back to its
    // stream and buffer.
    pollfd p[3];
    int n = 0, which[3];
    for (int i = 0; i < 3; ++i) {
      if (*fds[i] >= 0) {
        p[n] = {*fds[i], POLLIN, 0};
        which[n++] = i;
      }
    }
    // Nothing left to read: the reader ends by itself.
    if (n == 0) return;
    // The 100 ms timeout makes the loop recheck FStopReading; poll errors are also just retried.
    if (poll(p, static_cast<nfds_t>(n), 100) <= 0) continue;
    for (int k = 0; k < n; ++k) {
      // POLLHUP and POLLERR are included so a closed pipe reaches read and yields 0.
      if (!(p[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      // The read happens outside the lock; FAll keeps all streams in arrival order for Transcript
      // and WaitForText.
      const ssize_t got = read(p[k].fd, buf, sizeof buf);
      std::lock_guard lock(FMutex);
      const int i = which[k];
      if (got > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(got));
        FAll.append(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        // End of output. The terminal stays open for writing; only stop polling it.
        if (i != 2) close(*fds[i]);
        *fds[i] = -1;
      }
      // Waiters are woken on end of output too, so WaitExit sees both pipes set to -1.
      FChanged.notify_all();
    }
  }
}

std::optional<std::string> ChildProcess::WaitForLine(const std::function<bool(const std::string&)>& pred,
                                                     std::chrono::milliseconds timeout) {
  std::unique_lock lock(FMutex);
  std::optional<std::string> found;
  // Re-splits all of FOut on each wake, so a line printed before the call also counts; pred runs
  // under the lock, and a timeout leaves found empty.
  FChanged.wait_for(lock, timeout, [&] {
    for (const std::string& line : SplitLines(FOut)) {
      if (pred(line)) {
        found = line;
        return true;
      }
    }
    return false;
  });
  return found;
}

std::optional<std::string> ChildProcess::WaitForLineStartingWith(const std::string& prefix,
                                                                 std::chrono::milliseconds timeout) {
  // rfind(prefix, 0) == 0 is a starts-with test.
  return WaitForLine([&](const std::string& line) { return line.rfind(prefix, 0) == 0; }, timeout);
}

bool ChildProcess::WaitForText(const std::string& text, std::chrono::milliseconds timeout) {
  std::unique_lock lock(FMutex);
  // Searches FAll, which also holds stderr, terminal output and an unfinished last line.
  return FChanged.wait_for(lock, timeout, [&] { return FAll.find(text) != std::string::npos; });
}

bool ChildProcess::Exited() {
  // The code is kept once known, since the pid must not be waited on again after it is reaped.
  if (FExitCode) return true;
  int status = 0;
  if (waitpid(FPid, &status, WNOHANG) != FPid) return false;
  // A child ended by SIGTERM (15) reports 143.
  FExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return true;
}

std::optional<int> ChildProcess::WaitExit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Polls every 10 ms.
  while (!Exited()) {
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
  // Let the reader take the last output the child wrote before it ended.
  std::unique_lock lock(FMutex);
  // Waits up to 2 s for the reader to reach end of both pipes, then returns the code either way;
  // terminal output is not waited for.
  FChanged.wait_for(lock, 2s, [&] { return FStdout < 0 && FStderr < 0; });
  return FExitCode;
}

void ChildProcess::Write(const std::string& text) {
  // The stdin pipe if open, otherwise the pseudo-terminal master.
  const int fd = FStdin >= 0 ? FStdin : FTerminal;
  if (fd < 0) throw std::runtime_error(FName + ": stdin is closed");
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    // Loops over partial writes; an error or a zero-byte write throws.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error(FName + ": cannot write to stdin");
    done += static_cast<std::size_t>(n);
  }
}

void ChildProcess::CloseStdin() {
  // Only the pipe is closed, giving the child end of input; a terminal is left open.
  if (FStdin >= 0) close(FStdin);
  FStdin = -1;
}

void ChildProcess::Signal(int sig) {
  // No signal once the child has been reaped, so its pid cannot be one reused by another process.
  if (!Exited()) kill(FPid, sig);
}

std::optional<int> ChildProcess::Stop(std::chrono::milliseconds grace) {
  // FPid stays -1 when no child was started.
  if (FPid <= 0) return std::nullopt;
  if (Exited()) return FExitCode;
  kill(FPid, SIGTERM);
  // A child that ends within grace returns its own code, such as 0 when it handles SIGTERM by
  // exiting.
  if (auto code = WaitExit(grace)) return code;
  kill(FPid, SIGKILL);
  int status = 0;
  // Blocking reap after SIGKILL; 137 is recorded but nullopt returned, so a caller expecting 0
  // fails.
  waitpid(FPid, &status, 0);
  FExitCode = 128 + SIGKILL;
  return std::nullopt;  // it did not stop by itself
}

// Copies under the lock; only complete lines are returned.
std::vector<std::string> ChildProcess::StdoutLines() {
  std::lock_guard lock(FMutex);
  return SplitLines(FOut);
}

std::string ChildProcess::Stderr() {
  std::lock_guard lock(FMutex);
  return FErr;
}

std::string ChildProcess::Transcript() {
  std::lock_guard lock(FMutex);
  return "--- " + FName + " (pid " + std::to_string(FPid) + ") output:\n" + FAll + "\n---";
}

// ---- SessionHarness ----------------------------------------------------------------------

SessionHarness::SessionHarness() {
  // mkdtemp replaces the XXXXXX in place, which is why the string's own buffer is passed.
  std::string tmpl = (std::filesystem::temp_directory_path() / "pexaldo-e2e-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  FDir = tmpl;
  const auto& tls = px::testing::TestTls();
  // Being the first child, the gateway is what Gateway() returns and the last to be destroyed.
  ChildProcess& gw = Start("gateway",
                           {PEXALDO_GATEWAY_EXE, "--address", "127.0.0.1", "--port", "0", "--db",
                            (FDir / "gateway.db").string(), "--tls-cert", tls.certFile, "--tls-key", tls.keyFile},
                           {});
  const auto line = gw.WaitForLineStartingWith("listening on ", 30s);
  if (!line) throw std::runtime_error("the gateway did not start\n" + gw.Transcript());
  FPort = std::stoi(line->substr(line->rfind(':') + 1));
}

SessionHarness::~SessionHarness() {
  while (!FChildren.empty()) FChildren.pop_back();  // newest first: the gateway goes last
  std::error_code ec;
  // Runs after every child is gone; errors are ignored.
  std::filesystem::remove_all(FDir, ec);
}

std::filesystem::path SessionHarness::MakeDir(const std::string& name) {
  const auto dir = FDir / name;
  // An existing folder is not an error, so a repeated name reuses it.
  std::filesystem::create_directories(dir);
  return dir;
}

ChildProcess& SessionHarness::Start(const std::string& name, std::vector<std::string> argv, ProcessOptions options) {
  // Device keys and other per-user files stay in the test's folder (a caller's own choice wins).
  options.env.insert(options.env.begin(), "XDG_DATA_HOME=" + (FDir / "data").string());
  // unique_ptr keeps each ChildProcess at a fixed address, so returned references stay valid as
  // the vector grows.
  FChildren.push_back(std::make_unique<ChildProcess>(name, std::move(argv), std::move(options)));
  return *FChildren.back();
}

HostProcess SessionHarness::StartHost(const std::string& display, const std::string& machineId,
                                      std::vector<std::string> args, ProcessOptions options) {
  std::vector<std::string> argv{PEXALDO_HOST_EXE, "--gateway",  GatewayAddress(), "--machine-id", machineId,
                                "--display",      display,      "--timeout",      "60"};
  argv.insert(argv.end(), args.begin(), args.end());
  for (auto& a : TlsArgs()) argv.push_back(a);
  // DISPLAY is set in the environment as well as passed by --display.
  options.env.push_back("DISPLAY=" + display);
  ChildProcess& host = Start("host " + machineId, std::move(argv), std::move(options));
  const auto line = host.WaitForLineStartingWith("RID: ", 90s);
  if (!line) throw std::runtime_error("the host printed no RID\n" + host.Transcript());
  // "RID: 123" gives 123; the returned pointer is owned by the harness and lives as long as it
  // does.
  return {&host, std::stoll(line->substr(5))};
}

ChildProcess& SessionHarness::StartViewer(const std::string& machineId, long long rid, std::vector<std::string> args,
                                          const std::string& display, ProcessOptions options) {
  std::vector<std::string> argv{PEXALDO_VIEW_EXE, "--gateway", GatewayAddress(), "--machine-id", machineId,
                                "--rid",          std::to_string(rid), "--timeout", "60"};
  // With no display, the child has no DISPLAY at all, since ChildEnvironment removes the inherited
  // one.
  if (!display.empty()) {
    argv.insert(argv.end(), {"--display", display});
    options.env.push_back("DISPLAY=" + display);
  }
  argv.insert(argv.end(), args.begin(), args.end());
  for (auto& a : TlsArgs()) argv.push_back(a);
  return Start("viewer " + machineId, std::move(argv), std::move(options));
}

std::vector<std::string> SessionHarness::TlsArgs() { return {"--ca-file", px::testing::TestTls().caFile}; }

std::string SessionHarness::LoginName(const std::string& machineId) {
  // Run directly, not through Start, so it gets no private XDG_DATA_HOME; it is stopped and joined
  // when p goes at return.
  ChildProcess p("login-name", {PEXALDO_VIEW_EXE, "--login-name", "--machine-id", machineId});
  const auto code = p.WaitExit(60s);
  const auto lines = p.StdoutLines();
  // A timeout gives an empty code, which also fails the check.
  if (code != 0 || lines.empty()) throw std::runtime_error("pexaldo-view --login-name failed\n" + p.Transcript());
  return lines.front();
}

// ---- helpers ------------------------------------------------------------------------------

void WriteFile(const std::filesystem::path& path, const std::string& text) {
  // Binary mode writes the text unchanged; the stream state is checked after writing.
  std::ofstream f(path, std::ios::binary);
  f << text;
  if (!f) throw std::runtime_error("cannot write " + path.string());
}


}  // namespace px::e2e
