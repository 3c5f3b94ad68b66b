// Messages between two gateway clients through the gateway on loopback, and the
// gateway's memory with many idle logged-in clients, each beside a baseline of
// the same run: the loopback HTTP round trip (GET /health) and the idle
// gateway's resident memory.
//
// The memory run starts the pexaldo-gateway program and logs in 1000 clients
// from one thread with an asynchronous client that speaks the real protocol
// (HELLO, START, encrypted Login, Control, then a held Get).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <thread>

#include "gateway_fixture.h"
#include "gateway/gate_client.h"
#include "rpc/call_framing.h"
#include "secrets/login_info_check.h"
#include "secrets/login_password.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using px::bench::BM_PlainHttpRequest;
using px::bench::Report;
using px::bench::Server;
using px::bench::TempDir;
using px::bench::TheServer;

const char kSecureKey[] = "6F1C2A9E-3B7D-4E5A-9C81-2D4F7A0B3E65";

std::u16string Password(const std::u16string& user) {
  return px::secrets::LoginPassword(user, *px::secrets::ParseAesKeyHex(px::secrets::kDefaultLoginKeyHex));
}

// ---------------------------------------------------------------- baseline


// ---------------------------------------------------------------- messages

// Notes the arrival time of each message.
class Sink : public px::TPxPModule {
 public:
  ~Sink() override { setClient(nullptr); }
  void DoDataFromUser(px::TPxHttpConnection*, const px::PxText&, px::TPxFunctionInfo&) override {
    std::lock_guard lock(mu);
    ++received;
    last = std::chrono::steady_clock::now();
    cv.notify_all();
  }
  bool WaitFor(long count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, timeout, [&] { return received >= count; });
  }
  std::mutex mu;
  std::condition_variable cv;
  long received = 0;
  std::chrono::steady_clock::time_point last;
};

struct Pair {
  std::unique_ptr<px::TPxHttpGateClient> a, b;
  Sink sink;
  std::uint64_t seed = 1;
  const std::u16string userA = u"HOST#BE0C11AB22CD01", userB = u"HOST#BE0C11AB22CD02";

  Pair(std::uint16_t port) {
    a = Make(port, userA, false);
    b = Make(port, userB, true);
    sink.setClient(b.get());
    a->setActive(true);
    b->setActive(true);
    const auto until = std::chrono::steady_clock::now() + 10s;
    while ((!a->Active() || !b->Active()) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(100ms);  // start calls answered, Get loops running
  }
  ~Pair() { sink.setClient(nullptr); }

  std::unique_ptr<px::TPxHttpGateClient> Make(std::uint16_t port, const std::u16string& user, bool visible) {
    auto c = std::make_unique<px::TPxHttpGateClient>();
    c->setGateAddr("127.0.0.1");
    c->setGatePort(std::to_string(port));
    c->setDataEncrypt(16);
    c->setDataForceEncrypt(true);
    c->setDataSecureKey(px::fromUtf8(kSecureKey));
    c->setLoginUserName(user);
    c->setLoginPassword(Password(user));
    c->setUserVisible(visible);
    c->setUserNotify(true);
    return c;
  }

  // 100 bytes that do not compress away, different in every message.
  void Send() {
    std::string text(100, ' ');
    for (char& c : text) {
      seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
      c = static_cast<char>(33 + (seed >> 33) % 94);
    }
    auto m = std::make_unique<px::TPxFunctionInfo>(u"chat");
    m->setAsString(u"text", text);
    a->SendToUser(nullptr, userB, std::move(m));
  }
};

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
    for (int i = 0; i < kBurst; ++i) p.Send();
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

long RssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

struct GatewayProcess {
  pid_t pid = -1;
  std::uint16_t port = 0;
  std::filesystem::path dir = TempDir();

