// TestCluster: the cluster scripts/cluster starts, inside the test process: its own
// PostgreSQL and Redis, three gateway nodes (in-process, plain HTTP on loopback) and HAProxy
// in front balancing every request round-robin, with the same HAProxy configuration.
//
// The nodes get the caller's settings except for the address, ports, store, router, node name
// and TLS: TLS moves to HAProxy (the certificate and key of `node`, when it has them).
// TestBalancer, the HAProxy part alone, also serves nodes run as separate programs.
// Throws std::runtime_error when a server program is missing or does not come up.
#pragma once

#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "../support/postgres_server.h"
#include "../support/redis_server.h"
#include "gateserver/gateway.h"

namespace px::testing {

// HAProxy with the cluster's configuration in front of three plain HTTP nodes on loopback.
class TestBalancer {
 public:
  static constexpr int kNodes = 3;

  // `nodePorts`: plain HTTP nodes on 127.0.0.1; TLS with `certFile`/`keyFile` unless empty.
  TestBalancer(const std::array<std::uint16_t, kNodes>& nodePorts,
               const std::string& certFile,
               const std::string& keyFile,
               const std::filesystem::path& dir)
      : dir_(dir) {
    if (std::system("command -v haproxy >/dev/null 2>&1") != 0)
      throw std::runtime_error("TestBalancer: haproxy not found: install it with scripts/setup");
    port_ = pg_detail::FreeLoopbackPort();
    readyPort_ = pg_detail::FreeLoopbackPort();
    std::string tls;
    if (!certFile.empty()) {
      // HAProxy takes the certificate and its key from one file.
      const auto pem = (dir_ / "haproxy.pem").string();
      std::ofstream out(pem);
      out << std::ifstream(certFile).rdbuf() << std::ifstream(keyFile).rdbuf();
      tls = "ssl crt " + pem;
    }
    std::ifstream in(std::string(PEXALDO_SOURCE_DIR) + "/scripts/cluster-haproxy.cfg");
    std::stringstream text;
    text << in.rdbuf();
    std::string cfg = text.str();
    const std::pair<std::string, std::string> fields[] = {
        {"@BIND@", "127.0.0.1:" + std::to_string(port_)},
        {"@TLS@", tls},
        {"@READY@", "127.0.0.1:" + std::to_string(readyPort_)},
        {"@NODE1@", std::to_string(nodePorts[0])},
        {"@NODE2@", std::to_string(nodePorts[1])},
        {"@NODE3@", std::to_string(nodePorts[2])},
    };
    for (const auto& [field, value] : fields) {
      const auto at = cfg.find(field);
      if (at == std::string::npos)
        throw std::runtime_error("TestBalancer: " + field + " missing in the HAProxy file");
      cfg.replace(at, field.size(), value);
    }
    const auto cfgFile = (dir_ / "haproxy.cfg").string();
    std::ofstream(cfgFile) << cfg;
    pid_ = pg_detail::StartProgram({"haproxy", "-db", "-f", cfgFile}, (dir_ / "haproxy.log").string());
    try {
      WaitUntilReady();
    } catch (...) {
      Stop();
      throw;
    }
  }
  ~TestBalancer() { Stop(); }
  TestBalancer(const TestBalancer&) = delete;
  TestBalancer& operator=(const TestBalancer&) = delete;

  // The port clients use.
  std::uint16_t Port() const { return port_; }
  pid_t Pid() const { return pid_; }
  // Whether HAProxy sees every node up now.
  bool Ready() { return ReadyStatus() == 200; }

  // Until HAProxy sees every node up (it stops sending requests to a node that fails its
  // health checks, and takes it back once it passes them again).
  void WaitUntilReady(std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (ReadyStatus() != 200) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        throw std::runtime_error("TestBalancer: HAProxy stopped: " + Log());
      }
      if (std::chrono::steady_clock::now() > end)
        throw std::runtime_error("TestBalancer: nodes not up behind HAProxy in time: " + Log());
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

