// The gateway's limits, each as the attack it is there for: slow and piled-up
// connections, handshake floods, lookup and feedback floods, a large group
// fan-out and a huge Put.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "relay_client.h"
#include "rpc/crypt_client.h"
#include "test_gateway.h"

namespace px {
namespace {

using namespace std::chrono_literals;
using px::testing::Raw;
using px::testing::TestGateway;

const std::u16string kA = u"HOST#00000000000000A1", kB = u"HOST#00000000000000B2";

// A TCP connection from a chosen loopback address (127.0.0.0/8 is all ours).
class FromAddress {
 public:
  FromAddress(const std::string& source, std::uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, source.c_str(), &a.sin_addr);
    bool ok = bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    a.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    ok = ok && connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (!ok)
      Fail();
  }
  ~FromAddress() { Fail(); }
  FromAddress(const FromAddress&) = delete;
  FromAddress& operator=(const FromAddress&) = delete;

  bool Ok() const { return fd_ >= 0; }
  void Send(const std::string& bytes) { (void)!::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  // Waits up to `limit` for the peer to close; true when it did.
  bool ClosedWithin(std::chrono::seconds limit) {
    timeval tv{static_cast<time_t>(limit.count()), 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char c;
    for (;;) {
      const ssize_t n = recv(fd_, &c, 1, 0);
      if (n == 0 || (n < 0 && errno == ECONNRESET))
        return true;
      if (n < 0)
        return false;
    }
  }
  // One whole request; the status line's code, 0 when the peer closed first.
  int Request(const std::string& target, const std::string& body, const std::string& headers = {}) {
    Send("POST " + target + " HTTP/1.1\r\nHost: x\r\n" + headers + "Content-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body);
    std::string head;
    char buf[512];
    while (head.find("\r\n") == std::string::npos) {
      const ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0)
        return 0;
      head.append(buf, static_cast<std::size_t>(n));
    }
    return std::atoi(head.c_str() + head.find(' ') + 1);
  }

 private:
  void Fail() {
    if (fd_ >= 0)
      close(fd_);
    fd_ = -1;
  }
  int fd_ = -1;
};

// Starts a request and never finishes its headers.
constexpr char kSlowStart[] = "POST /$rdgate?ID=NEW&ACTION=HELLO HTTP/1.1\r\nHo";

bool LogsIn(std::uint16_t port, const std::u16string& user, bool plain = false) {
  try {
    Raw client(port, user);
    if (plain)
      client.SpeakPlain();
    return client.Call(u"Control", nullptr, 10s)->isType() == px_Boolean;
  } catch (const std::exception&) {
    return false;
  }
}

TEST(GatewayLimits, SlowConnectionsDoNotKeepANewClientOut) {
  struct Case {
    const char* name;
    std::function<void(gate::GatewayConfig&)> tweak;
    int connections;
    int addresses;  // the flood comes from 127.0.1.1 ... 127.0.1.<addresses>
  };
  const Case cases[] = {
      {"one address, per-address cap", [](gate::GatewayConfig& c) { c.maxConnectionsPerAddress = 50; }, 2000, 1},
      {"many addresses, full table",
       [](gate::GatewayConfig& c) {
         c.maxConnections = 100;
         c.firstRequestSec = 2;
       },
       400, 200},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    TestGateway gw(tc.tweak);
    std::vector<std::unique_ptr<FromAddress>> flood;
    for (int i = 0; i < tc.connections; ++i) {
      auto c = std::make_unique<FromAddress>("127.0.1." + std::to_string(1 + i % tc.addresses), gw.Port());
      if (c->Ok())
        c->Send(kSlowStart);
      flood.push_back(std::move(c));
    }
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(LogsIn(gw.Port(), kA));
    std::printf("[ %s ] %d slow connections open, a new client logged in after %lld ms\n", tc.name, tc.connections,
                static_cast<long long>((std::chrono::steady_clock::now() - t0) / 1ms));
  }
}

TEST(GatewayLimits, AConnectionWithoutACompleteRequestIsClosedAtTheFirstRequestDeadline) {
  TestGateway gw([](gate::GatewayConfig& c) {
    px::testing::PlainHttp(c);
    c.firstRequestSec = 1;
    c.requestTimeoutSec = 600;
  });
  FromAddress slow("127.0.0.1", gw.Port());
  ASSERT_TRUE(slow.Ok());
  for (char ch : std::string(kSlowStart).substr(0, 10))
    slow.Send(std::string(1, ch));
  EXPECT_TRUE(slow.ClosedWithin(30s));
  // A connection that was served once waits for its next request the normal time.
  FromAddress served("127.0.0.1", gw.Port());
  ASSERT_EQ(served.Request("/health", ""), 404);  // answered, then kept open
  EXPECT_FALSE(served.ClosedWithin(3s));
}

// Opens a session from `from` with a valid HELLO and never logs in; the status.
int HandshakeOnly(std::uint16_t port, const std::string& from, const std::string& headers = {}) {
  TPxCryptClient crypt(16);
  FromAddress c(from, port);
  return c.Request("/$rdgate?ID=NEW&ACTION=HELLO", crypt.MakeHello("6F1C2A9E-3B7D-4E5A-9C81-2D4F7A0B3E65"), headers);
}

TEST(GatewayLimits, HandshakeOnlySessionsAreCappedPerAddress) {
  TestGateway gw([](gate::GatewayConfig& c) {
    px::testing::PlainHttp(c);
    c.maxPendingSessionsPerAddress = 20;
  });
  int accepted = 0, refused = 0;
  for (int i = 0; i < 300; ++i)
    (HandshakeOnly(gw.Port(), "127.0.1.7") == 200 ? accepted : refused)++;
  EXPECT_EQ(accepted, 20);
  EXPECT_EQ(refused, 280);
  EXPECT_EQ(HandshakeOnly(gw.Port(), "127.0.1.8"), 200);  // other addresses are not held back
  EXPECT_TRUE(LogsIn(gw.Port(), kA, true));
  EXPECT_EQ(gw.Gw().Sessions().Count(), 22u);
}

// Behind a load balancer every connection comes from its address: the limits count the client
// it forwards (the last X-Forwarded-For entry, the one it added), and the header of anyone
// else is ignored.
TEST(GatewayLimits, ATrustedProxyForwardsTheClientAddress) {
  TestGateway gw([](gate::GatewayConfig& c) {
    px::testing::PlainHttp(c);
    c.maxPendingSessionsPerAddress = 2;
    // One above the session cap: a closed connection the gateway has not yet seen go must not
    // turn the expected 503 into a refused connection.
    c.maxConnectionsPerAddress = 3;
    c.trustedProxies = {"127.0.2.1"};
  });
  const auto from = [](const std::string& chain) { return "X-Forwarded-For: " + chain + "\r\n"; };
  const struct {
    const char* peer;
    std::string headers;
    int status;
  } cases[] = {
      {"127.0.2.1", from("10.0.0.1"), 200},
      {"127.0.2.1", from("10.0.0.1"), 200},
      {"127.0.2.1", from("10.0.0.1"), 503},                     // that client's cap
      {"127.0.2.1", from("10.0.0.2"), 200},                     // another client behind the same proxy
      {"127.0.2.1", from("10.0.0.9, 10.0.0.1"), 503},           // the client's own claim comes first
      {"127.0.2.1", from("10.0.0.9") + from("10.0.0.2"), 200},  // two header lines: the proxy's is the last
      {"127.0.2.1", from("10.0.0.9") + from("10.0.0.2"), 503},
      {"127.0.2.2", from("10.0.0.5"), 200},  // not a trusted proxy: its own address counts
      {"127.0.2.2", from("10.0.0.6"), 200},
      {"127.0.2.2", from("10.0.0.7"), 503},
  };
  for (const auto& c : cases)
    EXPECT_EQ(HandshakeOnly(gw.Port(), c.peer, c.headers), c.status) << c.peer << " " << c.headers;
  // A garbled entry from the proxy leaves the proxy's address: nothing is made up.
  EXPECT_EQ(HandshakeOnly(gw.Port(), "127.0.2.1", from("not-an-address")), 200);

  // The proxy holds more connections than one address may.
  std::vector<std::unique_ptr<FromAddress>> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(std::make_unique<FromAddress>("127.0.2.1", gw.Port()));
    EXPECT_EQ(held.back()->Request("/health", ""), 404) << i;
  }
  held.clear();
  FromAddress a("127.0.2.3", gw.Port()), b("127.0.2.3", gw.Port()), c("127.0.2.3", gw.Port()),
      d("127.0.2.3", gw.Port());
  EXPECT_TRUE(d.ClosedWithin(5s));
}

TEST(GatewayLimits, HandshakeOnlySessionsExpireSoonLoggedInOnesDoNot) {
  TestGateway gw([](gate::GatewayConfig& c) {
    px::testing::PlainHttp(c);
    c.maxPendingSessionsPerAddress = 3;
    c.pendingSessionSec = 1;
  });
  Raw client(gw.Port(), kA);
  client.SpeakPlain();
  ASSERT_EQ(client.Call(u"Control")->isType(), px_Boolean);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(HandshakeOnly(gw.Port(), "127.0.1.7"), 200);
  std::this_thread::sleep_for(1500ms);
  gw.Gw().ExpireSessions();
  EXPECT_EQ(gw.Gw().Sessions().Count(), 1u);  // only the logged-in one is left
  EXPECT_EQ(HandshakeOnly(gw.Port(), "127.0.1.7"), 200);
  EXPECT_EQ(client.Call(u"Control")->isType(), px_Boolean);
}

// The exception text of a result; empty when it is not an exception.
std::u16string ExceptionText(TPxValue& v) {
  return v.isType() == px_Exception ? v.asException() : std::u16string();
}

TEST(GatewayLimits, LookupsBeyondTheirBucketAreRefused) {
  struct Case {
    const char* name;
    int perLogin, perAddress;
    int answeredA, answeredB;  // of 15 lookups each by A, then by B
  };
  const Case cases[] = {{"per login", 10, 1000, 10, 10}, {"per address", 1000, 18, 15, 3}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    TestGateway gw([&](gate::GatewayConfig& c) {
      c.lookupsPerMinuteLogin = tc.perLogin;
      c.lookupsPerMinuteAddress = tc.perAddress;
    });
    Raw a(gw.Port(), kA), b(gw.Port(), kB);
    int answered[2] = {0, 0};
    Raw* who[2] = {&a, &b};
    for (int w = 0; w < 2; ++w) {
      for (int i = 0; i < 15; ++i) {
        auto r = i % 2 ? who[w]->Call(u"FindHID", [](TPxFunctionInfo& f) { f.setAsInteger(u"RID", 123456789); })
                       : who[w]->Call(u"FindRID", [](TPxFunctionInfo& f) { f.setAsText(u"HID", u"HOST#00A1"); });
        if (ExceptionText(*r).empty())
          ++answered[w];
        else
          EXPECT_EQ(ExceptionText(*r), u"Too many lookups, try again later.");
      }
    }
    EXPECT_EQ(answered[0], tc.answeredA);
    EXPECT_EQ(answered[1], tc.answeredB);
  }
}

TEST(GatewayLimits, FeedbackBeyondItsRateSizeOrTotalIsRefused) {
  struct Case {
    const char* name;
    std::function<void(gate::GatewayConfig&)> tweak;
    std::vector<std::size_t> sizes;
    std::vector<bool> stored;
  };
  const Case cases[] = {
      {"rate", [](gate::GatewayConfig& c) { c.feedbackPerHourLogin = 3; }, {10, 10, 10, 10}, {true, true, true, false}},
      {"size", [](gate::GatewayConfig& c) { c.feedbackMaxBytes = 100; }, {100, 101, 50}, {true, false, true}},
      {"daily total",
       [](gate::GatewayConfig& c) { c.feedbackBytesPerDayLogin = 250; },
       {100, 100, 100, 40},
       {true, true, false, true}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    TestGateway gw(tc.tweak);
    Raw a(gw.Port(), kA);
    for (std::size_t i = 0; i < tc.sizes.size(); ++i) {
      auto r = a.Call(u"SendFeedback", [&](TPxFunctionInfo& f) {
        f.setAsInteger(u"RID", 0);
        f.setAsWideString(u"Message", std::u16string(tc.sizes[i], u'x'));
        f.setAsInteger(u"FeedbackType", 1);
      });
      EXPECT_EQ(ExceptionText(*r).empty(), tc.stored[i]) << "message " << i << ": " << toUtf8(ExceptionText(*r));
    }
  }
}

// A Put of one message of `bytes` zero bytes to the sender's group "g" (the
// client compresses the request: a few KB on the wire).
std::unique_ptr<TPxValue> PutToGroup(Raw& sender, std::size_t bytes) {
  return sender.Call(u"Put", [&](TPxFunctionInfo& f) {
    TPxDataSet* p = f.NewDataSet(u"p");
    p->Append();
    p->setAsText(u"fn", u"g");
    p->setAsString(u"d", std::string(bytes, '\0'));
  });
}

std::vector<std::string> RefusedRows(TPxValue& r) {
  std::vector<std::string> out;
  if (auto* a = dynamic_cast<TPxArray*>(r.asRecord()->GetObject(u"refused")))
    for (int i = 0; i < a->Count(); ++i)
      out.push_back(toUtf8(a->asText(i)));
  return out;
}

TEST(GatewayLimits, AGroupMessageIsKeptOnceAndAllQueuesShareOneBudget) {
  constexpr std::size_t kMessage = 2u << 20;
  TestGateway gw([](gate::GatewayConfig& c) {
    c.relayMemoryBytes = 5u << 20;
    c.maxQueueBytes = 16u << 20;
    c.longPollSec = 1;
  });
  Raw owner(gw.Port(), kA, true);
  std::vector<std::unique_ptr<Raw>> members;
  auto join = owner.Call(u"Put", [&](TPxFunctionInfo& f) {
    TPxDataSet* p = f.NewDataSet(u"p");
    for (int i = 0; i < 40; ++i) {
      const std::u16string name = fromUtf8("HOST#M" + std::to_string(i));
      members.push_back(std::make_unique<Raw>(gw.Port(), name));
      ASSERT_EQ(members.back()->Call(u"Control")->isType(), px_Boolean);
      p->Append();
      p->setAsText(u"s", u"g");
      p->setAsText(u"user", name);
    }
  });
  ASSERT_TRUE(RefusedRows(*join).empty());

  EXPECT_TRUE(RefusedRows(*PutToGroup(owner, kMessage)).empty());
  EXPECT_TRUE(RefusedRows(*PutToGroup(owner, kMessage)).empty());
  // A third would pass every member's queue bound but not the shared budget.
  const auto third = RefusedRows(*PutToGroup(owner, kMessage));
  ASSERT_EQ(third.size(), 1u);
  EXPECT_EQ(third[0].rfind("row 1: queue full for ", 0), 0u) << third[0];
  gate::RelayStats stats = gw.Gw().Relay().Stats();
  EXPECT_EQ(stats.messageBytes, 2 * kMessage);  // 40 members, two messages, each kept once
  EXPECT_LE(stats.messageBytesPeak, 5u << 20);

  for (auto& m : members) {
    auto got = m->Call(u"Get");
    auto* from = dynamic_cast<TPxArray*>(got->asRecord()->GetObject(kA));
    ASSERT_NE(from, nullptr);
    EXPECT_EQ(from->asString(from->Count() - 1).size(), kMessage);
  }
  EXPECT_EQ(gw.Gw().Relay().Stats().messageBytes, 0u);
  EXPECT_TRUE(RefusedRows(*PutToGroup(owner, kMessage)).empty());  // room again
}

TEST(GatewayLimits, AHugePutIsCappedAndDoesNotHoldUpOthers) {
  TestGateway gw([](gate::GatewayConfig& c) {
    c.maxPutRows = 30000;
    c.maxBodyBytes = 64u << 20;
  });
  Raw heavy(gw.Port(), kA), group(gw.Port(), u"HOST#00000000000000C3");
  Raw talker(gw.Port(), kB), listener(gw.Port(), u"HOST#00000000000000D4");
  for (Raw* r : {&heavy, &group, &talker, &listener})
    ASSERT_EQ(r->Call(u"Control")->isType(), px_Boolean);
  heavy.Module().setTimeout(120s);  // the Put itself may take long on a busy machine

  std::atomic<bool> done{false};
  std::unique_ptr<TPxValue> heavyResult;
  std::thread big([&] {
    // Rows that each cost the router a lookup and change nothing after the first.
    try {
      heavyResult = heavy.Call(
          u"Put",
          [](TPxFunctionInfo& f) {
            TPxDataSet* p = f.NewDataSet(u"p");
            for (int i = 0; i < 40000; ++i) {
              p->Append();
              p->setAsText(u"s", u"g");
              p->setAsText(u"user", u"HOST#00000000000000C3");
            }
          },
          120s);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
    done = true;
  });
  std::vector<double> ms;
  while (!done) {
    const auto t0 = std::chrono::steady_clock::now();
    auto put = talker.Call(u"Put", [](TPxFunctionInfo& f) {
      TPxDataSet* p = f.NewDataSet(u"p");
      p->Append();
      p->setAsText(u"to", u"HOST#00000000000000D4");
      p->setAsString(u"d", "ping");
    });
    ASSERT_TRUE(RefusedRows(*put).empty());
    listener.Call(u"Get");
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  big.join();
  ASSERT_TRUE(heavyResult && heavyResult->asRecord());
  EXPECT_EQ(RefusedRows(*heavyResult), std::vector<std::string>{"rows 30001-40000: more rows than one Put may carry"});
  EXPECT_EQ(heavyResult->asRecord()->asInteger(u"rows"), 40000);
  std::sort(ms.begin(), ms.end());
  ASSERT_FALSE(ms.empty());
  std::printf("[ huge Put ] %zu messages relayed meanwhile: median %.1f ms, worst %.1f ms\n", ms.size(),
              ms[ms.size() / 2], ms.back());
  EXPECT_LT(ms.back(), 10000.0);  // a generous bound: held up for the whole Put would fail the loop anyway
}

}  // namespace
}  // namespace px
