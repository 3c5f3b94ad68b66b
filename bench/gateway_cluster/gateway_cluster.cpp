// One gateway against a three-node cluster behind HAProxy, in the same run, every client on
// TLS (see deployments.h). Prints a markdown table with the cluster's figure over the single
// gateway's for:
//   - relayed messages between two real gateway clients, 100 B and 64 KiB: latency of one
//     message at a time (median, p99) and the rate of a burst (messages/s, MB/s);
//   - idle logins: resident memory per login with N clients logged in, each holding a Get
//     (single: the gateway; cluster: the three nodes + Redis; HAProxy shown on its own).
// The goals: p99 at most 2x, memory per login at most 1.5x. The two deployments take turns
// in rounds, so a machine busy with other work slows both alike.
//
// Build the release preset (target bench_gateway_cluster), then run
//   build/release/bench/gateway_cluster/bench_gateway_cluster [options]
// --help lists the options. Needs PostgreSQL, Redis and HAProxy (scripts/setup installs them).
#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "../gateway_clients.h"
#include "../gateway_process.h"
#include "deployments.h"
#include "gateserver/log.h"
#include "gateserver/redis_link.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using px::bench::Deployment;

struct Options {
  int messages = 400;     // latency samples per deployment and size
  int rounds = 4;         // turns the deployments take
  int burstSmall = 1000;  // messages of one throughput burst
  int burstLarge = 60;
  int logins = 1000;
  std::string gateway = PEXALDO_GATEWAY_EXE;
  std::string baseline;  // another build's gateway, run as a second cluster for the messages
};

const char kHelp[] =
    "bench_gateway_cluster: one gateway against a three-node cluster (PostgreSQL, Redis, HAProxy)\n"
    "  --messages N     latency samples per deployment and message size [400]\n"
    "  --rounds N       turns the two deployments take for each figure [4]\n"
    "  --burst-small N  100-byte messages per throughput burst [1000]\n"
    "  --burst-large N  64 KiB messages per throughput burst [60]\n"
    "  --logins N       idle logged-in clients for the memory figures [1000]\n"
    "  --gateway PATH   the pexaldo-gateway program [the one built beside this benchmark]\n"
    "  --baseline PATH  also run the message figures on a cluster of this pexaldo-gateway\n"
    "                   (another build, e.g. main's), labelled \"before\", in the same rounds\n";

bool ParseOptions(int argc, char** argv, Options& o) {
  const std::map<std::string, int*> numbers = {{"--messages", &o.messages},
                                               {"--rounds", &o.rounds},
                                               {"--burst-small", &o.burstSmall},
                                               {"--burst-large", &o.burstLarge},
                                               {"--logins", &o.logins}};
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::cout << kHelp;
      std::exit(0);
    }
    if (i + 1 >= argc) {
      std::cerr << arg << " needs a value (--help lists the options)\n";
      return false;
    }
    const std::string value = argv[++i];
    if (arg == "--gateway" || arg == "--baseline") {
      (arg == "--gateway" ? o.gateway : o.baseline) = value;
      continue;
    }
    const auto it = numbers.find(arg);
    char* end = nullptr;
    const long n = it == numbers.end() ? 0 : std::strtol(value.c_str(), &end, 10);
    if (it == numbers.end() || *end != '\0' || n < 1 || n > 1000000) {
      std::cerr << "bad option " << arg << " " << value << " (--help lists the options)\n";
      return false;
    }
    *it->second = static_cast<int>(n);
  }
  return true;
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty())
    return NAN;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(static_cast<double>(v.size()) * p))];
}

// ---------------------------------------------------------------- messages

struct MessageFigures {
  std::vector<double> latencyMs;
  std::vector<double> burstPerSecond;  // one per burst
};

