// Test helpers: a real gateway on a loopback port with its SQLite file in a
// temporary folder, a client module set up like the gateway clients, and a raw
// HTTP exchange for poking at the server directly. All speak TLS with the test CA
// unless a test asks for plain HTTP.
#pragma once

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <filesystem>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <vector>

#include "gateserver/gateway.h"
#include "gateserver/log.h"
#include "test_cluster.h"
#include "../support/test_tls.h"
#include "rpc/client_module.h"
#include "rpc/tls.h"
#include "secrets/login_info_check.h"
#include "secrets/login_password.h"

namespace px::testing {

inline std::filesystem::path MakeTempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "pexaldo-gw-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

// Plain HTTP instead of TLS (a TestGateway tweak).
inline void PlainHttp(gate::GatewayConfig& c) {
  c.tlsCert.clear();
  c.tlsKey.clear();
}

// What a TestGateway starts: one gateway, or a cluster of nodes behind a load balancer
// (test_cluster.h). A suite runs against both through GatewayTopologyTest.
enum class Topology { Single, Cluster };

inline Topology& ActiveTopology() {
  static Topology topology = Topology::Single;
  return topology;
}

// A suite whose tests run once against one gateway and once against a cluster: its tests are
// TEST_P, it is instantiated with INSTANTIATE_GATEWAY_TOPOLOGIES, and every TestGateway made
// in a test takes the test's topology.
class GatewayTopologyTest : public ::testing::TestWithParam<Topology> {
 protected:
  void SetUp() override { ActiveTopology() = GetParam(); }
  void TearDown() override { ActiveTopology() = Topology::Single; }
};

// For a test that does not run against the cluster yet; `why` says what is missing.
#define SKIP_ON_CLUSTER(why) \
  if (GetParam() == px::testing::Topology::Cluster) GTEST_SKIP() << why

#define INSTANTIATE_GATEWAY_TOPOLOGIES(suite)                                                            \
  INSTANTIATE_TEST_SUITE_P(Topologies, suite,                                                           \
                           ::testing::Values(px::testing::Topology::Single, px::testing::Topology::Cluster), \
                           [](const auto& info) {                                                       \
                             return info.param == px::testing::Topology::Single ? "Single" : "Cluster"; \
                           })

class TestGateway {
 public:
  explicit TestGateway(std::function<void(gate::GatewayConfig&)> tweak = nullptr,
                       Topology topology = ActiveTopology())
      : dir_(MakeTempDir()), topology_(topology) {
    gate::SetLogEnabled(false);
    config_.port = 0;
    config_.dbPath = (dir_ / "gateway.db").string();
    config_.tlsCert = TestTls().certFile;
    config_.tlsKey = TestTls().keyFile;
    if (tweak) tweak(config_);
    if (topology_ == Topology::Cluster) {
      cluster_ = std::make_unique<TestCluster>(config_, dir_, [this](const gate::RequestTrace& t) { Trace(t); });
      port_ = cluster_->Port();
      return;
    }
    Start();
  }
  ~TestGateway() {
    gw_.reset();
    cluster_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  void Start() {
    if (cluster_) {
      for (int i = 0; i < TestCluster::kNodes; ++i)
        if (!cluster_->NodeRunning(i)) cluster_->StartNode(i);
      cluster_->WaitUntilReady();
      return;
    }
    gw_ = std::make_unique<gate::Gateway>(config_);
    gw_->SetTrace([this](const gate::RequestTrace& t) { Trace(t); });
    port_ = gw_->Start().port();
  }
  // Same database, same port when possible. A cluster restarts its nodes one after another, as
  // operators do: the balancer passes each stopped node over, so clients always find one.
  void Restart() {
    if (cluster_ && cluster_->NodeRunning(0))
      return cluster_->RestartNodes();
    Stop();
    config_.port = port_;
    Start();
  }
  void Stop() {
    gw_.reset();
    if (cluster_)
      for (int i = 0; i < TestCluster::kNodes; ++i) cluster_->StopNode(i);
  }

  std::uint16_t Port() const { return port_; }
  // In a cluster: the first node.
  gate::Gateway& Gw() { return cluster_ ? cluster_->Node(0) : *gw_; }
  // Null for a single gateway.
  TestCluster* Cluster() { return cluster_.get(); }
  const gate::GatewayConfig& Config() const { return config_; }
  std::vector<gate::RequestTrace> Traces() {
    std::lock_guard lock(mu_);
    return traces_;
  }
  void ClearTraces() {
    std::lock_guard lock(mu_);
    traces_.clear();
  }

 private:
  void Trace(const gate::RequestTrace& t) {
    std::lock_guard lock(mu_);
    traces_.push_back(t);
  }

  std::filesystem::path dir_;
  Topology topology_;
  gate::GatewayConfig config_;
  std::unique_ptr<gate::Gateway> gw_;
  std::unique_ptr<TestCluster> cluster_;
  std::uint16_t port_ = 0;
  std::mutex mu_;
  std::vector<gate::RequestTrace> traces_;
};

inline std::u16string PasswordFor(const std::u16string& user) {
  return secrets::LoginPassword(user, *secrets::ParseAesKeyHex(secrets::kDefaultLoginKeyHex));
}

// Fills a login call the way the gateway clients do.
inline void FillLogin(TPxValue* data, const std::u16string& user, const std::u16string& pwd,
                      const char* function = "Login") {
  auto* f = data->NewFunction(fromUtf8(function));
  f->setAsText(u"user", user);
  f->setAsText(u"pwd", pwd);
  f->setAsString(u"id", "0123456789ABCDEF0123456789ABCDEF");
  auto* info = f->NewRecord(u"info");
  info->setAsString(u"ClientFamily", "HOST");
  info->setAsText(u"Alias", u"0");
  info->setAsInteger(u"RID", 0);
  info->setAsText(u"DisplayName", u"test-box");
  info->setAsBoolean(u"AllowIncoming", true);
  secrets::SetLoginInfoCheckSum(*info);
}

// A module set up like a gateway client's: encryption forced, automatic login.
inline void ConfigureClient(TPxClientModule& m, std::uint16_t port, const std::u16string& user,
                            std::u16string pwd = {}) {
  if (pwd.empty()) pwd = PasswordFor(user);
  m.setServer("127.0.0.1", std::to_string(port));
  m.setTls(true, TestTls().caFile);
  m.setReconnectDelay(std::chrono::milliseconds(50));
  m.setTimeout(std::chrono::seconds(10));
  m.setModuleFileName("$rdgate");
  m.setHyperThreading(true);
  m.setEncryptionKey(16);
  m.setForceEncryption(true);
  m.setSecureKey("6F1C2A9E-3B7D-4E5A-9C81-2D4F7A0B3E65");
  m.setAutoLogin(true);
  m.OnLogin = [user, pwd](TPxHttpConnection*, TPxValue* data) { FillLogin(data, user, pwd); };
}

struct RawReply {
  int status = 0;
  std::string body;
  std::string cookie;
};

// One request on a fresh connection (TLS with the test CA unless tls is false); status 0
// when the server closed it unanswered.
inline RawReply RawPost(std::uint16_t port, const std::string& target, const std::string& body,
                        boost::beast::http::verb verb = boost::beast::http::verb::post, bool tls = true) {
  namespace beast = boost::beast;
  namespace http = beast::http;
  namespace ssl = boost::asio::ssl;
  boost::asio::io_context ioc;
  auto exchange = [&](auto& stream) {
    http::request<http::string_body> req{verb, target, 11};
    req.set(http::field::host, "127.0.0.1");
    req.body() = body;
    req.prepare_payload();
    beast::error_code ec;
    http::write(stream, req, ec);
    beast::flat_buffer buf;
    http::response_parser<http::string_body> parser;
    parser.body_limit(64u << 20);
    http::read(stream, buf, parser, ec);
    RawReply r;
    if (ec) return r;
    r.status = static_cast<int>(parser.get().result_int());
    r.body = parser.get().body();
    r.cookie = std::string(parser.get()[http::field::set_cookie]);
    return r;
  };
  const boost::asio::ip::tcp::endpoint to(boost::asio::ip::make_address("127.0.0.1"), port);
  if (!tls) {
    beast::tcp_stream stream(ioc);
    stream.connect(to);
    return exchange(stream);
  }
  auto ctx = MakeTlsClientContext(TestTls().caFile);
  ssl::stream<beast::tcp_stream> stream(ioc, *ctx);
  stream.set_verify_callback(ssl::host_name_verification("127.0.0.1"));
  stream.next_layer().connect(to);
  beast::error_code ec;
  stream.handshake(ssl::stream_base::client, ec);
  if (ec) return {};
  return exchange(stream);
}

// "ID=XYZ; Path=/" -> "XYZ".
inline std::string CookieId(const std::string& cookie) {
  auto start = cookie.find("ID=");
  if (start == std::string::npos) return {};
  start += 3;
  return cookie.substr(start, cookie.find(';', start) - start);
}

}  // namespace px::testing
