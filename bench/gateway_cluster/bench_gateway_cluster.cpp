// Relayed messages between two gateway clients through a three-node cluster (PostgreSQL,
// Redis, HAProxy balancing every request round-robin) beside the same through one gateway,
// in the same run: latency (median, p99) of one message at a time and the rate of a burst.
// The figure to read is the cluster's over the single gateway's (goal: p99 at most 2x).
//
//   bench_gateway_cluster [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include "gateserver/test_cluster.h"
#include "gateway_clients.h"
#include "gateway_fixture.h"

namespace {

using px::bench::Pair;
using px::bench::Report;

enum Topology { kSingle = 0, kCluster = 1 };

// The cluster of the benchmark process, plain HTTP like the single gateway.
px::testing::TestCluster& TheCluster() {
  static const std::filesystem::path dir = px::bench::TempDir();
  static px::testing::TestCluster cluster(px::gate::GatewayConfig{}, dir);
  return cluster;
}

std::uint16_t PortOf(const benchmark::State& state) {
  return state.range(0) == kCluster ? TheCluster().Port() : px::bench::TheServer().port;
}

// One 100-byte message at a time, A to B: latency from SendToUser to arrival.
void BM_RelayLatency(benchmark::State& state) {
  Pair p(PortOf(state));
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

// 1000 messages back to back, A to B; rate of arrival.
void BM_RelayThroughput(benchmark::State& state) {
  Pair p(PortOf(state));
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

BENCHMARK(BM_RelayLatency)->ArgName("cluster")->Arg(kSingle)->Arg(kCluster)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_RelayThroughput)->ArgName("cluster")->Arg(kSingle)->Arg(kCluster)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