// `count` messages one at a time: from SendToUser to B's module.
void MeasureLatency(px::bench::Pair& pair, std::size_t bytes, int count, MessageFigures& out) {
  for (int i = 0; i < count; ++i) {
    const long want = pair.sink.Received() + 1;
    const auto t0 = Clock::now();
    pair.Send(bytes);
    if (!pair.sink.WaitFor(want, 30s))
      throw std::runtime_error("a message was lost");
    out.latencyMs.push_back(std::chrono::duration<double, std::milli>(pair.sink.last - t0).count());
  }
}

// `count` messages back to back: from the first SendToUser to the last arrival.
void MeasureBurst(px::bench::Pair& pair, std::size_t bytes, int count, MessageFigures& out) {
  const long want = pair.sink.Received() + count;
  const auto t0 = Clock::now();
  for (int i = 0; i < count; ++i)
    pair.Send(bytes);
  if (!pair.sink.WaitFor(want, 60s))
    throw std::runtime_error("messages of a burst were lost: " + std::to_string(want - pair.sink.Received()) + " of " +
                             std::to_string(count));
  out.burstPerSecond.push_back(count / std::chrono::duration<double>(pair.sink.last - t0).count());
}

// What a call to Redis was, from its slow-log entry: the router's operation (with "claim+" when
// it carried a session write) or the session step, else the command.
std::string CallKind(const px::gate::RedisReply& args) {
  std::vector<std::string> a;
  for (const auto& e : args.elements)
    a.push_back(e.str);
  if (a.empty())
    return "?";
  std::string cmd = a[0];
  std::transform(cmd.begin(), cmd.end(), cmd.begin(), ::tolower);
  if ((cmd != "evalsha" && cmd != "fcall") || a.size() < 3)
    return cmd;
  const std::size_t keys = std::strtoul(a[2].c_str(), nullptr, 10);
  const std::size_t at = 3 + keys;
  static const std::set<std::string> ops = {"start",  "get", "take",    "expire", "sweep",
                                            "unhold", "put", "refused", "end",    "stats"};
  if (at < a.size() && ops.contains(a[at]))
    return cmd + " " + a[at];
  if (at + 1 < a.size()) {
    const std::size_t skip = at + 2 + std::strtoul(a[at + 1].c_str(), nullptr, 10);
    if (skip < a.size() && ops.contains(a[skip]))
      return cmd + " claim+" + a[skip];
  }
  if (keys >= 1 && a[3].rfind("px:s:", 0) == 0)
    return cmd + (keys == 1 ? " session load" : keys == 5 ? " session commit" : " session, other");
  return cmd + " other (" + (keys ? a[3].substr(0, a[3].find(':', 3)) : "no keys") + ")";
}

// Where a cluster's message time goes: the commands Redis ran and its time in them.
struct RedisWork {
  std::map<std::string, long> calls;                  // a script's commands are counted beside it
  double cpuSeconds = 0;                              // of the Redis process
  std::map<std::string, std::vector<double>> callUs;  // time inside Redis per call kind (slow log)

  static RedisWork Now(const std::string& url) {
    RedisWork w;
    px::gate::RedisLink link(url);
    std::istringstream text(link.Command({"INFO", "commandstats"}).str + link.Command({"INFO", "cpu"}).str);
    for (std::string line; std::getline(text, line);) {
      // cmdstat_evalsha:calls=12,usec=345,...  used_cpu_user:0.123
      long calls = 0;
      double seconds = 0;
      char name[64] = {};
      if (std::sscanf(line.c_str(), "cmdstat_%63[^:]:calls=%ld", name, &calls) == 2)
        w.calls[name] = calls;
      else if (std::sscanf(line.c_str(), "used_cpu_%63[^:]:%lf", name, &seconds) == 2 &&
               (std::strcmp(name, "user") == 0 || std::strcmp(name, "sys") == 0))
        w.cpuSeconds += seconds;
    }
    return w;
  }
  // Every call from now on goes to the slow log, which Add reads.
  static void StartLog(const std::string& url) {
    px::gate::RedisLink link(url);
    link.Pipeline({{"CONFIG", "SET", "slowlog-log-slower-than", "0"},
                   {"CONFIG", "SET", "slowlog-max-len", "1000000"},
                   {"SLOWLOG", "RESET"}});
  }
  void Add(const RedisWork& later, const RedisWork& earlier, const std::string& url) {
    for (const auto& [name, n] : later.calls) {
      const auto it = earlier.calls.find(name);
      calls[name] += n - (it == earlier.calls.end() ? 0 : it->second);
    }
    cpuSeconds += later.cpuSeconds - earlier.cpuSeconds;
    px::gate::RedisLink link(url);
    // id, time, microseconds, arguments, ...
    for (const auto& entry : link.Command({"SLOWLOG", "GET", "-1"}).elements) {
      if (entry.elements.size() >= 4)
        callUs[CallKind(entry.elements[3])].push_back(static_cast<double>(entry.elements[2].integer));
    }
    link.Command({"CONFIG", "SET", "slowlog-log-slower-than", "10000"});
  }
};