 private:
  void Stop() {
    if (pid_ <= 0)
      return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  // Status of HAProxy's readiness page; 0 when it does not answer.
  int ReadyStatus() {
    namespace beast = boost::beast;
    namespace http = beast::http;
    boost::asio::io_context ioc;
    beast::tcp_stream stream(ioc);
    beast::error_code ec;
    stream.connect({boost::asio::ip::make_address("127.0.0.1"), readyPort_}, ec);
    if (ec)
      return 0;
    stream.expires_after(std::chrono::seconds(2));
    http::request<http::empty_body> req{http::verb::get, "/ready", 11};
    req.set(http::field::host, "127.0.0.1");
    http::write(stream, req, ec);
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    if (!ec)
      http::read(stream, buf, res, ec);
    return ec ? 0 : static_cast<int>(res.result_int());
  }

  std::string Log() {
    std::ifstream in(dir_ / "haproxy.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::filesystem::path dir_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0, readyPort_ = 0;
};

class TestCluster {
 public:
  static constexpr int kNodes = TestBalancer::kNodes;

  // `trace` is set on every node (also after a restart).
  TestCluster(const gate::GatewayConfig& node,
              const std::filesystem::path& dir,
              std::function<void(const gate::RequestTrace&)> trace = nullptr)
      : dir_(dir), trace_(std::move(trace)) {
    std::array<std::uint16_t, kNodes> ports{};
    for (int i = 0; i < kNodes; ++i) {
      configs_[i] = node;
      auto& c = configs_[i];
      c.address = "127.0.0.1";
      c.port = StablePort();
      c.tlsCert.clear();
      c.tlsKey.clear();
      c.storeUrl = postgres_.Url();
      c.routerUrl = redis_.Url();
      c.nodeId = "node" + std::to_string(i + 1);
      c.trustedProxies = {"127.0.0.1"};
      StartNode(i);
      ports[i] = configs_[i].port;
    }
    balancer_ = std::make_unique<TestBalancer>(ports, node.tlsCert, node.tlsKey, dir_);
    port_ = balancer_->Port();
  }
  ~TestCluster() {
    balancer_.reset();
    for (auto& n : nodes_)
      n.reset();
  }
  TestCluster(const TestCluster&) = delete;
  TestCluster& operator=(const TestCluster&) = delete;

  // HAProxy's port: the address clients use.
  std::uint16_t Port() const { return port_; }
  gate::Gateway& Node(int i) { return *nodes_[i]; }
  TestPostgres& Postgres() { return postgres_; }
  TestRedis& Redis() { return redis_; }

  // A node keeps its port across a restart, so HAProxy finds it again.
  void StartNode(int i) {
    nodes_[i] = std::make_unique<gate::Gateway>(configs_[i]);
    if (trace_)
      nodes_[i]->SetTrace(trace_);
    configs_[i].port = nodes_[i]->Start().port();
  }
  void StopNode(int i) { nodes_[i].reset(); }
  // Every node in turn, each back behind HAProxy (past its health checks' window) before the
  // next one stops.
  void RestartNodes() {
    for (int i = 0; i < kNodes; ++i) {
      StopNode(i);
      StartNode(i);
      do {
        WaitUntilReady();
        std::this_thread::sleep_for(std::chrono::milliseconds(1200));
      } while (!balancer_->Ready());
    }
  }
  bool NodeRunning(int i) const { return nodes_[i] != nullptr; }

  // Until HAProxy sees every node up (it stops sending requests to a node that fails its
  // health checks, and takes it back once it passes them again).
  void WaitUntilReady(std::chrono::seconds limit = std::chrono::seconds(20)) { balancer_->WaitUntilReady(limit); }

 private:
  // A free port below the range outgoing connections take theirs from: once a node stops,
  // HAProxy's checks could otherwise be given its port and keep it from starting again.
  static std::uint16_t StablePort() {
    static std::uint16_t next = static_cast<std::uint16_t>(20000 + getpid() % 10000);
    for (int tries = 0; tries < 1000; ++tries) {
      const std::uint16_t port = next;
      next = static_cast<std::uint16_t>(next >= 32000 ? 20000 : next + 1);
      boost::asio::io_context ioc;
      boost::asio::ip::tcp::acceptor a(ioc);
      boost::system::error_code ec;
      a.open(boost::asio::ip::tcp::v4(), ec);
      if (!ec)
        a.bind({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
      if (!ec)
        return port;
    }
    throw std::runtime_error("TestCluster: no free port for a node");
  }

  std::filesystem::path dir_;
  std::function<void(const gate::RequestTrace&)> trace_;
  TestPostgres postgres_;
  TestRedis redis_;
  std::array<gate::GatewayConfig, kNodes> configs_;
  std::array<std::unique_ptr<gate::Gateway>, kNodes> nodes_;
  std::unique_ptr<TestBalancer> balancer_;
  std::uint16_t port_ = 0;
};

}  // namespace px::testing
