// Soak run: N clients log in, exchange messages and log out again and again
// against a pexaldo-gateway child process for a while; the gateway's resident
// memory and open descriptors are reported at the start, at the peak and at the
// end (the goal: the end within 10% of the start). "warm" is taken after the
// first tenth of the run: code pages, the store's cache and the allocator's
// arenas in use by then are the working set, not growth.
//
//   gateway_soak [--clients N] [--seconds S] [--gateway PATH]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "rpc/client_module.h"
#include "secrets/login_info_check.h"
#include "secrets/login_password.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One reading of the gateway: rss in bytes (VmRSS is given in KiB, hence the factor 1024) and fds
// as the number of entries under /proc/PID/fd. Both stay zero when the process or its files cannot
// be read.
struct Sample {
  std::size_t rss = 0, fds = 0;
};

Sample Measure(pid_t pid) {
  Sample s;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0)
      s.rss = std::stoul(line.substr(6)) * 1024;
  }
  // The error_code overload ends the count quietly instead of throwing when the process exits or
  // the directory cannot be opened mid-scan.
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++s.fds;
  }
  return s;
}

pid_t StartGateway(const std::string& exe, const std::string& db, std::uint16_t& port) {
  int out[2];
  if (pipe(out) != 0)
    return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    freopen("/dev/null", "w", stderr);
    // Every client comes from this one machine: the per-address limits are lifted.
    execl(exe.c_str(), exe.c_str(), "--port", "0", "--db", db.c_str(), "--long-poll", "1", "--max-connections", "10000",
          "--max-connections-per-address", "10000", "--max-pending-sessions-per-address", "10000",
          static_cast<char*>(nullptr));
    // Reached only if execl fails; the parent then reads end of file and returns -1.
    _exit(127);
  }
  // The parent's copy of the write end must close, or fgets would never see end of file when the
  // child dies silently.
  close(out[1]);
  FILE* f = fdopen(out[0], "r");
  // Zero-filled so that text is empty, and the prefix check fails, when fgets reads nothing.
  char line[256] = {};
  const bool ok = fgets(line, sizeof line, f) != nullptr;
  fclose(f);
  const std::string text(line);
  if (!ok || text.rfind("listening on ", 0) != 0)
    return -1;
  port = static_cast<std::uint16_t>(std::stoi(text.substr(text.rfind(':') + 1)));
  return pid;
}

// Zero-padded to 11 digits, so 42 gives "HOST#SOAK00000000042". The same index always gives the
// same name, which lets any client address another by index.
std::u16string NameOf(int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "HOST#SOAK%011d", i);
  return px::fromUtf8(buf);
}

// Shared by every client thread, hence atomic.
struct Counters {
  std::atomic<long> cycles{0}, messages{0}, failures{0};
};

