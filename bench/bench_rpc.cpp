// Round trips between one client and the gateway on loopback: a small encrypted
// remote call (handshake and login done once, outside the timing) beside a plain
// unencrypted HTTP request to the same server. Reported: calls per second and the
// median and p99 round-trip latency of each; the ratio of the two is the figure.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <vector>

#include "gateway_fixture.h"
#include "rpc/client_module.h"
#include "secrets/login_info_check.h"
#include "secrets/login_password.h"

namespace {

using namespace std::chrono_literals;
using px::bench::BM_PlainHttpRequest;
using px::bench::Report;
using px::bench::Server;
using px::bench::TheServer;

void BM_EncryptedCall(benchmark::State& state) {
  Server& s = TheServer();
  const std::u16string user = u"HOST#BE0C11AB22CD33";
  px::TPxClientModule m;
  m.setServer("127.0.0.1", std::to_string(s.port));
  m.setModuleFileName("/$rdgate");
  m.setHyperThreading(true);
  m.setEncryptionKey(16);
  m.setForceEncryption(true);
  m.setSecureKey("6F1C2A9E-3B7D-4E5A-9C81-2D4F7A0B3E65");
  m.setAutoLogin(true);
  const std::u16string pwd =
      px::secrets::LoginPassword(user, *px::secrets::ParseAesKeyHex(px::secrets::kDefaultLoginKeyHex));
  m.OnLogin = [&](px::TPxHttpConnection*, px::TPxValue* data) {
    auto* f = data->NewFunction(u"Login");
    f->setAsText(u"user", user);
    f->setAsText(u"pwd", pwd);
    f->setAsString(u"id", "BENCH");
  };
  m.Prepare(u"FindRID")->setAsText(u"HID", user);
  m.Execute(10s);  // handshake and login

  std::vector<double> micros;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    m.Prepare(u"FindRID")->setAsText(u"HID", user);
    auto r = m.Execute(10s);
    benchmark::DoNotOptimize(r);
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  Report(state, micros);
}


BENCHMARK(BM_PlainHttpRequest)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_EncryptedCall)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
