// Shared by the gateway benchmarks: one in-process gateway on a free loopback port with a
// throw-away database, and the latency report every timing loop ends with.
#pragma once

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <vector>

#include "gateserver/gateway.h"
#include "gateserver/log.h"
#include "gateway_process.h"

namespace px::bench {

struct Server {
  std::filesystem::path dir = TempDir();
  std::unique_ptr<px::gate::Gateway> gw;
  std::uint16_t port = 0;
  Server() {
    px::gate::SetLogEnabled(false);
    px::gate::GatewayConfig cfg;
    cfg.port = 0;
    cfg.dbPath = (dir / "bench.db").string();
    gw = std::make_unique<px::gate::Gateway>(cfg);
    port = gw->Start().port();
  }
  ~Server() {
    gw.reset();
    std::filesystem::remove_all(dir);
  }
};

// The one gateway of the benchmark process.
inline Server& TheServer() {
  static Server s;
  return s;
}

// Median and p99 of the samples (microseconds), and the rate of perIteration items per iteration.
inline void Report(benchmark::State& state, std::vector<double>& micros, std::size_t perIteration = 1) {
  std::sort(micros.begin(), micros.end());
  if (micros.empty())
    return;
  state.counters["median_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
  state.counters["per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * perIteration), benchmark::Counter::kIsRate);
}

// The baseline of every gateway figure: a plain GET /health round trip on one keep-alive connection.
inline void BM_PlainHttpRequest(benchmark::State& state) {
  namespace beast = boost::beast;
  namespace http = beast::http;
  namespace net = boost::asio;
  Server& s = TheServer();
  net::io_context ioc;
  beast::tcp_stream stream(ioc);
  stream.connect(net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), s.port));
  stream.socket().set_option(net::ip::tcp::no_delay(true));
  beast::flat_buffer buf;
  std::vector<double> micros;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    http::request<http::empty_body> req{http::verb::get, "/health", 11};
    req.set(http::field::host, "127.0.0.1");
    http::write(stream, req);
    http::response<http::string_body> res;
    http::read(stream, buf, res);
    benchmark::DoNotOptimize(res);
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  Report(state, micros);
}

}  // namespace px::bench
