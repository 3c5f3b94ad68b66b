// The gateway answering bad and hostile HTTP while it keeps serving everyone else.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>

#include <thread>

#include "rpc/crypt_client.h"
#include "rpc/zlib_codec.h"
#include "test_gateway.h"

namespace px::gate {
namespace {

using namespace std::chrono_literals;
using px::testing::CookieId;
using px::testing::RawPost;
using px::testing::TestGateway;
namespace http = boost::beast::http;
namespace net = boost::asio;

// A blocking read never waits longer than this, so a server that fails to close hangs no test.
void LimitReads(net::ip::tcp::socket& s) {
  // SO_RCVTIMEO is set on the native descriptor, so Asio's blocking read_some returns an error
  // once it expires.
  timeval tv{5, 0};
  setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// One request on an open connection, read up to the answer's end.
void Ping(net::ip::tcp::socket& s) {
  net::write(s, net::buffer(std::string("GET /health HTTP/1.1\r\nHost: x\r\n\r\n")));
  std::string got;
  char buf[256];
  // The loop stops when the blank line after the headers is followed by the body "ok", or on any
  // read error, including the timeout from LimitReads.
  while (got.find("\r\n\r\nok") == std::string::npos) {
    boost::system::error_code ec;
    const std::size_t n = s.read_some(net::buffer(buf), ec);
    if (ec) break;
    got.append(buf, n);
  }
}

TEST(GateHttp, StatusesOfTheProtocol) {
  // The 4096-byte body cap is why the 5000-byte case below gets 413.
  TestGateway gw([](GatewayConfig& c) { c.maxBodyBytes = 4096; });
  const auto port = gw.Port();
  struct Case {
    std::string target;
    std::string body;
    http::verb verb;
    int status;
  };
  // An unknown path gives 404 and GET gives 405. A missing or unknown session gives 410, and a new
  // session without a handshake gives 412. An undecodable HELLO or START body gives 417, an
  // unknown ACTION gives 400 and an oversized body gives 413.
  const Case cases[] = {
      {"/other?ID=NEW", "", http::verb::post, 404},
      {"/$rdgate?ID=NEW", "", http::verb::get, 405},
      {"/$rdgate", "FC=x;RE=0;", http::verb::post, 410},                 // no session parameter
      {"/$rdgate?ID=0123456789ABCDEF", "FC=x;RE=0;", http::verb::post, 410},
      {"/$rdgate?ID=NEW", "FC=x;RE=0;", http::verb::post, 412},          // no handshake
      {"/$rdgate?ID=NEW&ACTION=HELLO", "garbage", http::verb::post, 417},
      {"/$rdgate?ID=NEW&ACTION=START", "garbage", http::verb::post, 417},
      {"/$rdgate?ID=NEW&ACTION=DANCE", "", http::verb::post, 400},
      {"/$rdgate?ID=NEW", std::string(5000, 'x'), http::verb::post, 413},
      {"/health", "", http::verb::get, 200},
  };
  for (const Case& c : cases) EXPECT_EQ(RawPost(port, c.target, c.body, c.verb).status, c.status) << c.target;
}

TEST(GateHttp, CallsWithoutEncryptionWhenAllowed) {
  TestGateway gw([](GatewayConfig& c) { c.requireEncryption = false; });
  const auto port = gw.Port();
  // With encryption off the body is plain call text, and each item is answered in order: the
  // unknown function, FindRID before any login (LOGGED OUT), then "Not a function call." for the
  // rest.
  auto r = RawPost(port, "/$rdgate?ID=NEW", "FC=Nope;RE=0;FC=FindRID;RE=1;HID:T=3\"abc\";I=5;");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "E=24\"Unknown function \"Nope\".\";E=10\"LOGGED OUT\";E=20\"Not a function call.\";");
  const std::string id = CookieId(r.cookie);
  EXPECT_EQ(id.size(), 32u);

  // The same session goes on; garbage and damaged zlib get 400, and the session survives them.
  EXPECT_EQ(RawPost(port, "/$rdgate?ID=" + id, "zzz").status, 400);
  // The trailing NUL is added here just as it is on the valid compressed request below, which
  // succeeds, so only the damaged zlib data causes the 400.
  EXPECT_EQ(RawPost(port, "/$rdgate?ID=" + id, std::string("\x78\x9c\x01\x02", 4) + '\0').status, 400);
  // A request number this large is refused as malformed rather than answered.
  EXPECT_EQ(RawPost(port, "/$rdgate?ID=" + id, "FC=x;RE=9999999999;").status, 400);
  std::string z = ZlibCompress("FC=Nope;RE=0;", 9);
  z.push_back('\0');
  r = RawPost(port, "/$rdgate?ID=" + id, z);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "E=24\"Unknown function \"Nope\".\";");
}

TEST(GateHttp, WrongControlKeyOnTrafficIs409) {
  TestGateway gw;
  const auto port = gw.Port();
  const std::string secure = gw.Config().secureKey;
  TPxCryptClient c(16);
  auto hello = RawPost(port, "/$rdgate?ID=NEW&ACTION=HELLO", c.MakeHello(secure));
  ASSERT_EQ(hello.status, 200);
  const std::string id = CookieId(hello.cookie);
  // HELLO creates the session and sets its cookie; START completes the handshake, and every later
  // body is encrypted.
  ASSERT_EQ(c.ReadHelloAnswer(hello.body), CryptStep::Ok);
  auto start = RawPost(port, "/$rdgate?ID=" + id + "&ACTION=START", c.MakeStart());
  ASSERT_EQ(c.ReadStartAnswer(start.body), CryptStep::Ok);

  std::string body = c.EncryptRequest("FC=Nope;RE=0;", false);
  auto ok = RawPost(port, "/$rdgate?ID=" + id, body);
  ASSERT_EQ(ok.status, 200);
  std::string plain;
  bool z;
  ASSERT_EQ(c.DecryptResponse(ok.body, plain, z), CryptStep::Ok);
  EXPECT_EQ(plain, "E=24\"Unknown function \"Nope\".\";");

  std::string bad = c.EncryptRequest("FC=Nope;RE=0;", false);
  // Flipping bits in one byte near the end breaks the encrypted body, and the gateway answers this
  // with 409, not 400.
  bad[bad.size() - 3] ^= 0x55;
  EXPECT_EQ(RawPost(port, "/$rdgate?ID=" + id, bad).status, 409);
  // RESET puts both sides back in step.
  c.Reset();
  // Reset restarts the client's ciphers, and ACTION=RESET makes the gateway do the same, so this
  // request decrypts and its answer does too.
  auto again = RawPost(port, "/$rdgate?ID=" + id + "&ACTION=RESET", c.EncryptRequest("FC=Nope;RE=0;", false));
  ASSERT_EQ(again.status, 200);
  EXPECT_EQ(c.DecryptResponse(again.body, plain, z), CryptStep::Ok);
}

// Plain HTTP on loopback, byte by byte; the TLS handshake deadline is tested with TLS.
TEST(GateHttp, SlowAndHalfOpenPeersAreDroppedWhileOthersAreServed) {
  TestGateway gw([](GatewayConfig& c) {
    px::testing::PlainHttp(c);
    // A one-second request deadline means both the half-sent request and the silent connection are
    // closed before the 1.5 s sleep ends.
    c.requestTimeoutSec = 1;
  });
  const auto port = gw.Port();
  net::io_context ioc;
  net::ip::tcp::socket slow(ioc), silent(ioc);
  const net::ip::tcp::endpoint ep(net::ip::make_address("127.0.0.1"), port);
  slow.connect(ep);
  silent.connect(ep);
  LimitReads(slow);
  LimitReads(silent);
  // The header name is cut off midway, so this request never completes.
  net::write(slow, net::buffer(std::string("POST /$rdgate?ID=NEW HTTP/1.1\r\nHost: x\r\nContent-Le")));
  // Everyone else keeps being served meanwhile.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(RawPost(port, "/health", "", http::verb::get, false).status, 200);
  std::this_thread::sleep_for(1500ms);
  char byte;
  boost::system::error_code ec;
  slow.read_some(net::buffer(&byte, 1), ec);
  // eof shows that the gateway closed the connection; a LimitReads timeout would give a different
  // error.
  EXPECT_EQ(ec, net::error::eof);
  silent.read_some(net::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, net::error::eof);
  EXPECT_EQ(RawPost(port, "/health", "", http::verb::get, false).status, 200);
}

TEST(GateHttp, ConnectionLimitRefusesTheExtraOnly) {
  TestGateway gw([](GatewayConfig& c) {
    px::testing::PlainHttp(c);
    // At most two open connections, so a third one is over the limit.
    c.maxConnections = 2;
  });
  const auto port = gw.Port();
  net::io_context ioc;
  const net::ip::tcp::endpoint ep(net::ip::make_address("127.0.0.1"), port);
  net::ip::tcp::socket a(ioc), b(ioc), extra(ioc);
  a.connect(ep);
  b.connect(ep);
  Ping(a);  // both are surely accepted and counted
  Ping(b);
  extra.connect(ep);
  LimitReads(extra);
  char byte;
  boost::system::error_code ec;
  extra.read_some(net::buffer(&byte, 1), ec);
  // The refused connection may end with an orderly close or with a reset.
  EXPECT_TRUE(ec == net::error::eof || ec == net::error::connection_reset) << ec.message();
  a.close();
  b.close();
  // A short pause lets the gateway see both closes and free their slots before a new connection is
  // tried.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(RawPost(port, "/health", "", http::verb::get, false).status, 200);
}

}  // namespace
}  // namespace px::gate
