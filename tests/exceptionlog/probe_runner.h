// Runs a probe program in a process of its own and reads the exception file back.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace px::test {

struct ProbeResult {
  bool exited = false;  // ended by exit() rather than by a signal
  int exitCode = -1;
  int signal = 0;
  std::string stdoutText;
  std::string stderrText;
};

class ProbeRunner {
 public:
  // A fresh temporary folder; `program` is started with the log folder as its first argument.
  explicit ProbeRunner(std::string program = PEXALDO_EXCEPTION_PROBE);
  ~ProbeRunner();

  const std::filesystem::path& Dir() const { return dir_; }
  std::filesystem::path LogFolder() const { return dir_ / "Exceptions"; }

  // Starts the probe with the log folder and args; `env` entries "NAME=value" are added.
  int Start(const std::vector<std::string>& args, const std::vector<std::string>& env = {});
  // Waits (at most 120 s, then kills) for a started probe.
  ProbeResult Wait(int pid);
  ProbeResult Run(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    return Wait(Start(args, env));
  }

  // What a started probe has written to stdout so far.
  std::string StdoutSoFar(int pid) const;

  // The one file in the log folder, as raw bytes.
  std::string ReadLogBytes() const;

 private:
  std::string program_;
  std::filesystem::path dir_;
  int runs_ = 0;
  std::map<int, int> pidRuns_;
};

// UTF-16LE bytes (after the byte-order mark) as UTF-8.
std::string DecodeUtf16Le(const std::string& bytes);

// The file's entries, each with its closing empty line; a torn last piece comes as an entry too.
std::vector<std::string> SplitEntries(const std::string& text);

}  // namespace px::test