// One client: log in, send a message to another client, collect its news, log
// out; again until the deadline.
void RunClient(int index, int clients, std::uint16_t port, Clock::time_point deadline, Counters& counters) {
  const std::u16string user = NameOf(index);
  // Worked out once per thread and reused for every login and logout cycle.
  const std::u16string pwd =
      px::secrets::LoginPassword(user, *px::secrets::ParseAesKeyHex(px::secrets::kDefaultLoginKeyHex));
  // Seeded by the index, so each client's sequence of login ids, targets and payload sizes repeats
  // from run to run.
  std::mt19937 rng(static_cast<unsigned>(index));
  while (Clock::now() < deadline) {
    try {
      // A fresh module each cycle, so every cycle logs in anew; after an exception it is destroyed
      // with the try block.
      px::TPxClientModule m;
      m.setServer("127.0.0.1", std::to_string(port));
      m.setTimeout(30s);
      m.setModuleFileName("$rdgate");
      m.setEncryptionKey(16);
      m.setForceEncryption(true);
      m.setSecureKey("6F1C2A9E-3B7D-4E5A-9C81-2D4F7A0B3E65");
      m.setAutoLogin(true);
      m.setCompression(px::cFast);
      // Runs whenever the module logs in automatically. The rng draw makes each login id distinct,
      // and the captured user, pwd and rng outlive the module.
      m.OnLogin = [&](px::TPxHttpConnection*, px::TPxValue* data) {
        auto* f = data->NewFunction(u"Login");
        f->setAsText(u"user", user);
        f->setAsText(u"pwd", pwd);
        f->setAsString(u"id", "SOAK" + std::to_string(index) + "-" + std::to_string(rng()));
        auto* info = f->NewRecord(u"info");
        info->setAsString(u"ClientFamily", "HOST");
        info->setAsText(u"DisplayName", u"soak");
        px::secrets::SetLoginInfoCheckSum(*info);
      };
      // The first call of a cycle, which triggers the automatic login.
      m.Prepare(u"Control");
      m.Execute(30s);
      for (int round = 0; round < 5 && Clock::now() < deadline; ++round) {
        auto* put = m.Prepare(u"Put");
        px::TPxDataSet* p = put->NewDataSet(u"p");
        p->Append();
        // The target can be the sender itself, since the draw covers every index.
        p->setAsText(u"to", NameOf(static_cast<int>(rng() % static_cast<unsigned>(clients))));
        // Between 512 and 4607 bytes of one letter, which changes with the round.
        p->setAsString(u"d", std::string(512 + rng() % 4096, static_cast<char>('a' + round)));
        m.Execute(30s);
        m.Prepare(u"Get");
        m.Execute(30s);
        counters.messages++;
      }
      auto* out = m.Prepare(u"Logout");
      out->setAsText(u"user", user);
      out->setAsText(u"pwd", pwd);
      m.Execute(30s);
      counters.cycles++;
    } catch (const std::exception&) {
      // The pause keeps a failing gateway from being hammered in a tight retry loop.
      counters.failures++;
      std::this_thread::sleep_for(200ms);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  int clients = 1000, seconds = 600;
  std::string exe = PEXALDO_GATEWAY_EXE;
  // Flags come in pairs; a trailing flag without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--clients"))
      clients = std::max(1, std::atoi(argv[i + 1]));
    else if (!std::strcmp(argv[i], "--seconds"))
      seconds = std::max(1, std::atoi(argv[i + 1]));
    else if (!std::strcmp(argv[i], "--gateway"))
      exe = argv[i + 1];
    else
      return std::fprintf(stderr, "usage: gateway_soak [--clients N] [--seconds S] [--gateway PATH]\n"), 2;
  }
  char dir[] = "/tmp/pexaldo-soak-XXXXXX";
  if (!mkdtemp(dir))
    return 1;
  std::uint16_t port = 0;
  const pid_t gw = StartGateway(exe, std::string(dir) + "/soak.db", port);
  if (gw < 0)
    return std::fprintf(stderr, "the gateway did not start\n"), 1;

  // Lets the gateway settle before the start reading.
  std::this_thread::sleep_for(1s);
  const Sample start = Measure(gw);
  // A warm rss of zero means that reading has not been taken yet.
  Sample peak = start, warm;
  // A tenth of the run: with 600 seconds, warm is the first sample after 60 seconds.
  const auto warmAt = Clock::now() + std::chrono::seconds(seconds) / 10;
  Counters counters;
  const auto deadline = Clock::now() + std::chrono::seconds(seconds);
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i)
    threads.emplace_back(RunClient, i, clients, port, deadline, std::ref(counters));
  while (Clock::now() < deadline) {
    const Sample s = Measure(gw);
    if (warm.rss == 0 && Clock::now() >= warmAt)
      warm = s;
    // The peak is only as fine as the 250 ms sampling below.
    peak.rss = std::max(peak.rss, s.rss);
    peak.fds = std::max(peak.fds, s.fds);
    std::this_thread::sleep_for(250ms);
  }
  for (auto& t : threads)
    t.join();
  std::this_thread::sleep_for(3s);  // closing connections and the relay's memory hand-back
  const Sample end = Measure(gw);
  kill(gw, SIGTERM);
  waitpid(gw, nullptr, 0);
  std::filesystem::remove_all(dir);

  const double mb = 1024.0 * 1024.0;
  std::printf("gateway soak: %d clients, %d s: %ld login cycles, %ld messages, %ld failed cycles\n", clients, seconds,
              counters.cycles.load(), counters.messages.load(), counters.failures.load());
  std::printf("%-6s %10s %6s\n", "", "RSS MB", "fds");
  std::printf("%-6s %10.1f %6zu\n", "start", start.rss / mb, start.fds);
  std::printf("%-6s %10.1f %6zu\n", "warm", warm.rss / mb, warm.fds);
  std::printf("%-6s %10.1f %6zu\n", "peak", peak.rss / mb, peak.fds);
  std::printf("%-6s %10.1f %6zu\n", "end", end.rss / mb, end.fds);
  const double ratio = static_cast<double>(end.rss) / static_cast<double>(start.rss);
  std::printf("end/start RSS %.2f, end/warm RSS %.2f (goal <= 1.10), fds %zu -> %zu\n", ratio,
              static_cast<double>(end.rss) / static_cast<double>(std::max<std::size_t>(1, warm.rss)), start.fds,
              end.fds);
  return 0;
}
