// TestRedis: a private redis-server for one test, on a free 127.0.0.1 port,
// its files in a temporary folder, nothing saved unless the test asks for the
// append-only file. Restart() keeps the port (and, with the AOF, the data);
// Kill() ends it with SIGKILL. Throws when redis-server is missing or does not
// come up (scripts/setup installs it).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace px::testing {

// Owns one redis-server child; pid_ is -1 whenever no server runs, which lets Start, Kill, Restart
// and the destructor be called in any order without signalling or waiting twice.
class TestRedis {
 public:
  struct Options {
    bool appendOnly = false;  // what a production deployment runs with
  };

  TestRedis() : TestRedis(Options{}) {}
  explicit TestRedis(Options options) : options_(options) {
    // The shell lookup returns nonzero when redis-server is not on PATH, so a missing program
    // fails here with a readable message instead of an exec failure later.
    if (std::system("command -v redis-server >/dev/null 2>&1") != 0)
      throw std::runtime_error("redis-server not found: install it with scripts/setup");
    std::string tmpl = (std::filesystem::temp_directory_path() / "pexaldo-redis-XXXXXX").string();
    if (!mkdtemp(tmpl.data()))
      throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    // Chosen once and kept for every later Start, so Url() stays the same across Restart.
    port_ = FreePort();
    Start();
  }
  ~TestRedis() {
    Kill();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  TestRedis(const TestRedis&) = delete;
  TestRedis& operator=(const TestRedis&) = delete;

  std::string Url() const { return "redis://127.0.0.1:" + std::to_string(port_); }
  std::uint16_t Port() const { return port_; }
  pid_t Pid() const { return pid_; }

  // A clean shutdown (the AOF, when on, is complete), then the same port again.
  void Restart() {
    // Signal waits until the old process is reaped, so the port is free again before Start binds
    // it.
    Signal(SIGTERM);
    Start();
  }
  void Kill() { Signal(SIGKILL); }
  void Start() {
    // Does nothing while a server runs, so calling Start twice keeps a single process.
    if (pid_ > 0)
      return;
    const std::string port = std::to_string(port_);
    // An empty "--save" value turns off snapshots; "appendfsync always" syncs the append-only file
    // on each write when it is enabled; "daemonize no" keeps the server as this child, so pid_ is
    // the server's own process.
    std::vector<std::string> args = {"redis-server",
                                     "--port",
                                     port,
                                     "--bind",
                                     "127.0.0.1",
                                     "--dir",
                                     dir_.string(),
                                     "--save",
                                     "",
                                     "--appendonly",
                                     options_.appendOnly ? "yes" : "no",
                                     "--appendfsync",
                                     "always",
                                     "--daemonize",
                                     "no",
                                     "--logfile",
                                     (dir_ / "redis.log").string()};
    // The argument strings are built before fork, so the child only converts pointers and calls
    // exec.
    pid_ = fork();
    if (pid_ < 0)
      throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);  // no stray server when a test aborts
      std::vector<char*> argv;
      for (auto& a : args)
        argv.push_back(a.data());
      argv.push_back(nullptr);
      execvp("redis-server", argv.data());
      // Reached only when exec fails; the parent sees this exit in the waitpid check below and
      // throws with the log path.
      _exit(127);
    }
    // Polls PING every 10 ms for up to 10 seconds; a child that already exited is reaped and
    // reported at once instead of waiting for the deadline.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!Answers()) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        throw std::runtime_error("redis-server exited at start; see " + (dir_ / "redis.log").string());
      }
      if (std::chrono::steady_clock::now() > deadline)
        throw std::runtime_error("redis-server did not come up");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

 private:
  // Sends the signal and blocks until the child is reaped, leaving no zombie; with no server
  // running it does nothing.
  void Signal(int sig) {
    if (pid_ <= 0)
      return;
    kill(pid_, sig);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  // Binding to port 0 lets the kernel pick an unused loopback port, read back with getsockname;
  // the socket is then closed so redis-server can bind that port.
  static std::uint16_t FreePort() {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      if (s >= 0)
        close(s);
      throw std::runtime_error("no free port");
    }
    close(s);
    return ntohs(a.sin_port);
  }

  // True when the server answers PING.
  bool Answers() const {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0)
      return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = false;
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      timeval tv{1, 0};
      // A one-second receive timeout keeps a server that accepts but never replies from stalling
      // Start's polling loop.
      setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      const char ping[] = "PING\r\n";
      char buf[16] = {};
      // MSG_NOSIGNAL keeps a reset connection from raising SIGPIPE; at most 15 bytes are read into
      // the zeroed buffer, so it stays NUL-terminated for the string, which must begin with
      // "+PONG".
      ok = send(s, ping, sizeof ping - 1, MSG_NOSIGNAL) == sizeof ping - 1 && recv(s, buf, sizeof buf - 1, 0) > 0 &&
           std::string(buf).rfind("+PONG", 0) == 0;
    }
    close(s);
    return ok;
  }

  Options options_;
  std::filesystem::path dir_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace px::testing
