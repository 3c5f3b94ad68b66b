// TestPostgres: a private PostgreSQL server for one test (or one suite), in its own temporary
// folder, on a free loopback port and a socket in that folder. Built for speed, not safety:
// no fsync, small buffers, trust authentication on loopback.
//
// PostgreSQL refuses to run as root, and tests run as root: then the folder belongs to the
// "postgres" system user and every server program runs through `runuser -u postgres --`.
// Throws std::runtime_error with a clear message when the server programs are missing or the
// server does not start. The destructor stops the server and removes the folder.
#pragma once

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "child_program.h"

extern char** environ;

namespace px::testing {

namespace pg_detail {

using px::testing::StartProgram;

// The newest installed server's programs.
inline std::filesystem::path BinDir() {
  std::filesystem::path best;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/usr/lib/postgresql", ec)) {
    const auto bin = e.path() / "bin";
    if (!std::filesystem::exists(bin / "initdb"))
      continue;
    if (best.empty() || std::stoi(e.path().filename().string()) > std::stoi(best.parent_path().filename().string()))
      best = bin;
  }
  if (best.empty())
    throw std::runtime_error(
        "TestPostgres: no PostgreSQL server (initdb) under /usr/lib/postgresql/*/bin; "
        "run scripts/setup");
  return best;
}

inline std::uint16_t FreeLoopbackPort() {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor a(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// Runs a program to its end; its exit status (-1 when it did not exit normally).
inline int RunProgram(const std::vector<std::string>& argv, const std::string& output) {
  const pid_t pid = StartProgram(argv, output);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace pg_detail

class TestPostgres {
 public:
  TestPostgres() : bin_(pg_detail::BinDir()) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "pexaldo-pg-XXXXXX").string();
    if (!mkdtemp(tmpl.data()))
      throw std::runtime_error("TestPostgres: mkdtemp failed");
    dir_ = tmpl;
    if (geteuid() == 0) {
      const passwd* pw = getpwnam("postgres");
      if (!pw)
        throw std::runtime_error("TestPostgres: running as root needs the \"postgres\" system user");
      if (chown(dir_.c_str(), pw->pw_uid, pw->pw_gid) != 0)
        throw std::runtime_error("TestPostgres: chown failed");
      asUser_ = true;
    }
    Run({bin_ / "initdb", "-D", Data(), "-U", "postgres", "--auth=trust", "--no-sync", "-E", "UTF8", "--locale=C"});
    port_ = pg_detail::FreeLoopbackPort();
    std::ofstream conf(Data() + "/postgresql.conf", std::ios::app);
    conf << "port = " << port_ << "\nlisten_addresses = '127.0.0.1'\nunix_socket_directories = '" << dir_.string()
         << "'\nfsync = off\nsynchronous_commit = off\nfull_page_writes = off\nshared_buffers = 16MB\n"
            "max_connections = 100\n";
    conf.close();
    Start();
  }
  ~TestPostgres() {
    try {
      if (running_)
        Stop("immediate");
    } catch (...) {
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  TestPostgres(const TestPostgres&) = delete;
  TestPostgres& operator=(const TestPostgres&) = delete;

  // The URL of database `db` (created by NewDatabase; "postgres" always exists).
  std::string Url(const std::string& db = "postgres") const {
    return "postgres://postgres@127.0.0.1:" + std::to_string(port_) + "/" + db;
  }
  std::uint16_t Port() const { return port_; }

  // A fresh, empty database; returns its URL.
  std::string NewDatabase(const std::string& name) {
    Run({bin_ / "createdb", "-h", dir_.string(), "-p", std::to_string(port_), "-U", "postgres", name});
    return Url(name);
  }

  // Fast shutdown (connections are cut), then the same server on the same port again.
  void Restart() {
    Stop("fast");
    Start();
  }
  // Gone at once, as after a crash; Start() brings it back.
  void Kill() { Stop("immediate"); }
  void Start() {
    Run({bin_ / "pg_ctl", "-D", Data(), "-l", dir_.string() + "/server.log", "-w", "-t", "60", "start"});
    running_ = true;
  }

 private:
  std::string Data() const { return dir_.string() + "/data"; }

  void Stop(const char* mode) {
    running_ = false;
    Run({bin_ / "pg_ctl", "-D", Data(), "-m", mode, "-w", "stop"});
  }

  // Output goes to a file in the folder and is quoted in the error when the program fails.
  void Run(std::vector<std::string> argv) {
    const std::string program = std::filesystem::path(argv.front()).filename().string();
    if (asUser_)
      argv.insert(argv.begin(), {"/usr/sbin/runuser", "-u", "postgres", "--"});
    const std::string out = dir_.string() + "/command.out";
    const int rc = pg_detail::RunProgram(argv, out);
    if (rc != 0) {
      std::ifstream in(out);
      std::stringstream text;
      text << in.rdbuf();
      throw std::runtime_error("TestPostgres: " + program + " failed (" + std::to_string(rc) + "): " + text.str());
    }
  }

  std::filesystem::path bin_;
  std::filesystem::path dir_;
  std::uint16_t port_ = 0;
  bool asUser_ = false;
  bool running_ = false;
};

}  // namespace px::testing
