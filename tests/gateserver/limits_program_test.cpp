// Limits that only show in a process of its own: running out of descriptors
// (the accept loop must pause, not spin) and memory after a large group
// fan-out (it must stay far below one copy per member and come back).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "relay_client.h"
#include "test_gateway.h"

namespace px {
namespace {

using namespace std::chrono_literals;
using px::testing::Raw;

// pexaldo-gateway as a child process, its log in a file.
class ChildGateway {
 public:
  ChildGateway(rlim_t maxFiles, const std::string& asanOptions = {}) : dir_(px::testing::MakeTempDir()) {
    int out[2];
    if (pipe(out) != 0)
      throw std::runtime_error("pipe");
    const std::string db = (dir_ / "gw.db").string(), log = LogPath();
    const std::string cert = px::testing::TestTls().certFile, key = px::testing::TestTls().keyFile;
    pid_ = fork();
    if (pid_ == 0) {
      if (maxFiles > 0) {
        rlimit r{maxFiles, maxFiles};
        setrlimit(RLIMIT_NOFILE, &r);
      }
      if (!asanOptions.empty())
        setenv("ASAN_OPTIONS", asanOptions.c_str(), 1);
      dup2(out[1], 1);
      const int err = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      dup2(err, 2);
      close(out[0]);
      execl(PEXALDO_GATEWAY_EXE, PEXALDO_GATEWAY_EXE, "--port", "0", "--db", db.c_str(), "--tls-cert", cert.c_str(),
            "--tls-key", key.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    FILE* f = fdopen(out[0], "r");
    char line[256] = {};
    const bool got = fgets(line, sizeof line, f) != nullptr;
    fclose(f);
    const std::string text(line);
    if (!got || text.rfind("listening on ", 0) != 0)
      throw std::runtime_error("gateway did not start: " + text);
    port_ = static_cast<std::uint16_t>(std::stoi(text.substr(text.rfind(':') + 1)));
  }
  ~ChildGateway() {
    Stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  void Stop() {
    if (pid_ <= 0)
      return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  std::uint16_t Port() const { return port_; }
  std::string LogPath() const { return (dir_ / "stderr.log").string(); }
  std::string Log() const {
    std::ifstream in(LogPath());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // User plus system CPU time so far.
  double CpuSeconds() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), {});
    std::istringstream fields(all.substr(all.rfind(')') + 2));  // after "pid (name) "
    std::string skip;
    for (int i = 3; i < 14; ++i)
      fields >> skip;
    long utime = 0, stime = 0;
    fields >> utime >> stime;
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  std::size_t RssBytes() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("VmRSS:", 0) == 0)
        return std::stoul(line.substr(6)) * 1024;
    }
    return 0;
  }

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
    ++n;
  return n;
}

TEST(GatewayLimitsProgram, NoBusyLoopAndANewClientGetsInWhenDescriptorsAreScarce) {
  ChildGateway gw(64);
  boost::asio::io_context ioc;
  std::vector<std::unique_ptr<boost::asio::ip::tcp::socket>> held;
  for (int i = 0; i < 150; ++i) {  // idle connections, more than the process may open
    auto s = std::make_unique<boost::asio::ip::tcp::socket>(ioc);
    s->connect({boost::asio::ip::make_address("127.0.0.1"), gw.Port()});
    held.push_back(std::move(s));
  }
  std::this_thread::sleep_for(500ms);
  const double before = gw.CpuSeconds();
  std::this_thread::sleep_for(3s);
  const double used = gw.CpuSeconds() - before;
  std::printf("[ descriptors scarce ] gateway CPU time over 3 s: %.2f s\n", used);
  EXPECT_LT(used, 0.6);  // a spinning accept loop uses the whole 3 s
  // Still served while all of them are held.
  EXPECT_EQ(px::testing::RawPost(gw.Port(), "/health", "", boost::beast::http::verb::get).status, 200);
  gw.Stop();
  const std::string log = gw.Log();
  EXPECT_EQ(Count(log, "open connections limited to 32 by the descriptor limit 64"), 1) << log;
  EXPECT_EQ(Count(log, "connection table full"), 1) << log;  // once per episode, not per connection
}

TEST(GatewayLimitsProgram, GroupFanOutMemoryStaysSmallAndComesBack) {
  // No quarantine: freed blocks go back at once, as without the sanitizer.
  ChildGateway gw(0, "quarantine_size_mb=0:thread_local_quarantine_size_kb=0:detect_leaks=0");
  Raw owner(gw.Port(), u"HOST#00000000000000A1", true);
  std::vector<std::unique_ptr<Raw>> members;
  for (int i = 0; i < 40; ++i) {
    members.push_back(std::make_unique<Raw>(gw.Port(), fromUtf8("HOST#M" + std::to_string(i))));
    ASSERT_EQ(members.back()->Call(u"Control")->isType(), px_Boolean);
  }
  owner.Call(u"Put", [&](TPxFunctionInfo& f) {
    TPxDataSet* p = f.NewDataSet(u"p");
    for (auto& m : members) {
      p->Append();
      p->setAsText(u"s", u"g");
      p->setAsText(u"user", m->User());
    }
  });
  for (auto& m : members)
    m->Call(u"Get");  // the join notices

  const std::size_t start = gw.RssBytes();
  std::atomic<bool> sampling{true};
  std::atomic<std::size_t> peak{start};
  std::thread sampler([&] {
    while (sampling) {
      peak = std::max(peak.load(), gw.RssBytes());
      std::this_thread::sleep_for(5ms);
    }
  });
  for (int round = 0; round < 2; ++round) {
    // 4 MB of zeros: a few KB on the wire once compressed.
    owner.Call(u"Put", [](TPxFunctionInfo& f) {
      TPxDataSet* p = f.NewDataSet(u"p");
      p->Append();
      p->setAsText(u"fn", u"g");
      p->setAsString(u"d", std::string(4u << 20, '\0'));
    });
    for (auto& m : members)
      m->Call(u"Get");
  }
  std::this_thread::sleep_for(1s);  // the relay hands memory back on its next tick
  sampling = false;
  sampler.join();
  const std::size_t end = gw.RssBytes();
  const double mb = 1024.0 * 1024.0;
  std::printf("[ fan-out ] gateway RSS start %.1f MB, peak %.1f MB, end %.1f MB\n", start / mb, peak / mb, end / mb);
  EXPECT_LT(peak - start, std::size_t{100} << 20);  // one copy per member would be 40 x 4 MB per round
  EXPECT_LT(end, start + start / 10 + (std::size_t{16} << 20));
}

}  // namespace
}  // namespace px
