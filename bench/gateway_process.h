// Shared by the gateway benchmarks: the pexaldo-gateway program as a child process, and the
// resident memory of a process.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/child_program.h"

namespace px::bench {

inline std::filesystem::path TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "pexaldo-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data()))
    throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

// Resident set of a process in KiB; -1 when it is gone.
inline long RssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0)
      return std::stol(line.substr(6));
  }
  return -1;
}

// One pexaldo-gateway started with `args` (the program path first), its output in `log`.
// Throws when it does not print its "listening on" line in time. Destruction stops it
// (SIGTERM, SIGKILL after 10 s).
class GatewayProcess {
 public:
  GatewayProcess(const std::vector<std::string>& args, std::string log) : log_(std::move(log)) {
    pid_ = px::testing::StartProgram(args, log_);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (port_ == 0) {
      std::ifstream in(log_);
      for (std::string line; std::getline(in, line);) {
        if (line.rfind("listening on ", 0) == 0)
          port_ = static_cast<std::uint16_t>(std::stoi(line.substr(line.rfind(':') + 1)));
      }
      if (port_ != 0)
        break;
      if (waitpid(pid_, nullptr, WNOHANG) == pid_ || std::chrono::steady_clock::now() > until) {
        Stop();
        throw std::runtime_error("the gateway did not start: " + Log());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~GatewayProcess() { Stop(); }
  GatewayProcess(const GatewayProcess&) = delete;
  GatewayProcess& operator=(const GatewayProcess&) = delete;

  pid_t Pid() const { return pid_; }
  std::uint16_t Port() const { return port_; }
  std::string Log() const {
    std::ifstream in(log_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  void Stop() {
    if (pid_ <= 0)
      return;
    kill(pid_, SIGTERM);
    for (int i = 0; i < 100 && waitpid(pid_, nullptr, WNOHANG) != pid_; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (kill(pid_, SIGKILL) == 0)  // still there after 10 s
      waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  std::string log_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace px::bench
