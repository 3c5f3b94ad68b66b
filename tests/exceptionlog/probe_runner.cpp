/*
 * Starts a probe program as a child process and reads back what it left behind. Start builds argv
 * (program, log folder, extra args) and the parent's environment plus extra entries, then spawns
 * the child with stdout and stderr sent to files named by a per-runner run number. It records pid
 * to run so that Wait and StdoutSoFar can find those files, which means they only work for pids
 * this runner started. The whole temporary folder, log folder included, is removed when the runner
 * is destroyed.
 */
#include "probe_runner.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "values/text.h"

extern char** environ;

namespace px::test {
namespace {

// Reads the whole file as raw bytes; a file that cannot be opened yields an empty string.
std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

ProbeRunner::ProbeRunner(std::string program) : program_(std::move(program)) {
  // mkdtemp replaces the trailing six X's in place and creates the folder, so the string's own
  // buffer is passed and then kept as the folder path.
  std::string pattern = (std::filesystem::temp_directory_path() / "exlog-XXXXXX").string();
  if (!mkdtemp(pattern.data()))
    throw std::runtime_error("mkdtemp failed");
  dir_ = pattern;
}

ProbeRunner::~ProbeRunner() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

int ProbeRunner::Start(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  // Run numbers count up from 0 and name the out/err files, so successive runs of one runner never
  // share output files.
  const int run = runs_++;
  std::vector<std::string> argv{program_, LogFolder().string()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> envp;
  for (char** e = environ; *e; ++e)
    envp.emplace_back(*e);
  envp.insert(envp.end(), env.begin(), env.end());

  // These pointers point into the argv and envp strings, which must stay alive and unchanged until
  // posix_spawn has returned.
  std::vector<char*> argvp, envpp;
  for (auto& a : argv)
    argvp.push_back(a.data());
  argvp.push_back(nullptr);
  for (auto& e : envp)
    envpp.push_back(e.data());
  envpp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string out = (dir_ / ("out" + std::to_string(run))).string();
  const std::string err = (dir_ / ("err" + std::to_string(run))).string();
  // Descriptors 1 and 2 are opened in the child only, truncating any earlier content.
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  // posix_spawn does not search PATH, so the program has to be given as a path.
  const int rc = posix_spawn(&pid, argvp[0], &actions, nullptr, argvp.data(), envpp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0)
    throw std::runtime_error("cannot start the probe");
  pidRuns_[pid] = run;
  return pid;
}

ProbeResult ProbeRunner::Wait(int pid) {
  using namespace std::chrono;
  ProbeResult result;
  int status = 0;
  const auto deadline = steady_clock::now() + seconds(120);
  // Polls every 20 ms; past 120 s the child is killed and reaped with a blocking wait, so the
  // status then reports SIGKILL.
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(milliseconds(20));
  }
  result.exited = WIFEXITED(status);
  result.exitCode = result.exited ? WEXITSTATUS(status) : -1;
  result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  // at() throws for a pid this runner did not start.
  const int run = pidRuns_.at(pid);
  result.stdoutText = ReadFile(dir_ / ("out" + std::to_string(run)));
  result.stderrText = ReadFile(dir_ / ("err" + std::to_string(run)));
  return result;
}

std::string ProbeRunner::StdoutSoFar(int pid) const {
  return ReadFile(dir_ / ("out" + std::to_string(pidRuns_.at(pid))));
}

std::string ProbeRunner::ReadLogBytes() const {
  std::error_code ec;
  // The first entry found is returned; with no folder the error code is set and the loop is
  // skipped, giving an empty string.
  for (const auto& entry : std::filesystem::directory_iterator(LogFolder(), ec))
    return ReadFile(entry.path());
  return {};
}

std::string DecodeUtf16Le(const std::string& bytes) {
  PxText units;
  // Each pair is read low byte first, so bytes 0x41 0x00 become u'A'; an odd trailing byte is
  // dropped.
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    units.push_back(char16_t(static_cast<unsigned char>(bytes[i]) | (static_cast<unsigned char>(bytes[i + 1]) << 8)));
  }
  return toUtf8(units);
}

std::vector<std::string> SplitEntries(const std::string& text) {
  // An entry runs from its first line to the empty line after its line of "=" (a fatal banner
  // may stand between the two).
  const std::string equals(62, '=');
  std::vector<std::string> entries;
  std::string current;
  bool closing = false;
  std::size_t from = 0;
  // The text is split on CRLF only; each line goes into the current entry with its CRLF restored.
  for (std::size_t end; (end = text.find("\r\n", from)) != std::string::npos; from = end + 2) {
    const std::string line = text.substr(from, end - from);
    current += line + "\r\n";
    // Only an empty line after the "=" line ends an entry, so empty lines earlier in the entry
    // stay inside it.
    if (closing && line.empty()) {
      entries.push_back(current);
      current.clear();
      closing = false;
    } else if (line == equals) {
      closing = true;
    }
  }
  // Lines after the last closed entry, or bytes after the last CRLF, come out as one more entry;
  // "a\r\nb" gives the single entry "a\r\nb".
  if (!current.empty() || from < text.size())
    entries.push_back(current + text.substr(from));  // a torn tail
  return entries;
}

}  // namespace px::test