// ---------------------------------------------------------------- idle logins

struct MemoryFigures {
  int ready = 0, failed = 0;
  std::vector<std::pair<std::string, long>> before, after;  // KiB per process, counted ones first
  std::size_t counted = 0;
  // withShown: the balancer too.
  double KiBPerLogin(bool withShown = false) const {
    long delta = 0;
    for (std::size_t i = 0; i < (withShown ? after.size() : counted); ++i)
      delta += after[i].second - before[i].second;
    return ready > 0 ? static_cast<double>(delta) / ready : NAN;
  }
};

std::vector<std::pair<std::string, long>> Sample(const Deployment& d) {
  std::vector<std::pair<std::string, long>> out;
  for (const auto& list : {d.Counted(), d.Shown()})
    for (const auto& p : list)
      out.emplace_back(p.name, px::bench::RssKiB(p.pid));
  return out;
}

MemoryFigures MeasureLogins(const Deployment& d, int logins) {
  MemoryFigures m;
  m.counted = d.Counted().size();
  m.before = Sample(d);
  boost::asio::io_context ioc;
  auto tls = px::MakeTlsClientContext(px::testing::TestTls().caFile);
  std::atomic<int> ready = 0, failed = 0;
  std::vector<std::shared_ptr<px::bench::LoadClient>> clients;
  for (int i = 0; i < logins; ++i)
    clients.push_back(std::make_shared<px::bench::LoadClient>(ioc, tls.get(), d.Port(), i, ready, failed));
  auto work = boost::asio::make_work_guard(ioc);
  std::thread io([&] { ioc.run(); });
  // At most ~150 on their way in at once, as clients arrive in life, not one storm of handshakes.
  const auto until = Clock::now() + 300s;
  for (int i = 0; i < logins; ++i) {
    boost::asio::post(ioc, [c = clients[i]] { c->Start(); });
    while (ready + failed < i - 150 && Clock::now() < until)
      std::this_thread::sleep_for(10ms);
  }
  while (ready + failed < logins && Clock::now() < until)
    std::this_thread::sleep_for(50ms);
  std::this_thread::sleep_for(2s);  // the last Gets reach their nodes and are held
  m.after = Sample(d);
  m.ready = ready;
  m.failed = failed;
  boost::asio::post(ioc, [&] {
    for (auto& c : clients)
      c->Close();
  });
  work.reset();
  io.join();
  return m;
}

// ---------------------------------------------------------------- report

