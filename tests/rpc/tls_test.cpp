// https between the remote-call client and the gateway: which pairings work, and that every
// refused one ends at once with a reason the user can act on.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "../gateserver/test_gateway.h"
#include "rpc/client_module.h"

namespace px {
namespace {

using namespace std::chrono_literals;
using px::testing::TestGateway;
using px::testing::TestTls;
namespace net = boost::asio;

struct Pairing {
  const char* what;
  bool gatewayTls;
  std::string cert;  // the gateway's certificate (with TLS)
  bool clientTls;
  std::string caFile;  // what the client trusts
  std::string host;    // the name the client connects to
  std::string error;   // part of the refusal; empty: the call succeeds
};

TEST(Tls, ClientAndGatewayPairings) {
  const auto& t = TestTls();
  const Pairing pairings[] = {
      {"TLS by IP address", true, t.certFile, true, t.caFile, "127.0.0.1", ""},
      {"TLS by host name", true, t.certFile, true, t.caFile, "localhost", ""},
      {"plain HTTP on loopback", false, "", false, "", "127.0.0.1", ""},
      {"another CA", true, t.certFile, true, t.otherCaFile, "127.0.0.1",
       "certificate was refused: unable to get local issuer certificate"},
      {"wrong host name", true, t.wrongHostCertFile, true, t.caFile, "localhost",
       "certificate was refused: hostname mismatch"},
      {"wrong IP address", true, t.wrongHostCertFile, true, t.caFile, "127.0.0.1",
       "certificate was refused: IP address mismatch"},
      {"expired", true, t.expiredCertFile, true, t.caFile, "127.0.0.1",
       "certificate was refused: certificate has expired"},
      {"unreadable CA file", true, t.certFile, true, t.dir + "/missing.pem", "127.0.0.1", "cannot read the CA file"},
      {"TLS client, plain gateway", false, "", true, t.caFile, "127.0.0.1", "the server does not speak TLS"},
      {"plain client, TLS gateway", true, t.certFile, false, "", "127.0.0.1", "use https"},
  };
  for (const Pairing& p : pairings) {
    SCOPED_TRACE(p.what);
    TestGateway gw([&](gate::GatewayConfig& c) {
      c.tlsCert = p.gatewayTls ? p.cert : "";
      c.tlsKey = p.gatewayTls ? t.keyFile : "";
    });
    TPxClientModule m;
    testing::ConfigureClient(m, gw.Port(), u"HOST#00000000000000A1");
    m.setServer(p.host, std::to_string(gw.Port()));
    m.setTls(p.clientTls, p.caFile);
    m.Prepare(u"FindRID")->setAsText(u"HID", u"00000000000000A1");
    try {
      m.Execute(20s);
      EXPECT_EQ(p.error, "") << "the call went through";
    } catch (const EPxExecuteError& e) {
      // Code 1 would be the wait running out: a refusal must not hang until then.
      EXPECT_NE(e.Code(), 1) << e.what();
      EXPECT_NE(p.error, "") << e.what();
      EXPECT_NE(std::string(e.what()).find(p.error), std::string::npos) << e.what();
    }
  }
}

// Peers that never finish a handshake, or send junk instead, are closed by the deadline while
// everyone else is served.
TEST(Tls, StalledAndJunkHandshakesAreDroppedWhileOthersAreServed) {
  TestGateway gw([](gate::GatewayConfig& c) { c.tlsHandshakeTimeoutSec = 1; });
  net::io_context ioc;
  const net::ip::tcp::endpoint ep(net::ip::make_address("127.0.0.1"), gw.Port());
  net::ip::tcp::socket silent(ioc), partial(ioc), junk(ioc);
  for (auto* s : {&silent, &partial, &junk}) {
    s->connect(ep);
    timeval tv{10, 0};  // a missing deadline fails the test instead of hanging it
    setsockopt(s->native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  net::write(partial, net::buffer(std::string("\x16\x03\x01\x02\x00\x01", 6)));  // a ClientHello cut short
  net::write(junk, net::buffer(std::string("\x16\x03\x01\x00\x05hello", 10)));
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(testing::RawPost(gw.Port(), "/health", "", boost::beast::http::verb::get).status, 200);
  for (auto* s : {&silent, &partial, &junk}) {
    char buf[512];
    boost::system::error_code ec;
    while (!ec)
      s->read_some(net::buffer(buf), ec);  // an alert may come first; then the end
    EXPECT_TRUE(ec == net::error::eof || ec == net::error::connection_reset) << ec.message();
  }
  EXPECT_EQ(testing::RawPost(gw.Port(), "/health", "", boost::beast::http::verb::get).status, 200);
}

TEST(Tls, PlainHttpOnlyOnLoopbackUnlessAllowed) {
  struct Case {
    std::string address;
    bool tls, allowPlain, starts;
  } cases[] = {
      {"127.0.0.1", false, false, true}, {"::1", false, false, true},    {"0.0.0.0", false, false, false},
      {"0.0.0.0", false, true, true},    {"0.0.0.0", true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address + (c.tls ? " tls" : "") + (c.allowPlain ? " allow-plain" : ""));
    auto dir = testing::MakeTempDir();
    gate::GatewayConfig config;
    config.address = c.address;
    config.port = 0;
    config.dbPath = (dir / "gw.db").string();
    if (c.tls) {
      config.tlsCert = TestTls().certFile;
      config.tlsKey = TestTls().keyFile;
    }
    config.allowPlain = c.allowPlain;
    try {
      gate::Gateway gateway(config);
      gateway.Start();
      EXPECT_TRUE(c.starts);
    } catch (const std::runtime_error& e) {
      EXPECT_FALSE(c.starts) << e.what();
      EXPECT_NE(std::string(e.what()).find("--allow-plain"), std::string::npos) << e.what();
    }
    std::filesystem::remove_all(dir);
  }
}

}  // namespace
}  // namespace px
