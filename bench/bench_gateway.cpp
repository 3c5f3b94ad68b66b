// Messages between two gateway clients through the gateway on loopback, and the
// gateway's memory with many idle logged-in clients, each beside a baseline of
// the same run: the loopback HTTP round trip (GET /health) and the idle
// gateway's resident memory.
//
// The memory run starts the pexaldo-gateway program and logs in 1000 clients
// from one thread with an asynchronous client that speaks the real protocol
// (HELLO, START, encrypted Login, Control, then a held Get).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <filesystem>
#include <thread>

#include "gateway_clients.h"
#include "gateway_fixture.h"
#include "gateway_process.h"

namespace {

using namespace std::chrono_literals;
namespace net = boost::asio;
using px::bench::BM_PlainHttpRequest;
using px::bench::GatewayProcess;
using px::bench::LoadClient;
using px::bench::Pair;
using px::bench::Report;
using px::bench::RssKiB;
using px::bench::TempDir;
using px::bench::TheServer;

// One 100-byte message at a time, A to B: latency from SendToUser to arrival.
void BM_MessageLatency(benchmark::State& state) {
  Pair p(TheServer().port);
  std::vector<double> micros;
  long sent = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    p.Send();
    if (!p.sink.WaitFor(++sent, 10s)) {
      state.SkipWithError("message lost");
      break;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(p.sink.last - t0).count());
  }
  Report(state, micros);
}

// 1000 messages sent back to back, A to B; rate of arrival.
void BM_MessageThroughput(benchmark::State& state) {
  Pair p(TheServer().port);
  constexpr int kBurst = 1000;
  long sent = 0;
  std::vector<double> micros;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kBurst; ++i)
      p.Send();
    sent += kBurst;
    if (!p.sink.WaitFor(sent, 30s)) {
      state.SkipWithError("messages lost");
      break;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(p.sink.last - t0).count() / kBurst);
  }
  Report(state, micros, kBurst);
}

// ---------------------------------------------------------------- memory

void BM_IdleClientsMemory(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  for (auto _ : state) {
    const auto dir = TempDir();
    {
      GatewayProcess gw(
          // Every client comes from this machine: the per-address limits are lifted.
          {PEXALDO_GATEWAY_EXE, "--port", "0", "--db", (dir / "mem.db").string(), "--max-connections", "5000",
           "--max-connections-per-address", "5000", "--max-pending-sessions-per-address", "5000"},
          (dir / "gateway.log").string());
      std::this_thread::sleep_for(200ms);
      const long before = RssKiB(gw.Pid());
      net::io_context ioc;
      std::atomic<int> ready = 0, failed = 0;
      std::vector<std::shared_ptr<LoadClient>> all;
      for (int i = 0; i < clients; ++i) {
        all.push_back(std::make_shared<LoadClient>(ioc, nullptr, gw.Port(), i, ready, failed));
        all.back()->Start();
      }
      const auto until = std::chrono::steady_clock::now() + 120s;
      while (ready < clients && std::chrono::steady_clock::now() < until)
        ioc.run_for(50ms);
      ioc.run_for(300ms);  // the last Gets reach the gateway and are held
      const long after = RssKiB(gw.Pid());
      state.counters["clients_ready"] = ready.load();
      state.counters["rss_idle_gateway_KiB"] = static_cast<double>(before);
      state.counters["rss_with_clients_KiB"] = static_cast<double>(after);
      state.counters["KiB_per_client"] = static_cast<double>(after - before) / clients;
      state.counters["ratio_to_idle"] = static_cast<double>(after) / static_cast<double>(before);
    }
    std::filesystem::remove_all(dir);
  }
}

BENCHMARK(BM_PlainHttpRequest)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_MessageLatency)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_MessageThroughput)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_IdleClientsMemory)->Arg(1000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