std::string Fixed(double v, int decimals) {
  if (std::isnan(v))
    return "-";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

struct Row {
  std::string figure;
  double single, cluster;
  int decimals;
  std::string goal;     // on the ratio
  double before = NAN;  // the baseline cluster's, when run
};

void PrintTable(const std::vector<Row>& rows, bool withBefore) {
  std::cout << "\n| figure | single | cluster | cluster/single |"
            << (withBefore ? " cluster before | before/single |" : "") << " goal |\n|---|---:|---:|---:|"
            << (withBefore ? "---:|---:|" : "") << "---|\n";
  for (const auto& r : rows) {
    const auto ratio = [&](double v) { return r.single > 0 ? v / r.single : NAN; };
    std::cout << "| " << r.figure << " | " << Fixed(r.single, r.decimals) << " | " << Fixed(r.cluster, r.decimals)
              << " | " << Fixed(ratio(r.cluster), 2) << " | ";
    if (withBefore)
      std::cout << Fixed(r.before, r.decimals) << " | " << Fixed(ratio(r.before), 2) << " | ";
    std::cout << r.goal << " |\n";
  }
}

void PrintProcesses(const Deployment& d, const MemoryFigures& m) {
  std::cout << "- " << d.Name() << ": " << m.ready << " logins held a Get, " << m.failed << " failed;";
  for (std::size_t i = 0; i < m.after.size(); ++i) {
    std::cout << " " << m.after[i].first << " " << m.before[i].second << " -> " << m.after[i].second << " KiB"
              << (i < m.counted ? "" : " (not counted)") << (i + 1 < m.after.size() ? "," : "\n");
  }
}

int Run(const Options& o) {
  px::gate::SetLogEnabled(false);
  const auto dir = px::bench::TempDir();
  // Each part on fresh processes: what the message runs leave behind is no login's, and
  // departing logins would still cost the cluster work during the message runs.
  auto start = [&](const char* part, bool withBefore) {
    std::cerr << part << ": starting the single gateway and the cluster (work folder " << dir.string() << ")\n";
    std::vector<std::unique_ptr<Deployment>> d;
    d.push_back(std::make_unique<px::bench::SingleGateway>(o.gateway, dir));
    d.push_back(std::make_unique<px::bench::GatewayCluster>(o.gateway, dir));
    if (withBefore)
      d.push_back(std::make_unique<px::bench::GatewayCluster>(o.baseline, dir, "before"));
    std::this_thread::sleep_for(1s);  // start-up work done
    return d;
  };

  const bool withBefore = !o.baseline.empty();
  auto deployments = start("messages", withBefore);
  const std::size_t sizes[] = {100, 64 * 1024};
  std::map<std::pair<std::size_t, int>, MessageFigures> messages;  // (size, deployment)
  std::map<std::pair<std::size_t, int>, RedisWork> redisWork;      // latency runs of the clusters
  std::vector<std::unique_ptr<px::bench::Pair>> pairs;
  for (auto& d : deployments)
    pairs.push_back(std::make_unique<px::bench::Pair>(d->Port(), px::testing::TestTls().caFile));
  for (const std::size_t bytes : sizes) {
    const int burst = bytes > 1000 ? o.burstLarge : o.burstSmall;
    for (std::size_t d = 0; d < pairs.size(); ++d) {  // warm-up: connections, caches, allocator
      MessageFigures ignored;
      MeasureLatency(*pairs[d], bytes, 20, ignored);
    }
    for (int round = 0; round < o.rounds; ++round) {
      std::cerr << bytes << " B messages, round " << round + 1 << " of " << o.rounds << "\n";
      for (std::size_t d = 0; d < pairs.size(); ++d) {
        auto& f = messages[{bytes, static_cast<int>(d)}];
        try {
          const std::string redis = deployments[d]->RedisUrl();
          const RedisWork before = redis.empty() ? RedisWork() : RedisWork::Now(redis);
          if (!redis.empty())
            RedisWork::StartLog(redis);
          MeasureLatency(*pairs[d], bytes, std::max(1, o.messages / o.rounds), f);
          if (!redis.empty())
            redisWork[{bytes, static_cast<int>(d)}].Add(RedisWork::Now(redis), before, redis);
          MeasureBurst(*pairs[d], bytes, burst, f);
        } catch (const std::runtime_error& e) {
          throw std::runtime_error(deployments[d]->Name() + ", " + std::to_string(bytes) + " B: " + e.what());
        }
      }
    }
  }
  pairs.clear();
  deployments.clear();

  deployments = start("idle logins", false);
  std::vector<MemoryFigures> memory;
  for (auto& d : deployments) {
    std::cerr << d->Name() << ": logging in " << o.logins << " idle clients\n";
    memory.push_back(MeasureLogins(*d, o.logins));
  }

  std::vector<Row> rows;
  for (const std::size_t bytes : sizes) {
    const std::string size = bytes > 1000 ? "64 KiB" : "100 B";
    const auto& s = messages[{bytes, 0}];
    const auto& c = messages[{bytes, 1}];
    const auto& b = messages[{bytes, 2}];  // empty without a baseline: NAN
    const double sRate = Percentile(s.burstPerSecond, 0.5), cRate = Percentile(c.burstPerSecond, 0.5),
                 bRate = Percentile(b.burstPerSecond, 0.5);
    rows.push_back({size + " latency median (ms)", Percentile(s.latencyMs, 0.5), Percentile(c.latencyMs, 0.5), 2, "",
                    Percentile(b.latencyMs, 0.5)});
    rows.push_back({size + " latency p99 (ms)", Percentile(s.latencyMs, 0.99), Percentile(c.latencyMs, 0.99), 2,
                    "at most 2", Percentile(b.latencyMs, 0.99)});
    rows.push_back({size + " throughput (messages/s)", sRate, cRate, 0, "", bRate});
    rows.push_back({size + " throughput (MB/s)", sRate * bytes / 1e6, cRate * bytes / 1e6, 2, "", bRate * bytes / 1e6});
  }
  const double sKiB = memory[0].KiBPerLogin(), cKiB = memory[1].KiBPerLogin();
  rows.push_back({"memory per idle login (KiB)", sKiB, cKiB, 1, "at most 1.5"});
  rows.push_back({"idle logins per GiB", 1024.0 * 1024.0 / sKiB, 1024.0 * 1024.0 / cKiB, 0, ""});
  rows.push_back(
      {"memory per idle login, HAProxy too (KiB)", memory[0].KiBPerLogin(true), memory[1].KiBPerLogin(true), 1, ""});

  std::cout << "\nRelayed messages: " << o.messages << " latency samples and " << o.rounds
            << " bursts per size and deployment; idle logins: " << o.logins << ".\n"
            << "Memory counts the resident set of the gateway (single) or of the three nodes and Redis\n"
            << "(cluster) with the logins held, less the same before; PostgreSQL is not counted, HAProxy (which\n"
            << "holds the cluster's TLS connections) only in the last row.\n";
  PrintTable(rows, withBefore);
  std::cout << "\nResident memory before -> with the logins:\n";
  for (std::size_t d = 0; d < deployments.size(); ++d)
    PrintProcesses(*deployments[d], memory[d]);
  std::cout << "\nRedis work per message of the cluster's latency runs (one message at a time; includes the nodes'"
               " background passes):\n";
  for (const auto& [key, w] : redisWork) {
    const auto [bytes, d] = key;
    const double n = static_cast<double>(messages[key].latencyMs.size());
    std::cout << "- " << (d == 2 ? "before, " : "") << bytes << " B: " << Fixed(w.cpuSeconds * 1e6 / n, 0)
              << " us of Redis CPU; commands:";
    for (const auto& [name, calls] : w.calls)
      if (calls > 0)
        std::cout << " " << name << " " << Fixed(calls / n, 1);
    std::cout << "\n  time inside Redis per call (slow log): calls per message, median and p99 us:";
    for (const auto& [kind, us] : w.callUs)
      std::cout << "\n    " << kind << ": " << Fixed(us.size() / n, 1) << ", " << Fixed(Percentile(us, 0.5), 0) << ", "
                << Fixed(Percentile(us, 0.99), 0);
    std::cout << "\n";
  }
  deployments.clear();
  std::filesystem::remove_all(dir);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!ParseOptions(argc, argv, o))
    return 2;
  try {
    return Run(o);
  } catch (const std::exception& e) {
    std::cerr << "bench_gateway_cluster: " << e.what() << "\n";
    return 1;
  }
}