  GatewayProcess() {
    int out[2];
    if (pipe(out) != 0) std::abort();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    const std::string db = (dir / "mem.db").string();
    std::vector<std::string> args = {PEXALDO_GATEWAY_EXE, "--port", "0", "--db", db, "--max-connections", "5000"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) std::abort();
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    port = static_cast<std::uint16_t>(std::stoi(line.substr(line.rfind(':') + 1)));
  }
  ~GatewayProcess() {
    kill(pid, SIGTERM);
    int status;
    waitpid(pid, &status, 0);
    std::filesystem::remove_all(dir);
  }
};

// One idle client: handshake, login, "Control", then a Get held by the gateway.
class LoadClient : public std::enable_shared_from_this<LoadClient> {
 public:
  LoadClient(net::io_context& ioc, std::uint16_t port, int n, int& ready)
      : stream_(ioc), port_(port), ready_(ready), crypt_(16) {
    char hid[32];
    std::snprintf(hid, sizeof hid, "HOST#LOAD%011d", n);
    user_ = px::fromUtf8(hid);
  }
  void Start() {
    auto self = shared_from_this();
    stream_.async_connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port_),
                          [self](beast::error_code ec) {
                            if (!ec) self->Step();
                          });
  }

 private:
  void Send(const std::string& query, std::string body) {
    req_ = {http::verb::post, "/$rdgate?" + query, 11};
    req_.set(http::field::host, "127.0.0.1");
    req_.body() = std::move(body);
    req_.prepare_payload();
    auto self = shared_from_this();
    http::async_write(stream_, req_, [self](beast::error_code ec, std::size_t) {
      if (ec) return;
      self->res_ = {};
      http::async_read(self->stream_, self->buf_, self->res_, [self](beast::error_code e, std::size_t) {
        if (!e) self->Answer();
      });
    });
  }
  std::string Call(const char16_t* fn, const std::function<void(px::TPxFunctionInfo&)>& fill) {
    px::TPxValue v;
    fill(*v.NewFunction(fn));
    std::string text;
    px::AppendCallCode(v, text);
    return crypt_.EncryptRequest(text, false);
  }
  void Step() {
    switch (step_) {
      case 0: return Send("ID=NEW&ACTION=HELLO", crypt_.MakeHello(kSecureKey));
      case 1: return Send("ID=" + id_ + "&ACTION=START", crypt_.MakeStart());
      case 2:
        return Send("ID=" + id_, Call(u"Login", [&](px::TPxFunctionInfo& f) {
                      f.setAsText(u"user", user_);
                      f.setAsText(u"pwd", Password(user_));
                      f.setAsString(u"id", "LOAD");
                    }));
      case 3: return Send("ID=" + id_, Call(u"Control", [](px::TPxFunctionInfo& f) { f.setAsBoolean(u"on", true); }));
      case 4:
        ++ready_;
        return Send("ID=" + id_, Call(u"Get", [](px::TPxFunctionInfo& f) { f.setAsInteger(u"x", 1); }));
      default: return;  // an answered Get: stay idle
    }
  }
  void Answer() {
    if (res_.result_int() != 200) return;
    if (step_ == 0) {
      std::string cookie(res_[http::field::set_cookie]);
      id_ = cookie.substr(3, cookie.find(';') - 3);
      if (crypt_.ReadHelloAnswer(res_.body()) != px::CryptStep::Ok) return;
    } else if (step_ == 1) {
      if (crypt_.ReadStartAnswer(res_.body()) != px::CryptStep::Ok) return;
    } else {
      std::string plain;
      bool compressed;
      if (crypt_.DecryptResponse(res_.body(), plain, compressed) != px::CryptStep::Ok) return;
    }
    ++step_;
    Step();
  }

  beast::tcp_stream stream_;
  std::uint16_t port_;
  int& ready_;
  px::TPxCryptClient crypt_;
  std::u16string user_;
  std::string id_;
  int step_ = 0;
  http::request<http::string_body> req_;
  http::response<http::string_body> res_;
  beast::flat_buffer buf_;
};

void BM_IdleClientsMemory(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  for (auto _ : state) {
    GatewayProcess gw;
    std::this_thread::sleep_for(200ms);
    const long before = RssKiB(gw.pid);
    net::io_context ioc;
    int ready = 0;
    std::vector<std::shared_ptr<LoadClient>> all;
    for (int i = 0; i < clients; ++i) {
      all.push_back(std::make_shared<LoadClient>(ioc, gw.port, i, ready));
      all.back()->Start();
    }
    const auto until = std::chrono::steady_clock::now() + 120s;
    while (ready < clients && std::chrono::steady_clock::now() < until) ioc.run_for(50ms);
    ioc.run_for(300ms);  // the last Gets reach the gateway and are held
    const long after = RssKiB(gw.pid);
    state.counters["clients_ready"] = ready;
    state.counters["rss_idle_gateway_KiB"] = static_cast<double>(before);
    state.counters["rss_with_clients_KiB"] = static_cast<double>(after);
    state.counters["KiB_per_client"] = static_cast<double>(after - before) / clients;
    state.counters["ratio_to_idle"] = static_cast<double>(after) / static_cast<double>(before);
  }
}

BENCHMARK(BM_PlainHttpRequest)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_MessageLatency)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_MessageThroughput)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_IdleClientsMemory)->Arg(1000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
